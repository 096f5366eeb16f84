// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Storage list files: parsing, writing and generating the lists the sample
// storage service serves. The file format is described in
// docs/storage-list-format.md.
#ifndef QUERY_STORAGE_TOOLS_STORAGE_LIST_H
#define QUERY_STORAGE_TOOLS_STORAGE_LIST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "contract/bus_contract.h"

namespace query_storage::storage_list {

// One element of the service's reply: four strings, then eight booleans.
struct Storage {
    std::array<std::string, bus_contract::kStringFields> strings;
    std::array<bool, bus_contract::kFlagFields> flags{};

    bool operator==(const Storage &other) const
    {
        return strings == other.strings && flags == other.flags;
    }
};

using List = std::vector<Storage>;

// The most the body of the service's reply may take on the bus. A system
// bus passes messages of at most 32 MiB (dbus-daemon's default
// max_message_size, which it enforces by disconnecting the sender); 1 KiB of
// that is left for the message's header. Larger lists are refused when they
// are read or generated, not when the first call comes.
constexpr std::size_t kMaxReplyBytes = (std::size_t(32) << 20) - 1024;

// The most read from a list file, whatever it is (a file, standard input,
// a FIFO, a device): 32 MiB, the bus's bound on the reply the list makes.
// A file that holds more is refused once this much and one byte more have
// been read, so that reading takes bounded memory whatever the source.
constexpr std::size_t kMaxListBytes = std::size_t(32) << 20;

// The bytes the list takes as the reply's body in D-Bus's wire format.
std::size_t reply_size(const List &list);

// Where and why a list was rejected. line is 1-based; 0 when the file as a
// whole could not be read. The message shows what it quotes of the file
// escaped (text_escape.h).
struct ParseError {
    std::string file;
    std::size_t line = 0;
    std::string message;

    // "FILE:LINE: message", or "FILE: message" for line 0; FILE escaped.
    std::string to_string() const;
};

// Parses list text; name is used in errors only. A leading UTF-8
// byte-order mark is skipped. A list whose reply would pass kMaxReplyBytes is
// refused at the line that passes it. On failure returns false, fills *error
// and leaves *out untouched.
bool parse(std::string_view text, const std::string &name, List *out, ParseError *error);

// Reads and parses the file at path.
bool load_file(const std::string &path, List *out, ParseError *error);
// Reads file to its end, or to kMaxListBytes and a byte more (refused
// naming the line it is in), and parses what it read; name is used in
// errors.
bool load_stream(std::FILE *file, const std::string &name, List *out, ParseError *error);

// One list file line (without its newline) that parses back to storage.
std::string format_line(const Storage &storage);
// A whole list file that parses back to list.
std::string to_text(const List &list);

// n storages: element k has first string "storage-<k>" padded with 'x' (or
// cut) to len bytes, first flag true for even k, and varied other fields.
List generate(std::size_t n, std::size_t len);

// Reads the N and LEN of a generated list (decimal digits only) and checks
// them against what the service is willing to build: at most a million
// storages, whose reply takes at most kMaxReplyBytes.
bool parse_generate_size(std::string_view count, std::string_view length, std::size_t *n,
                         std::size_t *len, std::string *why);

// Plain decimal digits, no sign or space, at most max.
bool parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t *out);

} // namespace query_storage::storage_list

#endif
