// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// What the test executable interposes for the dlopen()ed plug-in, which
// binds to the executable's definitions (ENABLE_EXPORTS): malloc and calloc,
// to fail or count the allocations that the plug-in itself makes (its own
// code, not GLib's; not in sanitizer builds, where the sanitizers own the
// allocator), and the syslog calls, every line recorded; and the log lines
// the tests expect. An executable gets the allocator's interposers only when
// it uses something of this file (storage-heap-bench must not).
#ifndef QUERY_STORAGE_TEST_INTERPOSERS_H
#define QUERY_STORAGE_TEST_INTERPOSERS_H

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <syslog.h>

namespace query_storage::test {

namespace alloc_fault {

// False in builds where the allocator cannot be interposed.
bool available();

// From now on, calls whose return address lies in the loaded object that
// contains `address` count as the plug-in's.
bool watch_module_of(const void *address);

// Whether `address` (a return address) lies in the watched object: other
// interposers use it to tell the plug-in's calls from the rest.
bool in_watched_module(const void *address);

// Makes the n-th (1-based) malloc or calloc made by the plug-in from now on
// fail; 0 disarms.
void fail_nth_malloc(unsigned n);
void fail_nth_calloc(unsigned n);

// malloc and calloc calls made by the plug-in since the last reset.
size_t plugin_allocations();
void reset_counts();

} // namespace alloc_fault

// A line sent to syslog: its priority, its format and the text made of them.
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

// Records every line the plug-in sends to syslog in this process.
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

// The plug-in's log formats, and the whole lines several tests expect, as
// the tests spell them: independently of the plug-in's own definitions.
constexpr const char kAppeared[] = "%s: Name %s appeared";
constexpr const char kLost[] = "%s: Lost name: %s";
constexpr const char kNoName[] = "%s: No name: %s";
constexpr const char kProxyFailed[] = "error when setting up dbus proxy: %s";
constexpr const char kProxyDown[] = "%s: DBUS proxy down";
constexpr const char kCallFailed[] = "%s: DBus call failed: %s";
constexpr const char kOutOfMemory[] = "%s, %s: Out of memory";

inline const LogLine kAppearedLine{LOG_DEBUG, kAppeared,
                                   "libquery-storage: Name com.vorn.Storage appeared"};
inline const LogLine kLostLine{LOG_WARNING, kLost,
                               "libquery-storage: Lost name: com.vorn.Storage"};
inline const LogLine kNoNameLine{LOG_INFO, kNoName,
                                 "libquery-storage: No name: com.vorn.Storage"};
inline const LogLine kProxyDownLine{LOG_ERR, kProxyDown, "libquery-storage: DBUS proxy down"};
// What the sample service's "reply error" mode makes the plug-in log.
inline const LogLine kErrorReplyLine{
    LOG_ERR, kCallFailed,
    "libquery-storage: DBus call failed: "
    "GDBus.Error:com.vorn.Storage.Error.Failed: storage list unavailable"};
// A call that ran out of its time-out.
inline const LogLine kTimeoutLine{LOG_ERR, kCallFailed,
                                  "libquery-storage: DBus call failed: Timeout was reached"};
// The bus's answer to a call whose recipient disconnected before replying.
inline const LogLine kNoReplyLine{
    LOG_ERR, kCallFailed,
    "libquery-storage: DBus call failed: GDBus.Error:org.freedesktop.DBus.Error.NoReply: "
    "Message recipient disconnected from message bus without replying"};

} // namespace query_storage::test

#endif
