// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Bounded line I/O on the pipes to the helper processes of a test, and
// their lifetime.
#ifndef QUERY_STORAGE_TEST_FD_IO_H
#define QUERY_STORAGE_TEST_FD_IO_H

#include <string>

#include <sys/types.h>

namespace query_storage::test {

// Reads one line (without its newline), waiting at most timeout_ms in all.
bool read_line(int fd, std::string &line, int timeout_ms);
bool write_all(int fd, const std::string &data);
// Reads and drops what comes until the end of the stream (true), waiting
// at most timeout_ms in all. A child's end closes its side of a pipe, so
// this waits for the end of a child that holds one; it works where pidfds
// do not (valgrind 3.19 knows no pidfd_open).
bool read_to_end(int fd, int timeout_ms);

// A g_spawn child set-up: the child gets SIGTERM when the thread that
// spawned it ends, so a test process that dies never leaves its bus or
// service behind (holding the test runner's output pipe open).
void die_with_parent(void *);

// Reaps pid, through EINTR, and returns its wait status (0 if it could not
// be reaped). Unbounded: only for a child that has ended or been killed.
int wait_child(pid_t pid);

// Whether the child pid ends within timeout_ms; it is left unreaped.
bool exited_within(pid_t pid, int timeout_ms);

} // namespace query_storage::test

#endif
