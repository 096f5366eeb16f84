// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The host unloads the plug-in after entry 2 and goes on iterating its main
// context while the service comes and goes: nothing may call into the
// unmapped code. Under valgrind a stray call shows as a jump to an invalid
// address even where it would not crash natively.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "tests/support/param_name.h"
#include "tests/support/paths.h"
#include "tests/support/plugin_fixture.h"

namespace query_storage::test {
namespace {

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

class Unload : public PluginTest, public ::testing::WithParamInterface<UnloadPoint>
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
        ASSERT_EQ(host.count(), 1);
        ASSERT_EQ(host.values().result, 1);
    }

    // Seen, then lost: no proxy, name_seen set.
    void after_the_service_left()
    {
        init_with_service({make_storage("a", true)});
        ASSERT_EQ(host.count(), 1);
        ASSERT_TRUE(service.release_name());
        ASSERT_TRUE(wait_for_log(kLost));
    }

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
    host.unload();
    // Otherwise a call into the plug-in would still land in valid code and
    // this test would prove nothing.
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
