// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "support/syslog_hook.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace query_storage::syslog_hook {

namespace {

std::atomic<Sink> current_sink{nullptr};

// <syslog.h>'s values, spelled here: under _FORTIFY_SOURCE that header
// defines syslog() inline, which this file defines itself.
constexpr int kFacilityMask = 0x03f8; // LOG_FACMASK
constexpr int kUserFacility = 1 << 3; // LOG_USER

// Forwarding: the socket's path, and the socket once connected. The
// flag keeps the lock off every line when forwarding is off.
std::atomic<bool> forwarding{false};
std::mutex forward_mutex;
std::string forward_path;
int forward_fd = -1;

bool connect_socket()
{
    forward_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (forward_fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    bool connected = false;
    if (forward_path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, forward_path.c_str(), forward_path.size() + 1);
        connected =
            connect(forward_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    if (!connected) {
        close(forward_fd);
        forward_fd = -1;
    }
    return connected;
}

// "<PRI>Mmm dd hh:mm:ss PROGRAM: TEXT": the month in English whatever the
// locale, as the C library writes it.
std::string system_log_line(int priority, const char *text)
{
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if ((priority & kFacilityMask) == 0)
        priority |= kUserFacility;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char head[64];
    std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", priority,
                  kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec);
    return head + std::string(program_invocation_short_name) + ": " + text;
}

void forward(int priority, const char *text)
{
    if (!forwarding.load())
        return;
    std::lock_guard<std::mutex> lock(forward_mutex);
    if (forward_path.empty())
        return;
    std::string line = system_log_line(priority, text);
    // A log daemon that restarted has a new socket: connect again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (forward_fd < 0 && !connect_socket())
            return;
        if (send(forward_fd, line.data(), line.size(), MSG_NOSIGNAL) >= 0)
            return;
        close(forward_fd);
        forward_fd = -1;
    }
}

void deliver(int priority, const char *format, va_list args)
{
    Sink sink = current_sink.load();
    if (!sink && !forwarding.load())
        return;

    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);

    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(&text[0], text.size() + 1, format, args);
    if (sink)
        sink(priority, format, text.c_str());
    forward(priority, text.c_str());
}

} // namespace

void set_sink(Sink sink)
{
    current_sink.store(sink);
}

void forward_to(const char *socket_path)
{
    std::lock_guard<std::mutex> lock(forward_mutex);
    if (forward_fd >= 0)
        close(forward_fd);
    forward_fd = -1;
    forward_path = socket_path ? socket_path : "";
    forwarding.store(socket_path != nullptr);
}

} // namespace query_storage::syslog_hook

// The four entry points through which glibc's <syslog.h> can be reached:
// plain, and the fortified forms that -D_FORTIFY_SOURCE selects.
extern "C" {

__attribute__((visibility("default"))) void vsyslog(int priority, const char *format, va_list args)
{
    query_storage::syslog_hook::deliver(priority, format, args);
}

__attribute__((visibility("default"))) void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    query_storage::syslog_hook::deliver(priority, format, args);
    va_end(args);
}

__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char *format,
                                                         va_list args)
{
    query_storage::syslog_hook::deliver(priority, format, args);
}

__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    query_storage::syslog_hook::deliver(priority, format, args);
    va_end(args);
}

} // extern "C"
