// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The plug-in's lifecycle as a host that keeps the library loaded may drive
// it: rounds (an entry 1 and its entry 2) one after another, a round whose
// proxy set-up outlasts it, and entries 1 and 2 repeated or out of turn.
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/glib_ptr.h"
#include "support/main_context.h"
#include "tests/support/paths.h"
#include "tests/support/plugin_test.h"
#include "tests/support/proxy_set_up_hold.h"

namespace query_storage::test {
namespace {

class Lifecycle : public PluginTest
{
protected:
    // A first round that saw a service serving three storages and cached
    // their count; then entry 2, and that service process goes. It gives
    // up its name first, which the bus has done when the answer comes: a
    // process that merely exits may still own the name when the next
    // round's watch asks, until the bus has seen its connection close.
    void first_round_then_service_gone()
    {
        init_with_service({make_storage("a", true), make_storage("b", false, 1),
                           make_storage("c", true, 2)});
        ASSERT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 3);
        exit();
        ASSERT_TRUE(service.release_name());
        ASSERT_TRUE(service.exit());
        clear_log();
    }
};

// A new round starts as a fresh load does: the count cached in the last
// round belonged to a process that is gone.
TEST_F(Lifecycle, ASecondRoundAnswersForTheServiceOfItsOwn)
{
    first_round_then_service_gone();
    const std::vector<Storage> five = {make_storage("v", true), make_storage("w", false, 1),
                                       make_storage("x", true, 2), make_storage("y", false, 3),
                                       make_storage("z", true, 4)};
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve(five));

    ASSERT_EQ(init(), 0);
    ASSERT_TRUE(wait_for_log(kAppeared));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 5);
    EXPECT_EQ(service.calls(), 1);
    EXPECT_EQ(api().get_types_sync(kQueryTimeoutMs), 0x40u);
    Values v = plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
    EXPECT_EQ(v.result, 5);
    EXPECT_EQ(v.records.size(), 5u);
    EXPECT_EQ(log(), std::vector<LogLine>{kAppearedLine});
}

// With the service absent, a second round is "never seen" again: queries
// before its first notification fail quietly, and that notification is the
// absence, not a loss.
TEST_F(Lifecycle, ASecondRoundWithTheServiceAbsentIsAsAFreshLoad)
{
    first_round_then_service_gone();

    ASSERT_EQ(init(), 0);
    expect_never_seen_answers();
    EXPECT_TRUE(log().empty());

    ASSERT_TRUE(wait_for_log(kNoName));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), -1);
    EXPECT_EQ(log(), std::vector<LogLine>{kNoNameLine});
}

// A round's proxy set-up that ignores its cancellable outlives the round:
// it is held until entry 2 has returned (at its bound) and round 2 has
// started in another context and set up its own proxy, then let go with a
// proxy. That proxy must not be kept: round 2 keeps its own, gets the
// name's changes in its own context, and once the last round is over
// nothing of either proxy is left on the bus.
TEST_F(Lifecycle, ASetUpOutlastingItsRoundLeavesNothingBehind)
{
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve({make_storage("a", true)}));
    set_up_hold::arm(true);

    // Round 1 in context A, iterated by a host thread of its own.
    glib_ptr::MainContext owned_a(g_main_context_new());
    GMainContext *a = owned_a.get();
    ASSERT_EQ(init_in(a), 0);
    LoopThread loop_a(a);
    const bool set_up_started = set_up_hold::wait_until_entered();
    expect_never_seen_answers();
    exit();
    // After entry 2 the queries say what they said before it.
    expect_never_seen_answers();

    // Round 2 in this thread's context: its queries fail quietly until its
    // own set-up has ended, then it answers.
    bool answered = false;
    if (set_up_started) {
        ASSERT_EQ(init(), 0);
        expect_never_seen_answers();
        answered = wait_for_log(kAppeared, 2) &&
                   api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs) == 1;
    }
    // Round 1's set-up now ends, with a proxy.
    set_up_hold::release();
    const bool returned = set_up_hold::wait_until_returned();
    loop_a.stop();
    ASSERT_TRUE(set_up_started) << "round 1 started no set-up";
    EXPECT_TRUE(returned) << "round 1's set-up never ended";
    EXPECT_TRUE(answered) << "round 2 got no working proxy";
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);

    // The name's owner changes: round 2's watch and proxy hear it in round
    // 2's context; a proxy of round 1's still alive would queue it in A,
    // which nobody iterates any more.
    main_context::iterate_pending(a);
    bus_barrier();
    ASSERT_TRUE(service.release_name());
    ASSERT_TRUE(wait_for_log(kLost));
    bus_round_trip();
    EXPECT_FALSE(g_main_context_pending(a));
    ASSERT_TRUE(service.own_name());
    ASSERT_TRUE(wait_for_log(kAppeared, 3));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);

    exit();
    bus_barrier();
    main_context::iterate_pending(a);
    EXPECT_EQ(match_rules(), 0);
}

// Entry 2 called from within a notification, here from the host's syslog
// as the appearance is logged, must not wait for that notification to
// leave: it is the caller. The round ends there, and the notification,
// going on, changes nothing: no set-up, and queries fail as before it.
TEST_F(Lifecycle, ExitFromWithinANotificationDoesNotWaitForItself)
{
    ASSERT_TRUE(service.start());
    using Clock = std::chrono::steady_clock;
    long exit_ms = -1;
    const query_plugin_api *table = &api();
    syslog_capture::before_recording([&exit_ms, table](const std::string &format) {
        if (format != kAppeared || exit_ms >= 0)
            return;
        const Clock::time_point asked = Clock::now();
        table->exit();
        exit_ms = long(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
    });
    ASSERT_EQ(init(), 0);
    initialised = false;
    const bool appeared = wait_for_log(kAppeared);
    syslog_capture::before_recording(nullptr);
    ASSERT_TRUE(appeared);
    ASSERT_GE(exit_ms, 0);
    EXPECT_LT(exit_ms, 2000) << "entry 2 waited for the notification it was called from";

    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), -1);
    bus_barrier();
    EXPECT_EQ(log(), std::vector<LogLine>{kAppearedLine});
    EXPECT_EQ(set_up_hold::set_ups(), 0);
    EXPECT_EQ(match_rules(), 0);
}

// The host's syslog holds round 1's loss notification, in the thread that
// iterates round 1's context, for `held_ms`: plug-in code that cancelling
// cannot end. Entry 2 from this thread waits for it, up to its bound of
// 5 s; once entry 2 has returned, the round logs nothing more, or, held
// past the bound, logs only the line it was in and changes nothing. The
// host then dlclose()s and loads the plug-in again, round 2 starts in this
// thread's context, and the held notification is let go during it: round 2
// keeps its proxy and its cached count.
struct HeldLoss {
    const char *name;
    int held_ms;       // how long the syslog holds the line; 0: until let go
    bool exit_waits;   // entry 2 returns after the line, before its bound
};

void PrintTo(const HeldLoss &held, std::ostream *out)
{
    *out << held.name;
}

class HeldLossNotification : public Lifecycle, public ::testing::WithParamInterface<HeldLoss>
{
};

TEST_P(HeldLossNotification, EntryTwoKeepsItsWordAndTheNextRoundKeepsAnswering)
{
    const HeldLoss held = GetParam();
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve({make_storage("a", true)}));

    glib_ptr::MainContext owned_a(g_main_context_new());
    GMainContext *a = owned_a.get();
    ASSERT_EQ(init_in(a), 0);
    ASSERT_TRUE(wait_for_log(a, kAppeared));
    ASSERT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);

    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool let_go = false;
    syslog_capture::before_recording([&](const std::string &format) {
        if (format != kLost)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        const auto until = held.held_ms > 0 ? std::chrono::milliseconds(held.held_ms)
                                            : std::chrono::milliseconds(kWaitTimeoutMs);
        changed.wait_for(lock, until, [&] { return let_go; });
    });
    LoopThread loop_a(a);
    ASSERT_TRUE(service.release_name());
    bool entered;
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered = changed.wait_for(lock, std::chrono::milliseconds(kWaitTimeoutMs),
                                   [&] { return holding; });
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point asked = Clock::now();
    if (entered)
        exit();
    const long exit_ms = long(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
    const size_t lost_at_exit = syslog_capture::count(kLost);
    // The host unloads and loads the plug-in again: resident, the same.
    plugin.reset();
    std::string why;
    plugin = plugin_loader::Plugin::load(plugin_path(), &why);

    bool round_two = false;
    if (entered && plugin) {
        clear_log();
        round_two = service.own_name() && init() == 0 && wait_for_log(kAppeared) &&
                    api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs) == 1;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        let_go = true;
        changed.notify_all();
    }
    loop_a.stop();
    syslog_capture::before_recording(nullptr);
    ASSERT_TRUE(entered) << "the loss was never logged";
    ASSERT_NE(plugin, nullptr) << why;
    ASSERT_TRUE(round_two) << "round 2 did not answer";

    if (held.exit_waits) {
        EXPECT_GE(exit_ms, held.held_ms - 100) << "entry 2 did not wait for the notification";
        EXPECT_LT(exit_ms, 4500) << "entry 2 waited for its bound";
        EXPECT_EQ(lost_at_exit, 1u) << "the held line was not logged when entry 2 returned";
    } else {
        EXPECT_GE(exit_ms, 4500) << "entry 2 did not wait up to its bound";
        EXPECT_LT(exit_ms, 8000) << "entry 2 waited past its bound";
        EXPECT_EQ(lost_at_exit, 0u);
    }
    // Round 2's proxy and cached count are its own still.
    const int calls_before = service.calls();
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
    EXPECT_EQ(service.calls(), calls_before) << "round 2's cached count was emptied";
    Values v = plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
    EXPECT_EQ(v.result, 1);
    std::vector<LogLine> expected{kAppearedLine};
    if (!held.exit_waits)
        expected.push_back(kLostLine); // the line it was in, and no other
    EXPECT_EQ(log(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    , HeldLossNotification,
    ::testing::Values(HeldLoss{"ReleasedBeforeTheBound", 1000, true},
                      HeldLoss{"HeldPastTheBound", 0, false}),
    param_name<HeldLoss>);

// Entry 2 when no round is on, before any entry 1 or a second time, does
// nothing: under fatal-warnings a GLib message would end the test.
TEST_F(Lifecycle, ExitOutsideARoundDoesNothing)
{
    api().exit();
    init_with_service({make_storage("a", true)});
    exit();
    api().exit();
    bus_barrier();
    EXPECT_EQ(log(), std::vector<LogLine>{kAppearedLine});
    EXPECT_EQ(match_rules(), 0);
}

// Entry 1 during a round changes nothing: one watch, one line per event,
// and nothing left on the bus after entry 2.
TEST_F(Lifecycle, InitDuringARoundKeepsOneWatch)
{
    init_with_service({make_storage("a", true)});
    EXPECT_EQ(api().init(), 0);
    bus_barrier();
    ASSERT_TRUE(service.release_name());
    ASSERT_TRUE(wait_for_log(kLost));
    ASSERT_TRUE(service.own_name());
    ASSERT_TRUE(wait_for_log(kAppeared, 2));
    bus_barrier();
    EXPECT_EQ(log(), (std::vector<LogLine>{kAppearedLine, kLostLine, kAppearedLine}));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
    EXPECT_EQ(set_up_hold::set_ups(), 2); // one set-up each

    exit();
    bus_barrier();
    EXPECT_EQ(match_rules(), 0);
}

} // namespace
} // namespace query_storage::test
