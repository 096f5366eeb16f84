// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Records every line the plug-in sends to syslog in this process.
#ifndef QUERY_STORAGE_TEST_SYSLOG_CAPTURE_H
#define QUERY_STORAGE_TEST_SYSLOG_CAPTURE_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace query_storage::test {

struct LogLine {
    int priority;
    std::string format;
    std::string text;

    bool operator==(const LogLine &other) const
    {
        return priority == other.priority && format == other.format && text == other.text;
    }
};

std::ostream &operator<<(std::ostream &out, const LogLine &line);

namespace syslog_capture {

// Starts recording (and forgets what was recorded).
void start();
std::vector<LogLine> lines();
void clear();
// Number of recorded lines whose format is `format`.
size_t count(const std::string &format);
// Runs hook(format) in the logging thread before each line is recorded, so
// that a test can hold a line back; an empty hook: none. Set and cleared
// while no other thread logs.
void before_recording(std::function<void(const std::string &format)> hook);

} // namespace syslog_capture

} // namespace query_storage::test

#endif
