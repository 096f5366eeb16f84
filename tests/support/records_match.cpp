// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/records_match.h"

#include <string>

#include "tests/support/records_mismatch.h"

namespace query_storage::test {

::testing::AssertionResult records_match(const std::vector<Record> &records,
                                         const std::vector<Storage> &list)
{
    // An empty string from records_mismatch() means a match. Anything else is streamed into the
    // failure, so GoogleTest prints the differing record along with the failed assertion.
    const std::string why = records_mismatch(records, list);
    if (!why.empty())
        return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
}

} // namespace query_storage::test
