// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/tool_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/fd_io.h"

namespace query_storage::test {

namespace {

// Runs a program under test as a child and hands back what it wrote and how it ended. start_with()
// turns a Setup into ChildProcess options, set_up_child() applies the rest inside the child, and
// finish() empties both pipes before it reaps. The log socket and the unwritable outputs give
// tests surroundings to run such a program in. The grace below is passed to stop() for a child
// that outlives the caller's timeout.
constexpr int kGraceMs = 5000;

// What the child does between fork and exec (async-signal-safe calls only),
// after its standard streams are in place.
struct ChildSetup {
    bool own_process_group = false;
    bool closed[3] = {false, false, false};
    size_t address_space_limit = 0;
};

void set_up_child(gpointer data)
{
    const auto *setup = static_cast<const ChildSetup *>(data);
    // An ignored signal stays ignored across exec, and write_stdin() ignores SIGPIPE in this
    // process; without the reset, children started later would inherit that.
    signal(SIGPIPE, SIG_DFL);
    if (setup->own_process_group)
        setpgid(0, 0);
    for (int fd = 0; fd < 3; ++fd) {
        if (setup->closed[fd])
            close(fd);
    }
    if (setup->address_space_limit) {
        struct rlimit limit = {setup->address_space_limit, setup->address_space_limit};
        setrlimit(RLIMIT_AS, &limit);
    }
}

int ms_left(gint64 deadline)
{
    // Microseconds to whole milliseconds, rounded down: 1999 us left gives 1, 900 us gives 0. A
    // passed deadline must give 0, because poll() takes a negative timeout as "wait for ever".
    gint64 left = (deadline - g_get_monotonic_time()) / 1000;
    return left > 0 ? int(left) : 0;
}

// Appends what fd has to out; false at end of file or on error.
bool drain(int fd, std::string &out)
{
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    // Nothing was read but the pipe is still open, so the caller polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    out.append(buffer, size_t(n));
    return true;
}

} // namespace

ToolProcess::~ToolProcess()
{
    if (child_.running())
        finish(0);
}

bool ToolProcess::start(const std::vector<std::string> &argv, const Env &env)
{
    Setup setup;
    setup.env = env;
    return start_with(argv, setup);
}

bool ToolProcess::start_with(const std::vector<std::string> &argv, const Setup &setup)
{
    ChildProcess::Options options;
    options.working_directory = setup.working_directory;
    // A copy of the environment, so the changes below don't touch this process. g_environ_setenv()
    // may move the array, hence the reassignment; a later entry in setup.env replaces an earlier
    // one of the same name.
    g_auto(GStrv) envp = g_get_environ();
    for (const auto &[name, value] : setup.env)
        envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
    for (gchar **entry = envp; *entry; ++entry)
        options.env.emplace_back(*entry);

    // Files handed to the child; ours closed once it has them.
    auto open_file = [](const std::string &path, int flags) {
        UniqueFd fd(open(path.c_str(), flags | O_CLOEXEC, 0644));
        if (!fd.valid())
            std::perror(path.c_str());
        return fd;
    };
    UniqueFd stdin_file, stdout_file;
    if (!setup.stdin_path.empty() &&
        !(stdin_file = open_file(setup.stdin_path, O_RDONLY)).valid())
        return false;
    if (!setup.stdout_path.empty() &&
        !(stdout_file = open_file(setup.stdout_path, O_WRONLY | O_CREAT | O_TRUNC)).valid())
        return false;
    if (setup.stdout_reader_gone) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            std::perror("pipe");
            return false;
        }
        // With the only read end closed before the child exists, its first write already fails
        // with EPIPE or raises SIGPIPE.
        close(fds[0]);
        stdout_file.reset(fds[1]);
    }
    options.stdin_fd = stdin_file.get();
    options.stdin_pipe = setup.stdin_pipe;
    options.stdout_fd = stdout_file.get();
    options.stdout_pipe = true;
    options.stderr_pipe = true;

    ChildSetup child;
    child.own_process_group = setup.own_process_group;
    for (int fd : setup.closed_fds) {
        if (fd >= 0 && fd < 3)
            child.closed[fd] = true;
    }
    child.address_space_limit = setup.address_space_limit;
    options.setup = set_up_child;
    // Points at a local, so it must not be used in this process once child_.start() has returned.
    options.setup_data = &child;
    return child_.start(argv, options);
}

bool ToolProcess::read_line(std::string &line, int timeout_ms)
{
    // A line returned here is not added to out_, so finish() does not report it again. The
    // qualified name is needed because the member hides the free function.
    return child_.out().valid() &&
           query_storage::test::read_line(child_.out().get(), line, timeout_ms);
}

void ToolProcess::close_stdout()
{
    child_.out().reset();
}

bool ToolProcess::write_stdin(const std::string &text)
{
    // A program that has gone would make the write raise SIGPIPE here; the
    // write's failure says as much.
    std::signal(SIGPIPE, SIG_IGN);
    return child_.in().valid() && write_all(child_.in().get(), text);
}

// finish() keeps this pipe open until its wait is over, so a program that reads to end of input
// needs this call first.
void ToolProcess::close_stdin()
{
    child_.in().reset();
}

bool ToolProcess::signal_group(int sig)
{
    return child_.signal_group(sig);
}

bool ToolProcess::signal(int sig)
{
    return child_.signal(sig);
}

ToolRun ToolProcess::finish(int timeout_ms)
{
    ToolRun run;
    if (!child_.running())
        return run;

    // Both pipes to their end, then the exit, all within the one bound.
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    std::string err;
    UniqueFd &out_fd = child_.out(), &err_fd = child_.err();
    bool out_open = out_fd.valid(), err_open = err_fd.valid();
    // Both pipes are read in turn, since a child blocked on a full stderr would never finish its
    // stdout. A background process that inherited a pipe keeps it from ending, so the loop can
    // last until the deadline although the child itself has exited.
    while (out_open || err_open) {
        // poll() skips an entry whose descriptor is -1, so a pipe that has ended no longer wakes
        // the loop.
        struct pollfd pfds[2] = {{out_open ? out_fd.get() : -1, POLLIN, 0},
                                 {err_open ? err_fd.get() : -1, POLLIN, 0}};
        int ready = poll(pfds, 2, ms_left(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        // Tests for any event, not just POLLIN: a hang-up may come alone, and only the read in
        // drain() turns it into end of file.
        if (pfds[0].revents)
            out_open = drain(out_fd.get(), out_);
        if (pfds[1].revents)
            err_open = drain(err_fd.get(), err);
    }

    run.exited = child_.wait(ms_left(deadline));
    if (run.exited)
        run.status = child_.exit_code();
    else
        child_.stop(kGraceMs);
    // Closed after stop(), so a script's clean-up can still write to its pipes; what it writes
    // then is not collected.
    child_.in().reset();
    out_fd.reset();
    err_fd.reset();
    run.out = std::move(out_);
    run.err = std::move(err);
    // A moved-from string has unspecified contents, and out_ must be empty for a later run.
    out_.clear();
    return run;
}

ToolRun run_tool(const std::vector<std::string> &argv, const ToolProcess::Env &env,
                 int timeout_ms)
{
    ToolProcess::Setup setup;
    setup.env = env;
    return run_tool_with(argv, setup, timeout_ms);
}

ToolRun run_tool_with(const std::vector<std::string> &argv, const ToolProcess::Setup &setup,
                      int timeout_ms)
{
    ToolProcess process;
    // A failed start returns the same exited = false and status = -1 as a run that timed out.
    if (!process.start_with(argv, setup))
        return {};
    return process.finish(timeout_ms);
}

LogSocket::~LogSocket()
{
    // Closing a socket leaves its file behind. The check keeps a failed bind() from removing a
    // path this object did not create.
    if (fd_.valid())
        unlink(path_.c_str());
}

int bind_unix(const std::string &path, int type)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, to leave room for the terminating zero: with Linux's 108-byte
    // sun_path, 107 characters fit.
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "unix socket: path too long: %s\n", path.c_str());
        return -1;
    }
    path.copy(address.sun_path, path.size());
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror(path.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool LogSocket::bind(const std::string &path)
{
    fd_.reset(bind_unix(path, SOCK_DGRAM));
    if (!fd_.valid())
        return false;
    path_ = path;
    return true;
}

std::vector<std::string> LogSocket::take()
{
    std::vector<std::string> messages;
    char buffer[8192];
    ssize_t n;
    // Each recv() takes one datagram, cut to the buffer's 8192 bytes. Zero is an empty message and
    // is kept; the -1 from an empty queue ends the loop without waiting.
    while (fd_.valid() && (n = recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
        messages.emplace_back(buffer, size_t(n));
    return messages;
}

std::vector<std::string> target_emulator()
{
    std::vector<std::string> words;
    g_auto(GStrv) argv = nullptr;
    // Split by shell quoting rules, so "emu -L '/my root'" gives three words. An empty setting
    // gives none, and target_command() is then just the program and its arguments.
    if (*TARGET_EMULATOR && g_shell_parse_argv(TARGET_EMULATOR, nullptr, &argv, nullptr)) {
        for (gchar **word = argv; *word; ++word)
            words.emplace_back(*word);
    }
    return words;
}

std::vector<std::string> target_command(const std::string &program,
                                        const std::vector<std::string> &args)
{
    std::vector<std::string> command = target_emulator();
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

std::vector<UnwritableOutput> unwritable_outputs()
{
    ToolProcess::Setup full, gone, closed;
    full.stdout_path = "/dev/full";
    gone.stdout_reader_gone = true;
    closed.closed_fds = {1};
    // The first two reasons are the C library's untranslated texts for ENOSPC and EPIPE, so they
    // match only when the program's messages are not localised.
    return {{"FullDevice", full, "No space left on device"},
            {"ReaderGone", gone, "Broken pipe"},
            {"ClosedAtStart", closed, "standard output is closed"}};
}

} // namespace query_storage::test
