// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// A program under test as a child process: its stdout and stderr captured,
// every wait for it bounded.
#ifndef QUERY_STORAGE_TEST_TOOL_PROCESS_H
#define QUERY_STORAGE_TEST_TOOL_PROCESS_H

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "tests/support/child_process.h"
#include "tests/support/fd_io.h"

namespace query_storage::test {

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

// A unix socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound at path, close-on-
// exec; -1 (reason on stderr) on failure.
int bind_unix(const std::string &path, int type);

// A datagram socket standing in for the system log's (/dev/log), for a
// program under test pointed at it: what it receives, no other program
// sees, and nothing of the test's reaches the machine's system log.
class LogSocket {
public:
    LogSocket() = default;
    LogSocket(const LogSocket &) = delete;
    LogSocket &operator=(const LogSocket &) = delete;
    ~LogSocket();

    // Binds a socket at path; false (reason on stderr) on failure.
    bool bind(const std::string &path);
    const std::string &path() const { return path_; }
    // The messages received since the previous call, in order.
    std::vector<std::string> take();

private:
    UniqueFd fd_;
    std::string path_;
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
