// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The command line as both programs read it: one parsing routine over
// GOptionContext, the options they share (--address, --version, --help),
// the help they print, their exit statuses and the checks GOptionContext
// does not make: it reads integers as C literals (010 is 8, 0x10 is 16),
// lets a switch take a value ("--json=yes") that it then ignores, and
// fails a value that is not in the locale's charset without naming it.
#ifndef QUERY_STORAGE_TOOL_OPTIONS_H
#define QUERY_STORAGE_TOOL_OPTIONS_H

#include <optional>
#include <string>

#include <glib.h>

namespace query_storage {

// The exit statuses of both programs; each one's help and manual page say
// what leads to 1 there.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

namespace tool_options {

// What a program says about itself in its help.
struct Program {
    const char *name;
    const char *summary;      // a line after the usage line
    const char *version_help; // --version's line
    const char *description;  // after the options; lines of at most 80 columns
};

// What the options both programs take ask for.
struct Common {
    std::string address; // --address, checked; empty: the system bus GIO finds
    bool version = false;
};

// Parses argv by entries (ending in an entry without long_name) and the
// shared options, in this order: a switch given a value, GLib's own
// checks, an argument left over (the first after a "--" ending the
// options), --help, the address. Returns nullopt to go on, *common and the
// entries' targets filled; or the status to exit with: kExitOk after the
// help was printed (kExitFailure if it could not be written), kExitUsage
// after a usage error was reported. Options taking a value should be
// G_OPTION_ARG_FILENAME, read as given: GLib's conversion of a STRING one
// fails without naming it.
std::optional<int> parse(const Program &program, const GOptionEntry *entries, int argc,
                         char **argv, Common *common);

// Reports a usage error: "PROGRAM: MESSAGE" and a line pointing to --help,
// on stderr. Returns kExitUsage.
int usage_error(const Program &program, const std::string &message);

// Reads text as a plain decimal int: an optional '-', then digits only.
// On failure the message GOptionContext gives for a bad integer, naming
// option (e.g. "--wait"), in *why, and false.
bool parse_int(const char *option, const char *text, int *out, std::string *why);

// A time in milliseconds: as parse_int(), optionally followed by "ms" or
// "s" (seconds), as in 500ms or 5s.
bool parse_ms(const char *option, const char *text, int *out, std::string *why);

// "PROGRAM (libquery-storage) VERSION", the project's version.
std::string version_line(const char *program);

} // namespace tool_options
} // namespace query_storage

#endif
