// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The processes of a test: every child (the bus daemon, the service, the
// programs under test) is a ChildProcess, with the one bounded wait for its
// end; descriptors owned, and bounded line I/O on the pipes to them; a
// program under test run with its stdout and stderr captured.
#ifndef QUERY_STORAGE_TEST_PROCESS_H
#define QUERY_STORAGE_TEST_PROCESS_H

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace query_storage::test {

// Owns one file descriptor: closes it when it goes, or is given another.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives it up, unclosed.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Reads one line (without its newline), waiting at most timeout_ms in all.
bool read_line(int fd, std::string &line, int timeout_ms);
bool write_all(int fd, const std::string &data);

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

struct ToolRun {
    bool exited = false;    // ended by itself within the bound
    int status = -1;        // its exit status when it exited, else -1
    std::string out, err;
};

// Generous for slow machines; a hung child costs this much, not the
// whole test time-out.
constexpr int kToolTimeoutMs = 60000;

class ToolProcess {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // How the program is started; the defaults are those of start(argv, env).
    // It always starts with SIGPIPE at its default action, as from a shell.
    struct Setup {
        Env env;                        // added to this process's environment
        std::string working_directory;  // empty: ours
        std::string stdin_path;         // empty: /dev/null
        bool stdin_pipe = false;        // instead: a pipe, fed by write_stdin()
        std::string stdout_path;        // empty: a pipe, read by read_line() and finish()
        bool stdout_reader_gone = false; // instead: a pipe whose reader has gone
        std::vector<int> closed_fds;    // of 0, 1 and 2: closed when it starts
        bool own_process_group = false; // as a shell job: signal_group() reaches it all
        size_t address_space_limit = 0; // RLIMIT_AS in bytes (ulimit -v); 0: none
    };

    ToolProcess() = default;
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;
    ~ToolProcess();

    // Starts argv (stdin /dev/null) with this process's environment plus env.
    bool start(const std::vector<std::string> &argv, const Env &env = {});
    bool start_with(const std::vector<std::string> &argv, const Setup &setup);
    // One line of its stdout, without the newline; false after timeout_ms.
    bool read_line(std::string &line, int timeout_ms = kToolTimeoutMs);
    // Closes our end of its stdout pipe: its next write meets a reader gone.
    void close_stdout();
    // Writes to its stdin pipe (stdin_pipe), or closes it: end of input.
    bool write_stdin(const std::string &text);
    void close_stdin();
    // Sends sig to its process group (started with own_process_group), as
    // a terminal does on Ctrl-C.
    bool signal_group(int sig);
    // Sends sig to it alone, as kill(1) does.
    bool signal(int sig);
    // Reads the rest of its output and reaps it; past timeout_ms it gets
    // SIGTERM (a script then cleans up), and SIGKILL if that is ignored.
    ToolRun finish(int timeout_ms = kToolTimeoutMs);

private:
    ChildProcess child_;
    std::string out_;
};

// The command that runs a program built for the target: the program itself,
// or in a cross build the emulator the tests run under, then the program.
std::vector<std::string> target_emulator();
std::vector<std::string> target_command(const std::string &program,
                                        const std::vector<std::string> &args);

// start() and finish() in one.
ToolRun run_tool(const std::vector<std::string> &argv, const ToolProcess::Env &env = {},
                 int timeout_ms = kToolTimeoutMs);
ToolRun run_tool_with(const std::vector<std::string> &argv, const ToolProcess::Setup &setup,
                      int timeout_ms = kToolTimeoutMs);

// A standard output that cannot be written, and the reason a program's
// "write error: " message then gives.
struct UnwritableOutput {
    const char *name;
    ToolProcess::Setup setup;
    const char *reason;
};

// A full device; a reader gone, as "PROGRAM --help | true" (SIGPIPE is
// ignored, so the write fails as any other); closed at start, as
// "PROGRAM >&-" (reopened on /dev/null and never written to).
std::vector<UnwritableOutput> unwritable_outputs();

} // namespace query_storage::test

#endif
