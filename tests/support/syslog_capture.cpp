// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/syslog_capture.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "support/syslog_hook.h"

namespace query_storage::test {

namespace {

// Collects the log lines of this process in one global vector, which record() fills as the sink of
// syslog_hook and the tests read back. The mutex guards the vector, as lines may be logged in
// other threads. The hook has no such guard, so it may change only while nothing logs.
std::mutex capture_mutex;
std::vector<LogLine> captured;
std::function<void(const std::string &)> hook;

void record(int priority, const char *format, const char *text)
{
    // Runs before the lock is taken: a hook that blocks to hold its line back must not block
    // lines() and count().
    if (hook)
        hook(format);
    std::lock_guard<std::mutex> lock(capture_mutex);
    captured.push_back({priority, format, text});
}

} // namespace

std::ostream &operator<<(std::ostream &out, const LogLine &line)
{
    return out << "{" << line.priority << ", \"" << line.format << "\", \"" << line.text << "\"}";
}

namespace syslog_capture {

void start()
{
    clear();
    syslog_hook::set_sink(record);
}

std::vector<LogLine> lines()
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    return captured;
}

void clear()
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    captured.clear();
}

size_t count(const std::string &format)
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    return size_t(std::count_if(captured.begin(), captured.end(),
                                [&](const LogLine &line) { return line.format == format; }));
}

void before_recording(std::function<void(const std::string &format)> new_hook)
{
    hook = std::move(new_hook);
}

} // namespace syslog_capture

} // namespace query_storage::test
