// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The standard streams of the two programs (and of the tests' service):
// taken over first thing in main(), and standard output written with every
// write checked.
//
// A program started with descriptor 0, 1 or 2 closed would hand that
// number to the first file it opens (a D-Bus socket, say) and then write
// its output into it; and a reader that went away would kill it with
// SIGPIPE before it could say so.
#ifndef QUERY_STORAGE_STD_STREAMS_H
#define QUERY_STORAGE_STD_STREAMS_H

#include <string_view>

namespace query_storage::std_streams {

// First thing in main(), before anything opens a descriptor: ignores
// SIGPIPE (a reader gone is then an error of the write, EPIPE), and opens
// /dev/null as each of descriptors 0, 1 and 2 that is closed, remembering
// which were. program prefixes the write errors reported below.
void take_over(const char *program);

// Whether descriptor fd (0, 1 or 2) was closed when take_over() ran.
bool closed_at_start(int fd);

// Writes text to standard output and flushes it. The first failure is
// reported on stderr as "PROGRAM: write error: REASON" (REASON "standard
// output is closed" when it was closed at start); after it every write
// fails without a word.
bool write_out(std::string_view text);

// Writes "PROGRAM: message" and a newline on stderr, in the locale's
// charset (text_escape::for_locale()): every message of a program goes
// out this way.
void report(std::string_view message);

// Flushes standard output once more, for the end of the program; false
// (reported as above) if anything written to it did not go out. Whatever
// a program writes there goes through write_out(), which alone knows a
// stream that was closed at start.
bool finish_out();

} // namespace query_storage::std_streams

#endif
