// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Interposes the system logger for programs that dlopen() the plug-in.
//
// Linking this object into an executable (with its symbols exported, see
// CMake's ENABLE_EXPORTS) makes the plug-in's syslog() calls, plain or
// fortified, land in a sink of the program's choice instead of the system
// log. Nothing goes to the real system log unless the program turns
// forwarding on: the tests never do.
#ifndef QUERY_STORAGE_SYSLOG_HOOK_H
#define QUERY_STORAGE_SYSLOG_HOOK_H

namespace query_storage::syslog_hook {

// Receives each line: its priority (facility bits included, as given), the
// format the caller passed, and the formatted text.
using Sink = void (*)(int priority, const char *format, const char *text);

// Installs the sink (nullptr: drop every line). Thread-safe.
void set_sink(Sink sink);

// Where the system log listens on a Linux system.
constexpr const char kSystemLogSocket[] = "/dev/log";

// From now on also sends each line, after the sink has had it, to the
// datagram socket at socket_path (a system log daemon's, such as
// kSystemLogSocket), as the C library's syslog() does for a program that
// never called openlog(): "<PRI>Mmm dd hh:mm:ss PROGRAM: TEXT", PROGRAM the
// program's name, the facility LOG_USER unless the priority names one. A
// line the socket does not take is dropped, as syslog() drops it. Call it
// before the plug-in may log; nullptr turns forwarding off.
void forward_to(const char *socket_path);

} // namespace query_storage::syslog_hook

#endif
