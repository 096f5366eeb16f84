// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-query's command line. A new option goes in parse_options():
// an entry, then its check; options both programs take go in
// support/tool_options.cpp.
#ifndef QUERY_STORAGE_TOOLS_STORAGE_QUERY_OPTIONS_H
#define QUERY_STORAGE_TOOLS_STORAGE_QUERY_OPTIONS_H

#include <optional>
#include <string>

#include "support/tool_options.h"

namespace query_storage::query {

// storage-query exits with kExitOk when every round was answered,
// kExitFailure when a query failed or the service is absent (and the
// like: its help lists them), kExitUsage on bad usage or a plug-in it
// cannot use.

struct Options {
    std::string plugin;      // path given to dlopen(), always with a slash
    std::string address;     // the bus the plug-in watches; empty: GIO's system bus
    int wait_ms = 5000;      // for the bus and the first notification about the service
    int timeout_ms = 2000;   // per query; -1: the bus library's default
    int repeat = 1;          // rounds of queries
    int interval_ms = 1000;  // between rounds
    bool json = false;
    bool json_pretty = false; // --json=pretty: indented, an object over several lines
    bool verbose = false;
    bool syslog = true;      // forward the plug-in's lines to the system log
};

// Fills *options from argv. Returns the status to exit with instead of
// running: kExitOk after --help or --version (printed on stdout;
// kExitFailure if that could not be written), kExitUsage after a usage
// error (reported on stderr).
std::optional<int> parse_options(int argc, char **argv, const std::string &default_plugin,
                                 Options *options);

} // namespace query_storage::query

#endif
