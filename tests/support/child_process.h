// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// A child process of a test, and the one bounded wait for its end that
// every helper process of the suite uses (the bus daemon, the service, the
// programs under test).
#ifndef QUERY_STORAGE_TEST_CHILD_PROCESS_H
#define QUERY_STORAGE_TEST_CHILD_PROCESS_H

#include <csignal>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/fd_io.h"

namespace query_storage::test {

// Whether the child pid ends within timeout_ms; it is left unreaped. It
// asks waitid() without waiting, in steps that grow to a few milliseconds:
// a pidfd would wake at once, but valgrind 3.19 knows no pidfd_open, and
// a SIGCHLD handler would be the whole process's.
bool ended_within(pid_t pid, int timeout_ms);

class ChildProcess
{
public:
    // How it starts: argv[0] is looked up in PATH unless it has a slash.
    // Its standard streams: a descriptor handed to it, else
    // a pipe when asked for (our end in in(), out(), err()), else stdin
    // /dev/null and stdout and stderr ours.
    struct Options {
        std::string working_directory;  // empty: ours
        std::vector<std::string> env;   // NAME=VALUE, the whole environment; empty: ours
        int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
        bool stdin_pipe = false, stdout_pipe = false, stderr_pipe = false;
        // SIGTERM when the thread that started it ends, so that a test
        // process that dies leaves no bus or service behind.
        bool die_with_parent = false;
        // Run in the child before exec, async-signal-safe calls only.
        void (*setup)(void *) = nullptr;
        void *setup_data = nullptr;
    };

    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    // Kills and reaps it if it still runs.
    ~ChildProcess();

    // false (the reason on stderr) when it could not be started.
    bool start(const std::vector<std::string> &argv, const Options &options);

    // Started and not yet reaped.
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    UniqueFd &in() { return in_; }
    UniqueFd &out() { return out_; }
    UniqueFd &err() { return err_; }

    // Sends sig to it, or to its process group (when it made one).
    bool signal(int sig) const;
    bool signal_group(int sig) const;
    // Waits at most timeout_ms for it to end, and reaps it if it did.
    bool wait(int timeout_ms);
    // Sends sig and waits grace_ms; SIGKILL if it has not ended by then.
    // It is reaped either way; true when it ended within the grace.
    bool stop(int grace_ms, int sig = SIGTERM);
    // The wait status once reaped (waitpid's), else -1.
    int wait_status() const { return status_; }
    // Its exit status, or 128 + the signal that ended it; -1 before.
    int exit_code() const;

private:
    void reap();

    pid_t pid_ = -1;
    int status_ = -1;
    UniqueFd in_, out_, err_;
};

} // namespace query_storage::test

#endif
