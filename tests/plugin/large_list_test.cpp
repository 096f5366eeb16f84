// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Replies far larger than a real device list: many storages, and very long
// texts. Every record must still be exact.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/plugin_test.h"
#include "tools/storage-service/storage_list.h"

namespace query_storage::test {
namespace {

struct Generated {
    const char *name;
    int count;
    int length;
};

void PrintTo(const Generated &generated, std::ostream *out)
{
    *out << generated.name;
}

class LargeList : public PluginTest, public ::testing::WithParamInterface<Generated>
{
};

TEST_P(LargeList, CountAndRecordsAreExact)
{
    const Generated &param = GetParam();
    init_with_service();
    ASSERT_TRUE(service.generate(param.count, param.length));
    clear_log();

    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), param.count);
    EXPECT_EQ(api().get_types_sync(kQueryTimeoutMs), 0x40u);
    Values v = plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
    ASSERT_EQ(v.result, param.count);
    ASSERT_TRUE(v.written);
    // The service's "generate N LEN" serves this very list.
    EXPECT_TRUE(records_match(v.records, storage_list::generate(size_t(param.count),
                                                                size_t(param.length))));
    // One fetch for the count, one for the records; the count stayed cached.
    EXPECT_EQ(service.calls(), 2);
    EXPECT_TRUE(log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    , LargeList,
    ::testing::Values(Generated{"TenThousandStorages", 10000, 32},
                      Generated{"TextsOf64KiB", 50, 65536}),
    param_name<Generated>);

} // namespace
} // namespace query_storage::test
