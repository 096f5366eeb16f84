// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// File descriptors owned, and bounded line I/O on the pipes to the helper
// processes of a test.
#ifndef QUERY_STORAGE_TEST_FD_IO_H
#define QUERY_STORAGE_TEST_FD_IO_H

#include <string>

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

} // namespace query_storage::test

#endif
