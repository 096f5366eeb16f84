// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/records_mismatch.h"

#include <sstream>

namespace query_storage::test {

namespace {

// Compares the records with the list position by position and describes the first difference in
// one line. The sizes are compared first, so the loop can index both vectors with the same i.
constexpr size_t kShown = 64;

std::string shown(const std::string &text)
{
    // A text of 70 bytes shows as its first 64, then "..." and "(70 bytes)".
    return "\"" + text.substr(0, kShown) + (text.size() > kShown ? "...\"" : "\"") + " (" +
           std::to_string(text.size()) + " bytes)";
}

} // namespace

std::string records_mismatch(const std::vector<Record> &records,
                             const std::vector<Storage> &list)
{
    std::ostringstream why;
    if (records.size() != list.size()) {
        why << records.size() << " records for " << list.size() << " storages";
        return why.str();
    }
    for (size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        const Storage &s = list[i];
        const uint8_t flag = s.flags[0] ? 1 : 0;
        // Record 0 must have index 1. A null text differs from every string, the empty one
        // included.
        if (r.index != i + 1 || r.text != s.strings[0] || r.flag != flag) {
            why << "record " << i << ": index " << r.index << ", flag " << int(r.flag)
                << ", text " << (r.text ? shown(*r.text) : std::string("null"))
                << "; expected index " << i + 1 << ", flag " << int(flag) << ", text "
                << shown(s.strings[0]);
            return why.str();
        }
    }
    return std::string();
}

} // namespace query_storage::test
