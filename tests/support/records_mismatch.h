// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Whether the records of an answer are exactly those of a list: one per
// storage in order, index from 1, the first string as text, the first
// boolean as flag. Without GoogleTest, for the soak; the tests use
// records_match.h.
#ifndef QUERY_STORAGE_TEST_RECORDS_MISMATCH_H
#define QUERY_STORAGE_TEST_RECORDS_MISMATCH_H

#include <string>
#include <vector>

#include "tests/support/plugin_host.h"
#include "tests/support/service_process.h"

namespace query_storage::test {

// Empty when they match. Otherwise what differs, naming the first differing
// record only, with texts cut short, so that a list of 10,000 or 64 KiB
// texts stays readable.
std::string records_mismatch(const std::vector<Record> &records,
                             const std::vector<Storage> &list);

} // namespace query_storage::test

#endif
