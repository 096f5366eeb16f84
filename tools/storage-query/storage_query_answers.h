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

// The codes --json gives each error, one a cause (the manual page lists
// them).
namespace error_code {
// Of a run that ends before its rounds, or between them.
constexpr char kNoPlugin[] = "no-plugin";
constexpr char kNoBus[] = "no-bus";
constexpr char kNoNotification[] = "no-notification";
constexpr char kSetUpTimeout[] = "set-up-timeout";
constexpr char kBusLost[] = "bus-lost";
// Of an entry of a round's errors.
constexpr char kServiceAbsent[] = "service-absent";
constexpr char kQueryFailed[] = "query-failed";
constexpr char kPluginError[] = "plugin-error";
constexpr char kWrongReplyType[] = "wrong-reply-type";
} // namespace error_code

struct RoundError {
    const char *code; // one of error_code's
    std::string message;
};

struct Round {
    int number = 1; // 1-based
    int of = 1;     // rounds asked for
    bool present = false;
    Answers answers;
    std::vector<RoundError> errors; // why the round failed; empty on success
};

} // namespace query_storage::query

#endif
