// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The plug-in's log formats, and the whole lines several tests expect, as
// the tests spell them: independently of the plug-in's own definitions.
#ifndef QUERY_STORAGE_TEST_LOG_LINES_H
#define QUERY_STORAGE_TEST_LOG_LINES_H

#include <syslog.h>

#include "tests/support/syslog_capture.h"

namespace query_storage::test {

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
