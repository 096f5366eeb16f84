// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The plug-in's syslog lines, caught by the syslog hook: what they say about
// the service's presence, the errors of the current round, and (--verbose)
// an echo of each line on stderr.
#ifndef QUERY_STORAGE_TOOLS_STORAGE_QUERY_LOG_H
#define QUERY_STORAGE_TOOLS_STORAGE_QUERY_LOG_H

#include <string>
#include <vector>

namespace query_storage::query {
namespace plugin_log {

enum class Presence { unknown, present, absent };

// Starts catching the plug-in's lines; with echo, each also goes to stderr
// as "PRIORITY: TEXT".
void start(bool echo);

// What the latest notification about the service said; unknown before
// the first one.
Presence presence();

// How many notifications about the service have begun: each logs its line
// first ("appeared" then goes on to the proxy set-up).
unsigned notifications();

// The texts of the error lines logged since the previous call.
std::vector<std::string> take_errors();

// "error", "warning", "debug", ... for a syslog priority (facility ignored).
const char *priority_name(int priority);

} // namespace plugin_log
} // namespace query_storage::query

#endif
