// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The watch under host patterns the contract allows besides the plain one
// (everything in the thread that iterates the thread-default context):
// queries from another thread while the first proxy is being set up, a
// watch context pushed for entry 1 only and iterated afterwards without
// being thread-default, and entry 2 from another thread during a set-up.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/glib_ptr.h"
#include "support/main_context.h"
#include "tests/support/plugin_fixture.h"
#include "tests/support/records_match.h"

namespace query_storage::test {
namespace {

// How late the service answers Properties.GetAll, and so how long the
// plug-in's proxy set-up lasts at least.
constexpr int kSetUpDelayMs = 1500;

class HostPatterns : public PluginTest
{
};

// Until the first notification has run, queries fail without a line, also
// while that notification is still building the proxy in the main-context
// thread and a host thread queries all along.
TEST_F(HostPatterns, QueriesDuringTheFirstSetUpFailQuietlyAndThenGetTheRecords)
{
    const std::vector<Storage> list = {make_storage("a", true), make_storage("b", false, 1)};
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve(list));
    ASSERT_TRUE(service.set_get_all_delay(kSetUpDelayMs));
    ASSERT_EQ(init(), 0);

    std::atomic<bool> stop{false};
    unsigned failed_after_appearance = 0;
    Values answer;
    PluginHost *plugin = &host;
    std::future<void> querying = std::async(std::launch::async, [&, plugin] {
        while (!stop.load()) {
            answer = plugin->values();
            if (answer.result != -1)
                return;
            if (syslog_capture::count(kAppeared) > 0)
                ++failed_after_appearance;
            // A failing query makes no system call: without this, a
            // scheduler that runs one thread at a time (valgrind) would
            // starve the main-context and GDBus threads.
            std::this_thread::yield();
        }
    });
    // The iteration that logs the line returns when the set-up is over.
    EXPECT_TRUE(wait_for_log(kAppeared));
    const bool answered = querying.wait_for(std::chrono::milliseconds(kWaitTimeoutMs)) ==
                          std::future_status::ready;
    stop.store(true);
    querying.get();

    ASSERT_TRUE(answered);
    EXPECT_GT(failed_after_appearance, 0u) << "no query overlapped the set-up";
    EXPECT_EQ(answer.result, 2);
    EXPECT_TRUE(records_match(answer.records, list));
    EXPECT_EQ(log(), std::vector<LogLine>{kAppearedLine});
}

// A host may push a context for entry 1 only and iterate it later without
// pushing it. The proxy's own subscriptions (PropertiesChanged, the name's
// owner) and their destroy-notifies belong to that context too: nothing may
// queue in the global default context, which nobody iterates then.
TEST_F(HostPatterns, AWatchContextIteratedWithoutBeingThreadDefaultGetsTheProxysSignals)
{
    const std::vector<Storage> list = {make_storage("a", true)};
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve(list));
    glib_ptr::MainContext owned(g_main_context_new());
    GMainContext *context = owned.get();
    GMainContext *global = g_main_context_default();
    g_main_context_push_thread_default(context);
    ASSERT_EQ(init(), 0);
    g_main_context_pop_thread_default(context);

    ASSERT_TRUE(wait_for_log(context, kAppeared));
    EXPECT_EQ(host.count(), 1);
    ASSERT_TRUE(service.emit_signal());
    ASSERT_TRUE(service.exit());
    ASSERT_TRUE(wait_for_log(context, kLost));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve(list));
    ASSERT_TRUE(wait_for_log(context, kAppeared, 2));
    EXPECT_EQ(host.count(), 1);

    // Settled, then one signal: it is queued in the watch's context alone.
    bus_barrier(context);
    ASSERT_TRUE(service.emit_signal());
    bus_round_trip();
    EXPECT_TRUE(g_main_context_pending(context));
    main_context::iterate_pending(context);
    EXPECT_FALSE(g_main_context_pending(global));

    EXPECT_EQ(log(), (std::vector<LogLine>{kAppearedLine, kLostLine, kAppearedLine}));

    // The watch's and the proxy's destroy-notifies are delivered in the
    // context too; dispatched here, before it goes.
    exit();
    bus_barrier(context);
    EXPECT_FALSE(g_main_context_pending(global));
}

// Entry 2 from another thread while the main-context thread is still
// setting up a proxy: that proxy is dropped when its set-up ends, so no
// query succeeds after entry 2 and nothing is left (the valgrind stage
// counts what is).
TEST_F(HostPatterns, ExitFromAnotherThreadDuringTheSetUpLeavesNoProxy)
{
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve({make_storage("a", true)}));
    ASSERT_TRUE(service.set_get_all_delay(kSetUpDelayMs));
    ASSERT_EQ(init(), 0);

    using Clock = std::chrono::steady_clock;
    ServiceProcess *fixture_service = &service;
    PluginHost *plugin = &host;
    // How long after the set-up's GetAll reached the service entry 2 had
    // returned, or -1.
    std::future<long> exited = std::async(std::launch::async, [fixture_service, plugin] {
        if (!fixture_service->wait_for_counter("getall-calls", 1, kWaitTimeoutMs))
            return -1L;
        const Clock::time_point asked = Clock::now();
        plugin->exit();
        return long(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
    });
    EXPECT_TRUE(wait_for_log(kAppeared));
    const long exit_ms = exited.get();
    initialised = false;
    ASSERT_GE(exit_ms, 0) << "the set-up never asked for the properties";
    // The set-up waits kSetUpDelayMs for the answer.
    ASSERT_LT(exit_ms, kSetUpDelayMs) << "entry 2 did not return during the set-up";

    Values v = host.values();
    EXPECT_EQ(v.result, -1);
    EXPECT_FALSE(v.written);
    EXPECT_EQ(service.calls(), 0);
    // Not watching, the name seen: the proxy is down.
    EXPECT_EQ(log(), (std::vector<LogLine>{kAppearedLine, kProxyDownLine}));
}

} // namespace
} // namespace query_storage::test
