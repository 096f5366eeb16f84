// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The entry table as the host sees it, and the answers before the storage
// service has been heard of. (That entry 1 answers 0 with the service on the
// bus and without it, every test's set-up asserts: init_with_service() and
// init_absent().)
#include <gtest/gtest.h>

#include "tests/support/plugin_test.h"

namespace query_storage::test {
namespace {

class EntryTable : public PluginTest
{
};

TEST_F(EntryTable, HasSevenEntriesInOrderWithTheLastOneNull)
{
    const query_plugin_api &table = api();
    EXPECT_NE(table.init, nullptr);
    EXPECT_NE(table.exit, nullptr);
    EXPECT_NE(table.get_types_sync, nullptr);
    EXPECT_NE(table.get_nr_of_sync, nullptr);
    EXPECT_NE(table.noop, nullptr);
    EXPECT_NE(table.get_values_sync, nullptr);
    EXPECT_EQ(table.reserved, nullptr);
}

TEST_F(EntryTable, NoopReturnsZeroWhateverItIsGiven)
{
    EXPECT_EQ(api().noop(), 0);
    EXPECT_EQ(api().noop(64, -1), 0);
    EXPECT_EQ(api().noop("text", 1.5, nullptr, 7L), 0);
    EXPECT_TRUE(log().empty());
}

// After entry 1, before the main context has run: no proxy yet, so the
// answers are those of a service never seen, with no bus traffic and no log
// line, even though the service is up.
TEST_F(EntryTable, QueriesBeforeTheFirstNotificationFailSilently)
{
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve({make_storage("a", true)}));
    ASSERT_EQ(init(), 0);
    expect_never_seen_answers();
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(service.calls(), 0);

    // The first notification then brings the proxy and real answers.
    ASSERT_TRUE(wait_for_log(kAppeared));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
}

// Only item type 64 is served: other types answer 0 at once, untouched
// output, no traffic, no log line, whatever the service's state.
TEST_F(EntryTable, OtherItemTypesAnswerZeroWithoutTraffic)
{
    init_with_service({make_storage("a", true), make_storage("b", false, 1)});
    clear_log();
    for (int32_t type : {0, 1, 63, 65, 128, -1, 0x40 | 0x80, INT32_MIN}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(api().get_nr_of_sync(type, kQueryTimeoutMs), 0);
        Values v = plugin->values(type, kQueryTimeoutMs);
        EXPECT_EQ(v.result, 0);
        EXPECT_FALSE(v.written);
    }
    EXPECT_EQ(service.calls(), 0);
    EXPECT_TRUE(log().empty());
}

} // namespace
} // namespace query_storage::test
