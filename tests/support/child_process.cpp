// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <glib.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace query_storage::test {

namespace {

// The longest step between two looks: what an end can cost in latency.
constexpr int kMaxStepMs = 8;

// Lives on start()'s stack and is read by set_up_child() in the child, before exec.
struct ChildSetup {
    bool die_with_parent;
    void (*setup)(void *);
    void *data;
};

void set_up_child(gpointer data)
{
    const auto *child = static_cast<const ChildSetup *>(data);
    if (child->die_with_parent)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (child->setup)
        child->setup(child->data);
}

} // namespace

bool ended_within(pid_t pid, int timeout_ms)
{
    // Measured on the monotonic clock, so setting the wall clock neither shortens nor stretches
    // the wait.
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    int step_ms = 1;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child for reap() to collect. With WNOHANG and no end yet, the
        // call succeeds and si_pid stays 0, hence the check on it.
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid == pid)
                return true;
        } else if (errno != EINTR) {
            // Not our child (or reaped already): nothing left to wait for.
            return errno == ECHILD;
        }
        const gint64 left_us = deadline - g_get_monotonic_time();
        // Tested after the look, so a timeout of 0 still looks once.
        if (left_us <= 0)
            return false;
        // Rounded up: with 300 us left it sleeps 1 ms, where 0 would make the loop spin. Sleeps
        // run 1, 2, 4, 8, 8 ms and so on, cut to what is left.
        poll(nullptr, 0, int(std::min<gint64>(step_ms, (left_us + 999) / 1000)));
        step_ms = std::min(step_ms * 2, kMaxStepMs);
    }
}

ChildProcess::~ChildProcess()
{
    if (running())
        stop(0, SIGKILL);
}

bool ChildProcess::start(const std::vector<std::string> &argv, const Options &options)
{
    std::vector<const gchar *> args;
    for (const std::string &arg : argv)
        args.push_back(arg.c_str());
    // Both arrays end in a null pointer and borrow their strings from argv and options, which
    // outlive the spawn call.
    args.push_back(nullptr);
    std::vector<const gchar *> envp;
    for (const std::string &entry : options.env)
        envp.push_back(entry.c_str());
    envp.push_back(nullptr);

    ChildSetup child{options.die_with_parent, options.setup, options.setup_data};
    int in = -1, out = -1, err = -1;
    g_autoptr(GError) error = nullptr;
    GPid pid;
    // DO_NOT_REAP_CHILD makes the program our direct child; otherwise GLib puts a process in
    // between, and waitid() and waitpid() could not follow it.
    const bool started = g_spawn_async_with_pipes_and_fds(
        options.working_directory.empty() ? nullptr : options.working_directory.c_str(),
        args.data(), options.env.empty() ? nullptr : envp.data(), GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
        set_up_child, &child, options.stdin_fd, options.stdout_fd, options.stderr_fd, nullptr,
        nullptr, 0, &pid, options.stdin_fd < 0 && options.stdin_pipe ? &in : nullptr,
        options.stdout_fd < 0 && options.stdout_pipe ? &out : nullptr,
        options.stderr_fd < 0 && options.stderr_pipe ? &err : nullptr, &error);
    if (!started) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv.empty() ? "" : argv[0].c_str(),
                     error->message);
        return false;
    }
    pid_ = pid;
    status_ = -1;
    in_.reset(in);
    out_.reset(out);
    err_.reset(err);
    return true;
}

// Never with pid -1 or 0, which would reach every process we may signal,
// or our own group.
bool ChildProcess::signal(int sig) const
{
    return running() && kill(pid_, sig) == 0;
}

bool ChildProcess::signal_group(int sig) const
{
    // A negative pid names a group, but -1 means every process we may signal, hence the check for
    // more than 1.
    return running() && pid_ > 1 && kill(-pid_, sig) == 0;
}

bool ChildProcess::wait(int timeout_ms)
{
    if (!running())
        return true;
    if (!ended_within(pid_, timeout_ms))
        return false;
    reap();
    return true;
}

bool ChildProcess::stop(int grace_ms, int sig)
{
    if (!running())
        return true;
    signal(sig);
    if (wait(grace_ms))
        return true;
    // Not reaped yet, so the pid cannot have passed to another process. SIGKILL cannot be caught,
    // so reap() may wait without a limit.
    signal(SIGKILL);
    reap();
    return false;
}

int ChildProcess::exit_code() const
{
    if (status_ < 0)
        return -1;
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void ChildProcess::reap()
{
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    // From here running() is false, so no later signal can hit a process that reuses the pid.
    pid_ = -1;
}

} // namespace query_storage::test
