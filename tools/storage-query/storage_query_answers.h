// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// What storage-query learned from the plug-in in one round, in a form that
// outlives the plug-in's own records.
#ifndef QUERY_STORAGE_TOOLS_STORAGE_QUERY_ANSWERS_H
#define QUERY_STORAGE_TOOLS_STORAGE_QUERY_ANSWERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/plugin_loader.h"

namespace query_storage::query {

using plugin_loader::Record;

// The answers of entries 3, 4 and 6, as returned.
struct Answers {
    uint32_t mask = 0;
    int count = 0;
    int values_result = 0;
    std::vector<Record> records; // only when values_result >= 0
};

struct Round {
    int number = 1; // 1-based
    int of = 1;     // rounds asked for
    bool present = false;
    Answers answers;
    std::vector<std::string> errors; // why the round failed; empty on success
};

} // namespace query_storage::query

#endif
