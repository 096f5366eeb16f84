// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The storage list call: failures of the call, replies of the wrong type,
// and the time-out handed through.
#include <cstdint>

#include <gtest/gtest.h>

#include "tests/support/plugin_test.h"

namespace query_storage::test {
namespace {

class Fetch : public PluginTest
{
};

struct FailingReply {
    const char *name;
    const char *mode;
    int32_t timeout_ms;
    // The one line expected per failed fetch; nullptr: none at all.
    const LogLine *logged;
};

void PrintTo(const FailingReply &reply, std::ostream *out)
{
    *out << reply.name;
}

class FetchFailure : public PluginTest, public ::testing::WithParamInterface<FailingReply>
{
};

// Each failure makes every query fail in its own way, logs what it logs
// (once per fetch), and leaves or makes the cache empty.
TEST_P(FetchFailure, QueriesFailAndTheCacheStaysEmpty)
{
    const FailingReply &param = GetParam();
    init_with_service({make_storage("a", true)});
    ASSERT_TRUE(service.set_reply(param.mode));
    clear_log();

    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, param.timeout_ms), -1);
    EXPECT_EQ(api().get_types_sync(param.timeout_ms), 0x80000040u);
    Values v = plugin->values(VOQ_STORAGE_MEDIA, param.timeout_ms);
    EXPECT_EQ(v.result, -1);
    EXPECT_FALSE(v.written);
    EXPECT_EQ(service.calls(), 3);

    std::vector<LogLine> expected;
    if (param.logged)
        expected.assign(3, *param.logged);
    EXPECT_EQ(log(), expected);

    // Recovery needs nothing but a good reply.
    ASSERT_TRUE(service.set_reply("normal"));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
}

INSTANTIATE_TEST_SUITE_P(
    , FetchFailure,
    ::testing::Values(
        FailingReply{"ErrorReply", "error", kQueryTimeoutMs, &kErrorReplyLine},
        FailingReply{"TimeOut", "none", 300, &kTimeoutLine},
        // Checked before decoding: no critical (fatal here), no line.
        FailingReply{"WrongType", "wrong-type", kQueryTimeoutMs, nullptr}),
    param_name<FailingReply>);

// A late reply inside the time-out is a good reply, also with -1 (the bus
// library's default of 25 s).
TEST_F(Fetch, SlowReplyWithinTheTimeOutIsAnswered)
{
    init_with_service({make_storage("a", true), make_storage("b", true, 1)});
    ASSERT_TRUE(service.set_delay(500));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, 5000), 2);
    EXPECT_EQ(plugin->values(VOQ_STORAGE_MEDIA, -1).result, 2);
    EXPECT_EQ(syslog_capture::count(kCallFailed), 0u);
}

struct TimeOutBelowMinusOne {
    const char *name;
    int32_t timeout_ms;
};

void PrintTo(const TimeOutBelowMinusOne &param, std::ostream *out)
{
    *out << param.name;
}

class FetchTimeOutBelowMinusOne : public PluginTest,
                                  public ::testing::WithParamInterface<TimeOutBelowMinusOne>
{
};

// GIO takes no negative time-out but -1 (a critical, fatal here); the
// plug-in reads every one below -1 as -1. An empty list is never cached, so
// each entry calls the service; its replies come later than a time-out of
// 0 would wait.
TEST_P(FetchTimeOutBelowMinusOne, EveryEntryAnswersAsForMinusOne)
{
    const int32_t timeout_ms = GetParam().timeout_ms;
    init_with_service();
    ASSERT_TRUE(service.set_delay(200));
    clear_log();

    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, timeout_ms), 0);
    EXPECT_EQ(api().get_types_sync(timeout_ms), 0u);
    Values v = plugin->values(VOQ_STORAGE_MEDIA, timeout_ms);
    EXPECT_EQ(v.result, 0);
    EXPECT_TRUE(v.written);
    EXPECT_EQ(service.calls(), 4);
    EXPECT_TRUE(log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    , FetchTimeOutBelowMinusOne,
    ::testing::Values(TimeOutBelowMinusOne{"MinusTwo", -2},
                      TimeOutBelowMinusOne{"IntMin", INT32_MIN}),
    param_name<TimeOutBelowMinusOne>);

TEST_F(Fetch, AReplyArrivingAfterTheTimeOutIsAFailure)
{
    init_with_service({make_storage("a", true)});
    ASSERT_TRUE(service.set_delay(1500));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, 200), -1);
    EXPECT_EQ(log().back(), kTimeoutLine);
}

} // namespace
} // namespace query_storage::test
