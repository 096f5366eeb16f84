// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Command-line checks the two programs make beyond GOptionContext's own:
// GOptionContext reads integers as C literals (010 is 8, 0x10 is 16) and
// lets a switch take a value ("--json=yes") that it then ignores.
#ifndef QUERY_STORAGE_TOOL_OPTIONS_H
#define QUERY_STORAGE_TOOL_OPTIONS_H

#include <optional>
#include <string>

#include <glib.h>

namespace query_storage::tool_options {

// The message for the first switch (a G_OPTION_ARG_NONE entry) given a
// value as --NAME=VALUE before any "--", or nullopt.
std::optional<std::string> switch_with_value(int argc, char **argv,
                                             const GOptionEntry *entries);

// Reads text as a plain decimal int: an optional '-', then digits only.
// On failure the message GOptionContext gives for a bad integer, naming
// option (e.g. "--wait").
std::optional<std::string> parse_int(const char *option, const char *text, int *out);

// "PROGRAM (libquery-storage) VERSION", the project's version.
std::string version_line(const char *program);

} // namespace query_storage::tool_options

#endif
