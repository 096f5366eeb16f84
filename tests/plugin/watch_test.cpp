// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The watch on the storage service's name: the states it moves through,
// the proxy it keeps and the lines it logs.
#include <chrono>

#include <gtest/gtest.h>
#include <syslog.h>

#include "tests/support/plugin_test.h"
#include "tests/support/service.h"

namespace query_storage::test {
namespace {

class Watch : public PluginTest
{
};

TEST_F(Watch, AbsentAtStartLogsNoNameOnceAndQueriesFailSilently)
{
    init_absent();
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), -1);
    EXPECT_EQ(api().get_types_sync(kQueryTimeoutMs), 0x80000040u);
    EXPECT_EQ(plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs).result, -1);
    bus_barrier();
    EXPECT_EQ(log(), std::vector<LogLine>{kNoNameLine});
}

TEST_F(Watch, ServiceAppearingLaterGetsAProxy)
{
    init_absent();
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve({make_storage("sd", true)}));
    ASSERT_TRUE(wait_for_log(kAppeared));
    EXPECT_EQ(log(), (std::vector<LogLine>{kNoNameLine, kAppearedLine}));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
    EXPECT_EQ(service.calls(), 1);
}

// A service that leaves the bus: the loss is logged as such, the proxy and
// the cached count go, queries report the proxy down; when it comes back
// there is a new proxy and the count is asked afresh. Leaving by exiting
// and by releasing the name must look the same to the plug-in.
class WatchRestart : public PluginTest, public ::testing::WithParamInterface<Restart>
{
};

TEST_P(WatchRestart, LossDropsProxyAndCacheAndReturnBringsANewProxy)
{
    init_with_service({make_storage("a", true), make_storage("b", false, 1)});
    ASSERT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 2);
    ASSERT_EQ(api().get_types_sync(kQueryTimeoutMs), 0x40u); // cached: no second call
    ASSERT_EQ(service.calls(), 1);
    clear_log();

    ASSERT_TRUE(GetParam().leave(service));
    ASSERT_TRUE(wait_for_log(kLost));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), -1);
    EXPECT_EQ(plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs).result, -1);
    EXPECT_EQ(log(), (std::vector<LogLine>{kLostLine, kProxyDownLine, kProxyDownLine}));
    clear_log();

    ASSERT_TRUE(GetParam().come_back(service));
    ASSERT_TRUE(service.serve({make_storage("a", true), make_storage("b", false, 1),
                               make_storage("c", true, 2)}));
    ASSERT_TRUE(wait_for_log(kAppeared));
    int calls_before = service.calls();
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 3);
    EXPECT_EQ(service.calls(), calls_before + 1);
    EXPECT_EQ(log(), std::vector<LogLine>{kAppearedLine});

    // Once seen, every later loss is a loss, never "No name".
    ASSERT_TRUE(GetParam().leave(service));
    ASSERT_TRUE(wait_for_log(kLost));
    EXPECT_EQ(syslog_capture::count(kNoName), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , WatchRestart,
    ::testing::ValuesIn(kRestarts), param_name<Restart>);

TEST_F(Watch, ProxyCreationFailureIsLoggedAndLiftedByTheNextAppearance)
{
    ASSERT_TRUE(bus.refuse_start_service(true));
    init_with_service({make_storage("a", true)});

    std::vector<LogLine> lines = log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], kAppearedLine);
    EXPECT_EQ(lines[1].priority, LOG_ERR);
    EXPECT_EQ(lines[1].format, kProxyFailed);
    // The one line without the plug-in's name in front.
    EXPECT_EQ(lines[1].text.rfind("error when setting up dbus proxy: ", 0), 0u) << lines[1].text;
    EXPECT_NE(lines[1].text.find("StartServiceByName"), std::string::npos) << lines[1].text;
    clear_log();

    // Up without proxy: no retry, queries see the proxy down.
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), -1);
    EXPECT_EQ(api().get_types_sync(kQueryTimeoutMs), 0x80000040u);
    EXPECT_EQ(log(), (std::vector<LogLine>{kProxyDownLine, kProxyDownLine}));
    EXPECT_EQ(service.calls(), 0);

    ASSERT_TRUE(bus.refuse_start_service(false));
    ASSERT_TRUE(service.release_name());
    ASSERT_TRUE(wait_for_log(kLost));
    ASSERT_TRUE(service.own_name());
    ASSERT_TRUE(wait_for_log(kAppeared));
    EXPECT_EQ(syslog_capture::count(kProxyFailed), 0u);
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
}

TEST_F(Watch, ExitBeforeAnyNotificationStopsTheWatchAndNothingElse)
{
    ASSERT_EQ(api().init(), 0);
    api().exit();
    bus_barrier();
    ASSERT_TRUE(service.start());
    bus_barrier();
    EXPECT_TRUE(log().empty());
    // Never seen: queries fail without a line and without traffic.
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), -1);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(service.calls(), 0);
}

TEST_F(Watch, ExitWhileUpDropsTheProxyAndNoNotificationFollows)
{
    init_with_service({make_storage("a", true)});
    ASSERT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
    exit();
    clear_log();

    ASSERT_TRUE(service.exit());
    bus_barrier();
    ASSERT_TRUE(service.start());
    bus_barrier();
    EXPECT_TRUE(log().empty());

    // Not watching, name seen: the proxy is down. The cached count stays.
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
    EXPECT_EQ(plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs).result, -1);
    EXPECT_EQ(log(), std::vector<LogLine>{kProxyDownLine});
    EXPECT_EQ(service.calls(), 0);
}

// A service that owns its name but never answers Properties.GetAll: the
// set-up asks it for nothing, so the first notification returns at once
// (not after GIO's 25 s) and the queries answer.
TEST_F(Watch, ASetUpAsksTheServiceForNoProperties)
{
    constexpr int kNeverMs = 60000;
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve({make_storage("a", true)}));
    ASSERT_TRUE(service.set_get_all_delay(kNeverMs));
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    ASSERT_EQ(init(), 0);
    // The iteration that logs the line returns when the set-up is over.
    ASSERT_TRUE(wait_for_log(kAppeared));
    const long set_up_ms = long(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
    EXPECT_LT(set_up_ms, 5000) << "the set-up waited for the service";
    EXPECT_EQ(service.command("getall-calls"), "getall-calls 0");
}

// A PropertiesChanged whose body is not "(sa{sv}as)": the plug-in handles
// no signal of the service's, so nothing is raised (fatal here, under
// fatal-warnings) and the proxy goes on working.
TEST_F(Watch, AMalformedPropertiesChangedRaisesNothing)
{
    init_with_service({make_storage("a", true)});
    ASSERT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
    ASSERT_EQ(service.command("bad-signal"), "ok");
    bus_barrier();
    Values v = plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
    EXPECT_EQ(v.result, 1);
    EXPECT_EQ(log(), std::vector<LogLine>{kAppearedLine});
}

} // namespace
} // namespace query_storage::test
