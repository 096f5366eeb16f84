// Storage list files: parsing, writing and generating the lists the sample
// storage service serves. The file format is described in
// docs/storage-list-format.md.
#ifndef QUERY_STORAGE_TOOLS_STORAGE_LIST_H
#define QUERY_STORAGE_TOOLS_STORAGE_LIST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bus_contract.h"

namespace storage_list {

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

// Where and why a list was rejected. line is 1-based; 0 when the file as a
// whole could not be read.
struct ParseError {
    std::string file;
    std::size_t line = 0;
    std::string message;

    // "FILE:LINE: message", or "FILE: message" for line 0.
    std::string to_string() const;
};

// Parses list text; name is used in errors only. On failure returns false,
// fills *error and leaves *out untouched.
bool parse(std::string_view text, const std::string &name, List *out, ParseError *error);

// Reads and parses the file at path.
bool load_file(const std::string &path, List *out, ParseError *error);

// One list file line (without its newline) that parses back to storage.
std::string format_line(const Storage &storage);

// n storages: element k has first string "storage-<k>" padded with 'x' (or
// cut) to len bytes, first flag true for even k, and varied other fields.
List generate(std::size_t n, std::size_t len);

// Reads the N and LEN of a generated list (decimal digits only) and checks
// them against what the service is willing to build: at most a million
// storages and 1 GiB of first strings.
bool parse_generate_size(std::string_view count, std::string_view length, std::size_t *n,
                         std::size_t *len, std::string *why);

// Plain decimal digits, no sign or space, at most max.
bool parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t *out);

} // namespace storage_list

#endif
