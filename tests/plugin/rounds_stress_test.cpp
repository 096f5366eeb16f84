// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// A host that loads, uses and unloads the resident plug-in round after
// round, alternating two host patterns:
// - entry 1 dispatched in a loop thread that iterates its own pushed
//   context; entry 2 and dlclose() from this thread while it iterates;
// - entry 1 from this thread with a new context pushed, a loop thread
//   iterating that context without pushing it, entry 2 from a third thread.
// Every round starts afresh on the state the last one left: each gets its
// first notification, a working proxy and its own count.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/glib_ptr.h"
#include "tests/support/paths.h"
#include "tests/support/plugin_test.h"

namespace query_storage::test {
namespace {

constexpr int kRounds = 150;

class RoundsStress : public PluginTest
{
protected:
    // Waits until the appearance has been logged `n` times in all.
    bool wait_for_appearances(int n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return logged_.wait_for(lock, std::chrono::milliseconds(kWaitTimeoutMs),
                                [&] { return appearances_ >= n; });
    }

    void count_line(const std::string &format)
    {
        if (format != kAppeared)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        ++appearances_;
        logged_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable logged_;
    int appearances_ = 0;
};

TEST_F(RoundsStress, EveryRoundOfEitherPatternGetsItsFirstNotification)
{
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve({make_storage("a", true)}));
    syslog_capture::before_recording([this](const std::string &format) { count_line(format); });
    plugin.reset();
    for (int round = 1; round <= kRounds && !HasFailure(); ++round) {
        std::string why;
        plugin = plugin_loader::Plugin::load(plugin_path(), &why);
        ASSERT_NE(plugin, nullptr) << why;
        const query_plugin_api *table = &plugin->api();
        glib_ptr::MainContext owned(g_main_context_new());
        GMainContext *context = owned.get();
        const bool in_loop_thread = round % 2 == 1;
        {
            // The context is pushed for entry 1 before a loop thread
            // iterates it: pushing takes the context, which a thread
            // iterating it holds.
            if (!in_loop_thread) {
                g_main_context_push_thread_default(context);
                table->init();
                g_main_context_pop_thread_default(context);
            }
            LoopThread loop(context, in_loop_thread);
            if (in_loop_thread) {
                ASSERT_TRUE(loop.run([table] { table->init(); }));
            }
            // Its first notification, and then the end of its dispatch.
            const bool notified = wait_for_appearances(round) && loop.run([] {});
            EXPECT_TRUE(notified) << "round " << round << " got no first notification";
            EXPECT_EQ(table->get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1)
                << "round " << round;
            if (in_loop_thread)
                table->exit();
            else
                std::thread([table] { table->exit(); }).join();
            plugin.reset();
        }
    }
    syslog_capture::before_recording(nullptr);
    bus_barrier();
    EXPECT_EQ(match_rules(), 0);
    EXPECT_EQ(syslog_capture::count(kAppeared), size_t(kRounds));
}

} // namespace
} // namespace query_storage::test
