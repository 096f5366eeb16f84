// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The three queries: the mask, the cached count and the records handed to
// the host.
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <syslog.h>

#include "tests/support/interposers.h"
#include "tests/support/plugin_test.h"

namespace query_storage::test {
namespace {

// Entries 4, 3 and 6 as every case here calls them: for storage media,
// with the usual time-out.
class Queries : public PluginTest
{
protected:
    int count() { return api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs); }
    uint32_t types() { return api().get_types_sync(kQueryTimeoutMs); }
    Values values() { return plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs); }
};

TEST_F(Queries, RecordsFollowTheListWithExactCopiesOfTheFirstString)
{
    // Punctuation, format directives and escapes must come through as
    // bytes; the ignored fields differ between elements and must not matter.
    const std::string punctuated = "100% \\n %s %n %% \"quoted\" 'x' \\\\ <&> ;|`$(x)";
    Storage first = make_storage(punctuated, true, 0);
    Storage second = make_storage("", false, 1);
    Storage third = make_storage("USB stick \xc3\xa9\xe2\x82\xac", true, 2);
    second.flags = {false, true, true, true, true, true, true, true};
    third.flags = {true, false, false, false, false, false, false, false};
    second.strings[1] = "%s%s%s";
    init_with_service({first, second, third});
    clear_log();

    Values v = values();
    ASSERT_EQ(v.result, 3);
    ASSERT_TRUE(v.written);
    ASSERT_EQ(v.records.size(), 3u);
    const struct {
        uint32_t index;
        std::string text;
        uint8_t flag;
    } expected[] = {{1, punctuated, 1}, {2, "", 0}, {3, third.strings[0], 1}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v.records[i].index, expected[i].index);
        EXPECT_EQ(v.records[i].text, expected[i].text);
        EXPECT_EQ(v.records[i].flag, expected[i].flag);
    }
    EXPECT_TRUE(log().empty());
    // One fetch for the records, one for the count (the cache was empty).
    EXPECT_EQ(service.calls(), 2);
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(service.calls(), 2);
}

TEST_F(Queries, EmptyListAnswersZeroAndIsNeverCached)
{
    init_with_service();
    clear_log();
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(service.calls(), 2);
    EXPECT_EQ(types(), 0u);
    EXPECT_EQ(service.calls(), 3);

    // Two calls again (the cache being empty), and a real allocation the
    // host frees: the host stand-in frees whatever was written.
    Values v = values();
    EXPECT_EQ(v.result, 0);
    EXPECT_TRUE(v.written);
    EXPECT_TRUE(v.records.empty());
    EXPECT_EQ(service.calls(), 5);
    EXPECT_TRUE(log().empty());
}

TEST_F(Queries, CachedCountAnswersWithoutTraffic)
{
    init_with_service({make_storage("a", true), make_storage("b", false, 1)});
    EXPECT_EQ(count(), 2);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(count(), 2);
        EXPECT_EQ(types(), 0x40u);
    }
    EXPECT_EQ(service.calls(), 1);

    // Records are always built from a fresh list, one call with the cache set.
    Values v = values();
    EXPECT_EQ(v.result, 2);
    EXPECT_EQ(service.calls(), 2);
}

TEST_F(Queries, FailedValuesFetchEmptiesTheCache)
{
    init_with_service({make_storage("a", true), make_storage("b", false, 1)});
    ASSERT_EQ(count(), 2);
    ASSERT_TRUE(service.set_reply("error"));
    Values v = values();
    EXPECT_EQ(v.result, -1);
    EXPECT_FALSE(v.written);

    ASSERT_TRUE(service.set_reply("normal"));
    int calls = service.calls();
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(service.calls(), calls + 1);
}

// The service's list changed length while it stayed on the bus: the answer
// comes from the fresh list, its count equals the records handed out, and
// the stale count is not kept.
TEST_F(Queries, StaleCachedCountGivesWayToTheFreshList)
{
    init_with_service({make_storage("a", true), make_storage("b", false, 1)});
    ASSERT_EQ(count(), 2);
    ASSERT_TRUE(service.serve({make_storage("a", true), make_storage("b", false, 1),
                               make_storage("c", true, 2)}));

    Values v = values();
    EXPECT_EQ(v.result, 3);
    ASSERT_EQ(v.records.size(), 3u);
    EXPECT_EQ(v.records[2].text, "c");
    int calls = service.calls();
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(service.calls(), calls + 1);
}

// The count's own fetch failing after a good list: the list is answered,
// the cache stays empty.
TEST_F(Queries, FailedSecondFetchKeepsTheFirstList)
{
    init_with_service({make_storage("a", true)});
    // The first call is answered, the second (the count's) gets an error.
    ASSERT_EQ(service.command("reply error-after 1"), "ok");
    Values v = values();
    EXPECT_EQ(v.result, 1);
    ASSERT_EQ(v.records.size(), 1u);
    EXPECT_EQ(v.records[0].text, "a");
    EXPECT_EQ(syslog_capture::count(kCallFailed), 1u);

    ASSERT_TRUE(service.set_reply("normal"));
    int calls = service.calls();
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(service.calls(), calls + 1);
}

// What the service's list has become by the time entry 6's count fetches
// it, the records' list having been {a, b}.
struct ListAtCount {
    const char *name;
    std::vector<const char *> texts;
    // The count agrees with the records' list, and so stays cached.
    bool count_kept;
};

const ListAtCount kListsAtCount[] = {
    {"Longer", {"w", "x", "y"}, false},
    {"Shorter", {"w"}, false},
    {"Empty", {}, false},
    {"SameLengthOtherTexts", {"w", "x"}, true},
};

void PrintTo(const ListAtCount &list, std::ostream *out)
{
    *out << list.name;
}

class CountFetchAfterTheRecords : public Queries, public ::testing::WithParamInterface<ListAtCount>
{
};

// The records are built from the first list before the count's own fetch
// is made: whatever that fetch sees, the answer is the first list, and
// only a count that agrees with it is kept.
TEST_P(CountFetchAfterTheRecords, DoesNotChangeTheAnswer)
{
    const std::vector<Storage> first = {make_storage("a", true), make_storage("b", false, 1)};
    std::vector<Storage> later;
    for (const char *text : GetParam().texts)
        later.push_back(make_storage(text, later.size() % 2 == 1, int(later.size()) + 2));
    init_with_service(first);
    clear_log();

    // The records' reply is built when its call comes and held; the list is
    // changed before it goes out, so the count's call sees the new one.
    ASSERT_TRUE(service.hold_replies());
    const plugin_loader::Plugin *loaded = plugin.get();
    std::future<Values> answer = std::async(std::launch::async, [loaded] {
        return loaded->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
    });
    ASSERT_TRUE(service.wait_for_counter("calls", 1, kWaitTimeoutMs));
    ASSERT_TRUE(service.serve(later));
    ASSERT_EQ(service.send_held(), 1);
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kWaitTimeoutMs)),
              std::future_status::ready);

    Values v = answer.get();
    EXPECT_EQ(v.result, 2);
    EXPECT_TRUE(records_match(v.records, first));
    EXPECT_EQ(service.calls(), 2);
    EXPECT_TRUE(log().empty());

    // The next count: from the cache if the count was kept, else asked.
    EXPECT_EQ(count(), int(later.size()));
    EXPECT_EQ(service.calls(), GetParam().count_kept ? 2 : 3);
}

INSTANTIATE_TEST_SUITE_P(, CountFetchAfterTheRecords, ::testing::ValuesIn(kListsAtCount),
                         param_name<ListAtCount>);

// Entry 6's second round trip, the count's while the cache is empty, has
// the same bound as its first: the list is answered once the count's call
// has run out of timeout_ms, not after the bus library's default.
TEST_F(Queries, TheCountsRoundTripIsBoundedByTheSameTimeOut)
{
    constexpr int32_t kTimeoutMs = 500;
    // Far beyond kTimeoutMs, and short of GIO's default of 25 s, which
    // would then see the reply come.
    constexpr int kLateMs = 15000;
    const std::vector<Storage> list = {make_storage("a", true), make_storage("b", false, 1)};
    init_with_service(list);
    clear_log();
    // The next call (the records' list) at once, the one after it late.
    ASSERT_TRUE(service.set_delay(kLateMs, 1));

    const gint64 started = g_get_monotonic_time();
    Values v = plugin->values(VOQ_STORAGE_MEDIA, kTimeoutMs);
    const gint64 took_ms = (g_get_monotonic_time() - started) / 1000;
    EXPECT_EQ(v.result, 2);
    EXPECT_TRUE(records_match(v.records, list));
    EXPECT_EQ(log(), std::vector<LogLine>{kTimeoutLine});
    // The time-out and room for a slow machine; a longer bound on the
    // second call shows as kLateMs or more.
    EXPECT_LT(took_ms, kTimeoutMs + 4000);
}

// Cases that fail or count the plug-in's own allocations.
class WithAllocatorInterposed : public Queries
{
protected:
    void SetUp() override
    {
        Queries::SetUp();
        if (!alloc_fault::available())
            GTEST_SKIP() << "the allocator cannot be interposed in sanitizer builds";
    }
};

class QueriesOutOfMemory : public WithAllocatorInterposed
{
};

class QueriesAllocations : public WithAllocatorInterposed
{
};

TEST_F(QueriesOutOfMemory, RecordArrayFailureIsLoggedAndLeavesOutputAndCache)
{
    init_with_service({make_storage("a", true), make_storage("b", false, 1)});
    ASSERT_EQ(count(), 2);
    clear_log();
    alloc_fault::fail_nth_calloc(1);
    Values v = values();
    EXPECT_EQ(v.result, -1);
    EXPECT_FALSE(v.written);
    EXPECT_EQ(log(), (std::vector<LogLine>{{LOG_ERR, kOutOfMemory,
                                            "libquery-storage, storage_get_values_sync: Out of memory"}}));
    int calls = service.calls();
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(service.calls(), calls);
}

// With the count not cached, the count's round trip still follows the
// list's (the reply already dropped), and fills the cache as it would
// have: only the records are missing.
TEST_F(QueriesOutOfMemory, RecordArrayFailureWithTheCountNotCachedStillMakesTheCountsCall)
{
    init_with_service({make_storage("a", true), make_storage("b", false, 1)});
    clear_log();
    alloc_fault::fail_nth_calloc(1);
    Values v = values();
    EXPECT_EQ(v.result, -1);
    EXPECT_FALSE(v.written);
    EXPECT_EQ(log(), (std::vector<LogLine>{{LOG_ERR, kOutOfMemory,
                                            "libquery-storage, storage_get_values_sync: Out of memory"}}));
    EXPECT_EQ(service.calls(), 2);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(service.calls(), 2);
}

TEST_F(QueriesOutOfMemory, TextFailureLeavesThatTextNullAndCountsTheRecord)
{
    init_with_service({make_storage("a", true), make_storage("b", false, 1),
                       make_storage("c", true, 2)});
    clear_log();
    alloc_fault::fail_nth_malloc(2);
    Values v = values();
    ASSERT_EQ(v.result, 3);
    ASSERT_EQ(v.records.size(), 3u);
    EXPECT_TRUE(v.records[0].text.has_value());
    EXPECT_FALSE(v.records[1].text.has_value());
    EXPECT_EQ(v.records[1].index, 2u);
    EXPECT_EQ(v.records[1].flag, 0);
    EXPECT_EQ(v.records[2].text, "c");
    EXPECT_TRUE(log().empty());
}

TEST_F(QueriesAllocations, OneArrayAndOneTextPerStorage)
{
    init_with_service({make_storage("a", true), make_storage("b", false, 1),
                       make_storage("c", true, 2)});
    ASSERT_EQ(count(), 3);
    alloc_fault::reset_counts();
    ASSERT_EQ(values().result, 3);
    EXPECT_EQ(alloc_fault::plugin_allocations(), 4u);
}

} // namespace
} // namespace query_storage::test
