// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The host unloads the plug-in after entry 2 and goes on iterating its main
// context while the service comes and goes: nothing may call into the
// unmapped code. Under valgrind a stray call shows as a jump to an invalid
// address even where it would not crash natively.
#include <chrono>
#include <future>
#include <memory>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "support/main_context.h"
#include "tests/support/param_name.h"
#include "tests/support/paths.h"
#include "tests/support/plugin_fixture.h"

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

bool plugin_still_mapped()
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
    // Otherwise a call into the plug-in would still land in valid code and
    // this test would prove nothing.
    ASSERT_FALSE(plugin_still_mapped());
    clear_log();

    run_the_service_through_its_changes();
    EXPECT_TRUE(log().empty());
}

class UnloadDuringSetUp : public UnloadedPluginTest
{
};

// A host thread calls entry 2 while the main-context thread is building
// the proxy (the service answers the set-up's Properties.GetAll late), and
// unloads the plug-in as soon as entry 2 returns. Entry 2 must cancel the
// set-up and wait until the notification has left the plug-in's code, or
// the main-context thread returns into unmapped code.
TEST_F(UnloadDuringSetUp, ExitFromAnotherThreadThenDlcloseLeavesTheHostRunning)
{
    constexpr int kSetUpDelayMs = 10000;
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve({make_storage("a", true)}));
    ASSERT_TRUE(service.set_get_all_delay(kSetUpDelayMs));
    ASSERT_EQ(init(), 0);
    initialised = false; // entry 2 comes from the host thread below

    using Clock = std::chrono::steady_clock;
    ServiceProcess *fixture_service = &service;
    const query_plugin_api *table = &api();
    std::unique_ptr<plugin_loader::Plugin> *loaded = &plugin;
    GMainContext *context = g_main_context_default();
    // How long entry 2 took, or -1 if the set-up never started.
    std::future<long> exited = std::async(std::launch::async, [=] {
        long took = -1;
        if (fixture_service->wait_for_counter("getall-calls", 1, kWaitTimeoutMs)) {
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
    ASSERT_GE(exit_ms, 0) << "the set-up never asked for the properties";
    // Far below the set-up's delay, far above what a cancelled set-up takes
    // even under valgrind or emulation: entry 2 did not wait it out.
    EXPECT_LT(exit_ms, 2000);
    // The plug-in's own hold on its mapping goes once this thread, which
    // was in the notification when entry 2 returned, iterates again.
    main_context::iterate_pending();
    ASSERT_FALSE(plugin_still_mapped());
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
