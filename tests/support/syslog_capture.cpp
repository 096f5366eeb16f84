#include "syslog_capture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "syslog_hook.h"

namespace test_support {

namespace {

std::mutex capture_mutex;
std::condition_variable line_recorded;
std::vector<LogLine> captured;
std::function<void(const std::string &)> hook;

size_t count_locked(const std::string &format)
{
    return size_t(std::count_if(captured.begin(), captured.end(),
                                [&](const LogLine &line) { return line.format == format; }));
}

void record(int priority, const char *format, const char *text)
{
    if (hook)
        hook(format);
    {
        std::lock_guard<std::mutex> lock(capture_mutex);
        captured.push_back({priority, format, text});
    }
    line_recorded.notify_all();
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
    return count_locked(format);
}

void before_recording(std::function<void(const std::string &format)> new_hook)
{
    hook = std::move(new_hook);
}

bool wait_for(const std::string &format, size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(capture_mutex);
    return line_recorded.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return count_locked(format) >= n; });
}

} // namespace syslog_capture

} // namespace test_support
