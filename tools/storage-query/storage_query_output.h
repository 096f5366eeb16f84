// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// How storage-query prints a round: an aligned table for people, or one
// JSON object per line for scripts.
#ifndef QUERY_STORAGE_TOOLS_STORAGE_QUERY_OUTPUT_H
#define QUERY_STORAGE_TOOLS_STORAGE_QUERY_OUTPUT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/storage-query/storage_query_answers.h"

namespace query_storage::query {

// The version of --json's format, a member of every object: raised when a
// member changes or goes, not when one is added.
constexpr int kJsonFormat = 1;

// The round as text lines, each ending in a newline.
std::string format_table(const Round &round);
std::string format_json(const Round &round);

// What --json prints when the run cannot go on: one object, a stable code
// (error_code's first five) and the message also printed on stderr.
std::string format_json_error(const char *code, const std::string &message);

// One line of compact JSON (format_json's, format_json_error's) indented by
// two spaces a level, a member or element a line: --json=pretty.
std::string pretty_json(std::string_view line);

// "storage media, count failed" and the like, for a type mask.
std::string describe_mask(uint32_t mask);

// A JSON string literal, quotes included: control characters escaped, bytes
// that are not UTF-8 replaced by \ufffd.
std::string json_string(std::string_view text);

// Text as one table cell: text_escape::escape(), so that each record stays
// on one line and nothing in it acts on the terminal; a text that would look
// empty (none, or only spaces and invisible formatting characters) between
// double quotes.
std::string table_text(std::string_view text);

} // namespace query_storage::query

#endif
