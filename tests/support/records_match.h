// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// records_mismatch.h as a GoogleTest assertion: the records of an answer are
// exactly those of a list.
#ifndef QUERY_STORAGE_TEST_RECORDS_MATCH_H
#define QUERY_STORAGE_TEST_RECORDS_MATCH_H

#include <vector>

#include <gtest/gtest.h>

#include "tests/support/plugin_host.h"
#include "tests/support/service_process.h"

namespace query_storage::test {

// On a mismatch the failure says what records_mismatch() says.
::testing::AssertionResult records_match(const std::vector<Record> &records,
                                         const std::vector<Storage> &list);

} // namespace query_storage::test

#endif
