// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/fd_io.h"

#include <cerrno>

#include <glib.h>
#include <csignal>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace query_storage::test {

bool read_line(int fd, std::string &line, int timeout_ms)
{
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    line.clear();
    for (;;) {
        int left = int((deadline - g_get_monotonic_time()) / 1000);
        if (left <= 0)
            return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

bool read_to_end(int fd, int timeout_ms)
{
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    for (;;) {
        int left = int((deadline - g_get_monotonic_time()) / 1000);
        if (left <= 0)
            return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

bool write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void die_with_parent(void *)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

int wait_child(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool exited_within(pid_t pid, int timeout_ms)
{
    // A pidfd makes the end of a child pollable, hence the wait boundable.
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return false;
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    bool exited = false;
    for (;;) {
        gint64 left = (deadline - g_get_monotonic_time()) / 1000;
        struct pollfd pfd = {pidfd, POLLIN, 0};
        int ready = poll(&pfd, 1, left > 0 ? int(left) : 0);
        if (ready > 0)
            exited = true;
        if (ready >= 0 || errno != EINTR)
            break;
    }
    close(pidfd);
    return exited;
}

} // namespace query_storage::test
