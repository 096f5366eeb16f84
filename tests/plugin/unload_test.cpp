// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The host dlclose()s the plug-in, after entry 2 or from within a
// notification or with queries in flight, and goes on iterating its main
// context while the service comes and goes. The plug-in stays resident, so
// nothing of it is unmapped under a thread still in its code; and after
// entry 2 nothing of the round runs: no line is logged.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "support/main_context.h"
#include "tests/support/paths.h"
#include "tests/support/plugin_test.h"
#include "tests/support/proxy_set_up_hold.h"

namespace query_storage::test {
namespace {

// After entry 2 and dlclose(): the service goes through each kind of
// change the watch reported, so that a notification still registered would
// call into the unmapped code.
class UnloadedPluginTest : public PluginTest
{
public:
    // Each kind of change the watch reported, each settled by a barrier.
    void run_the_service_through_its_changes()
    {
        if (service.running()) {
            ASSERT_TRUE(service.exit());
            bus_barrier();
        }
        ASSERT_TRUE(service.start());
        bus_barrier();
        ASSERT_TRUE(service.release_name());
        bus_barrier();
        ASSERT_TRUE(service.own_name());
        bus_barrier();
        service.kill_hard();
        bus_barrier();
        ASSERT_TRUE(service.start());
        bus_barrier();
    }
};

class Unload;

// The plug-in's state when the host calls entry 2.
struct UnloadPoint {
    const char *name;
    void (*reach)(Unload &test);
};

void PrintTo(const UnloadPoint &point, std::ostream *out)
{
    *out << point.name;
}

class Unload : public UnloadedPluginTest, public ::testing::WithParamInterface<UnloadPoint>
{
public:
    // Entry 1 with the service up, then straight to entry 2: the watch's
    // first notification and its set-up are still queued.
    void before_any_notification()
    {
        ASSERT_TRUE(service.start());
        ASSERT_EQ(init(), 0);
    }

    // A live proxy and a cached count.
    void while_the_service_is_up()
    {
        init_with_service({make_storage("a", true)});
        ASSERT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
        ASSERT_EQ(plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs).result, 1);
    }

    // Seen, then lost: no proxy, name_seen set.
    void after_the_service_left()
    {
        init_with_service({make_storage("a", true)});
        ASSERT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
        ASSERT_TRUE(service.release_name());
        ASSERT_TRUE(wait_for_log(kLost));
    }
};

bool plugin_resident()
{
    void *handle = dlopen(plugin_path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

TEST_P(Unload, AfterExitNothingRunsThePluginsCode)
{
    GetParam().reach(*this);
    if (HasFatalFailure())
        return;
    exit();
    plugin.reset(); // dlclose()
    EXPECT_TRUE(plugin_resident());
    clear_log();

    run_the_service_through_its_changes();
    EXPECT_TRUE(log().empty());
}

class UnloadDuringSetUp : public UnloadedPluginTest
{
};

// A host thread calls entry 2 while the main-context thread is building
// the proxy, and unloads the plug-in as soon as entry 2 returns. Entry 2
// cancels the set-up and returns at once; the notification ends without
// changing anything, in code that is still mapped.
TEST_F(UnloadDuringSetUp, ExitFromAnotherThreadThenDlcloseLeavesTheHostRunning)
{
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve({make_storage("a", true)}));
    set_up_hold::arm(false);
    ASSERT_EQ(init(), 0);
    initialised = false; // entry 2 comes from the host thread below

    using Clock = std::chrono::steady_clock;
    const query_plugin_api *table = &api();
    std::unique_ptr<plugin_loader::Plugin> *loaded = &plugin;
    GMainContext *context = g_main_context_default();
    // How long entry 2 took, or -1 if the set-up was never held.
    std::future<long> exited = std::async(std::launch::async, [=] {
        long took = -1;
        if (set_up_hold::wait_until_entered()) {
            const Clock::time_point asked = Clock::now();
            table->exit();
            took = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                              asked)
                            .count());
        }
        loaded->reset(); // dlclose()
        g_main_context_wakeup(context);
        return took;
    });
    EXPECT_TRUE(main_context::iterate_until(
        [&] { return exited.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        kWaitTimeoutMs));
    const long exit_ms = exited.get();
    set_up_hold::release();
    ASSERT_GE(exit_ms, 0) << "the set-up was never held";
    // Far below entry 2's bound, far above what a cancelled set-up takes
    // even under valgrind or emulation.
    EXPECT_LT(exit_ms, 2000);
    EXPECT_TRUE(plugin_resident());
    clear_log();

    run_the_service_through_its_changes();
    EXPECT_TRUE(log().empty());
}

// Which notification the host's syslog sink calls entry 2 and dlclose()
// from, as the plug-in logs its line.
struct NotificationLine {
    const char *name;
    const char *format;
    bool service_up;
};

void PrintTo(const NotificationLine &line, std::ostream *out)
{
    *out << line.name;
}

class UnloadFromANotification : public UnloadedPluginTest,
                                public ::testing::WithParamInterface<NotificationLine>
{
};

// The notification goes on after the sink returns, into code the host has
// just dlclose()d: it must still be there, and the notification, its round
// over, must change nothing.
TEST_P(UnloadFromANotification, ExitAndDlcloseFromTheHostsSyslogLeaveTheHostRunning)
{
    const NotificationLine line = GetParam();
    if (line.service_up) {
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.serve({make_storage("a", true)}));
    }
    std::unique_ptr<plugin_loader::Plugin> *loaded = &plugin;
    bool unloaded = false;
    const std::string format = line.format;
    syslog_capture::before_recording([&unloaded, loaded, format](const std::string &logged) {
        if (logged != format || unloaded)
            return;
        unloaded = true;
        (*loaded)->api().exit();
        loaded->reset(); // dlclose()
    });
    ASSERT_EQ(init(), 0);
    initialised = false;
    const bool logged = wait_for_log(line.format);
    bus_barrier();
    syslog_capture::before_recording(nullptr);
    ASSERT_TRUE(logged);
    ASSERT_TRUE(unloaded);
    EXPECT_TRUE(plugin_resident());
    EXPECT_EQ(set_up_hold::set_ups(), 0) << "the ended round set up a proxy";
    EXPECT_EQ(match_rules(), 0);
    clear_log();

    run_the_service_through_its_changes();
    EXPECT_TRUE(log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    , UnloadFromANotification,
    ::testing::Values(NotificationLine{"Appeared", kAppeared, true},
                      NotificationLine{"NoName", kNoName, false}),
    param_name<NotificationLine>);

class UnloadWithQueriesInFlight : public UnloadedPluginTest
{
};

// Four host threads each wait on a reply the service holds back; entry 2
// and dlclose() come from this thread meanwhile. The queries then end (the
// held replies sent, or their time-out) in code still mapped, and the host
// carries on.
TEST_F(UnloadWithQueriesInFlight, TheQueriesEndAndTheHostCarriesOn)
{
    constexpr int kThreads = 4;
    init_with_service({make_storage("a", true)});
    ASSERT_TRUE(service.command("hold-replies") == "ok");
    const query_plugin_api *table = &api();
    std::vector<std::future<int>> counts;
    for (int i = 0; i < kThreads; ++i)
        counts.push_back(std::async(std::launch::async, [table] {
            return table->get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
        }));
    const bool all_asked = service.wait_for_counter("calls", kThreads, kWaitTimeoutMs);
    exit();
    plugin.reset(); // dlclose()
    EXPECT_TRUE(plugin_resident());
    EXPECT_EQ(service.command("send-held"), "ok " + std::to_string(kThreads));
    for (std::future<int> &count : counts)
        EXPECT_EQ(count.get(), 1);
    ASSERT_TRUE(all_asked) << "not every query reached the service";
    clear_log();

    run_the_service_through_its_changes();
    EXPECT_TRUE(log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    , Unload,
    ::testing::Values(
        UnloadPoint{"BeforeAnyNotification", [](Unload &t) { t.before_any_notification(); }},
        UnloadPoint{"WhileTheServiceIsUp", [](Unload &t) { t.while_the_service_is_up(); }},
        UnloadPoint{"AfterTheServiceLeft", [](Unload &t) { t.after_the_service_left(); }}),
    param_name<UnloadPoint>);

} // namespace
} // namespace query_storage::test
