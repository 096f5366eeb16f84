// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The watch under host patterns the contract allows besides the plain one
// (everything in the thread that iterates the thread-default context):
// queries from another thread while the first proxy is being set up, a
// watch context pushed for entry 1 only and iterated afterwards without
// being thread-default, and entry 2 from another thread during a set-up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "support/glib_ptr.h"
#include "support/main_context.h"
#include "tests/support/interposers.h"
#include "tests/support/plugin_test.h"
#include "tests/support/proxy_set_up_hold.h"

namespace query_storage::test {
namespace {

class HostPatterns : public PluginTest
{
protected:
    // A count of three storages held in another thread with its reply,
    // while `meanwhile` has the service back serving five: the count
    // answers the list it fetched, and the next count asks the service.
    void expect_held_count_not_cached(const std::function<bool()> &meanwhile);
    // The five storages the service serves when it is back.
    bool serve_five();
};

// Holds the plug-in's next method call until the test lets it go: on entry
// to GIO's call, telling whether the proxy the call was given was still
// alive then, or once GIO has the reply, before the plug-in sees it.
class CallHold
{
public:
    enum class Where { Nowhere, OnEntry, WithTheReply };

    void arm(Where where)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = where;
    }

    // In the interposed call: takes the arming, if any.
    Where take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(armed_, Where::Nowhere);
    }

    // In the interposed call, once taken: says it has entered and waits,
    // bounded, until released.
    void enter_and_wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::milliseconds(kWaitTimeoutMs),
                          [this] { return released_; });
    }

    void report(bool proxy_alive)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        proxy_alive_ = proxy_alive ? 1 : 0;
    }

    bool wait_until_entered()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitTimeoutMs),
                                 [this] { return entered_; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // 1 alive, 0 finalised, -1 no call was held.
    int proxy_alive()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return proxy_alive_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Where armed_ = Where::Nowhere;
    bool entered_ = false;
    bool released_ = false;
    int proxy_alive_ = -1;
};

CallHold call_hold;

} // namespace
} // namespace query_storage::test

// The plug-in's method calls come here first: the executable's definition
// precedes GIO's in the dlopen()ed plug-in's symbol lookup.
extern "C" __attribute__((visibility("default"))) GVariant *
g_dbus_proxy_call_sync(GDBusProxy *proxy, const gchar *method_name, GVariant *parameters,
                       GDBusCallFlags flags, gint timeout_msec, GCancellable *cancellable,
                       GError **error)
{
    using Call = GVariant *(*)(GDBusProxy *, const gchar *, GVariant *, GDBusCallFlags, gint,
                               GCancellable *, GError **);
    static const auto real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "g_dbus_proxy_call_sync"));
    using namespace query_storage::test;
    if (!alloc_fault::in_watched_module(__builtin_return_address(0)))
        return real(proxy, method_name, parameters, flags, timeout_msec, cancellable, error);
    const CallHold::Where where = call_hold.take();
    if (where == CallHold::Where::WithTheReply) {
        GVariant *reply = real(proxy, method_name, parameters, flags, timeout_msec, cancellable,
                               error);
        call_hold.enter_and_wait();
        return reply;
    }
    if (where == CallHold::Where::OnEntry) {
        GWeakRef weak;
        g_weak_ref_init(&weak, proxy);
        call_hold.enter_and_wait();
        g_autoptr(GObject) alive = static_cast<GObject *>(g_weak_ref_get(&weak));
        g_weak_ref_clear(&weak);
        call_hold.report(alive != nullptr);
        if (!alive) {
            // Calling GIO with the dangling pointer would only crash.
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "proxy finalised");
            return nullptr;
        }
    }
    return real(proxy, method_name, parameters, flags, timeout_msec, cancellable, error);
}

namespace query_storage::test {
namespace {

// Until the first notification has run, queries fail without a line, also
// while that notification is still building the proxy in the main-context
// thread and a host thread queries all along.
TEST_F(HostPatterns, QueriesDuringTheFirstSetUpFailQuietlyAndThenGetTheRecords)
{
    const std::vector<Storage> list = {make_storage("a", true), make_storage("b", false, 1)};
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve(list));
    // The set-up is held until a query has failed during it.
    set_up_hold::arm(false);
    ASSERT_EQ(init(), 0);

    std::atomic<bool> stop{false};
    unsigned failed_after_appearance = 0;
    Values answer;
    const plugin_loader::Plugin *loaded = plugin.get();
    std::future<void> querying = std::async(std::launch::async, [&, loaded] {
        while (!stop.load()) {
            answer = loaded->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
            if (answer.result != -1)
                return;
            if (syslog_capture::count(kAppeared) > 0) {
                ++failed_after_appearance;
                set_up_hold::release();
            }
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
    set_up_hold::release();
    querying.get();

    ASSERT_TRUE(answered);
    EXPECT_GT(failed_after_appearance, 0u) << "no query overlapped the set-up";
    EXPECT_EQ(answer.result, 2);
    EXPECT_TRUE(records_match(answer.records, list));
    EXPECT_EQ(log(), std::vector<LogLine>{kAppearedLine});
}

// A host may push a context for entry 1 only and iterate it later without
// pushing it. The proxy's own subscription (the name's owner, which it
// tracks so that its calls go to the owner it was made for) and its
// destroy-notify belong to that context too: nothing may queue in the
// global default context, which nobody iterates then.
TEST_F(HostPatterns, AWatchContextIteratedWithoutBeingThreadDefaultGetsTheProxysSignals)
{
    const std::vector<Storage> list = {make_storage("a", true)};
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve(list));
    glib_ptr::MainContext owned(g_main_context_new());
    GMainContext *context = owned.get();
    GMainContext *global = g_main_context_default();
    ASSERT_EQ(init_in(context), 0);

    ASSERT_TRUE(wait_for_log(context, kAppeared));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
    ASSERT_TRUE(service.emit_signal());
    ASSERT_TRUE(service.exit());
    ASSERT_TRUE(wait_for_log(context, kLost));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve(list));
    ASSERT_TRUE(wait_for_log(context, kAppeared, 2));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);

    // Settled, then the owner goes: it is queued in the watch's context
    // alone, for the watch and for the proxy.
    bus_barrier(context);
    ASSERT_TRUE(service.release_name());
    bus_round_trip();
    EXPECT_TRUE(g_main_context_pending(context));
    main_context::iterate_pending(context);
    EXPECT_FALSE(g_main_context_pending(global));

    EXPECT_EQ(log(),
              (std::vector<LogLine>{kAppearedLine, kLostLine, kAppearedLine, kLostLine}));

    // The watch's and the proxy's destroy-notifies are delivered in the
    // context too; dispatched here, before it goes.
    exit();
    bus_barrier(context);
    EXPECT_FALSE(g_main_context_pending(global));
}

// A query calls through a reference of its own: the service's loss, handled
// in the main-context thread while the call is under way, drops only the
// plug-in's module reference. The call is held on entry to GIO until the
// loss notification has run; the proxy it was given must be alive then.
TEST_F(HostPatterns, AQueryKeepsItsProxyAliveThroughALossDuringItsCall)
{
    init_with_service({make_storage("a", true)});
    clear_log();
    call_hold.arm(CallHold::Where::OnEntry);
    const query_plugin_api *table = &api();
    std::future<int> counted = std::async(std::launch::async, [table] {
        return table->get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
    });
    const bool entered = call_hold.wait_until_entered();
    const bool lost = entered && service.release_name() && wait_for_log(kLost);
    call_hold.release();
    counted.get(); // whether the late call still reached the service is GIO's affair

    ASSERT_TRUE(entered) << "the query made no call";
    ASSERT_TRUE(lost);
    EXPECT_EQ(call_hold.proxy_alive(), 1) << "the proxy was finalised under the call";
    ASSERT_FALSE(log().empty());
    EXPECT_EQ(log().front(), kLostLine);
}

void HostPatterns::expect_held_count_not_cached(const std::function<bool()> &meanwhile)
{
    init_with_service({make_storage("a", true), make_storage("b", false, 1),
                       make_storage("c", true, 2)});
    call_hold.arm(CallHold::Where::WithTheReply);
    const query_plugin_api *table = &api();
    std::future<int> counted = std::async(std::launch::async, [table] {
        return table->get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
    });
    const bool entered = call_hold.wait_until_entered();
    const bool back = entered && meanwhile();
    call_hold.release();
    EXPECT_EQ(counted.get(), 3); // its own answer is the list it fetched
    ASSERT_TRUE(entered) << "the query made no call";
    ASSERT_TRUE(back);

    const int calls_before = service.calls();
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 5);
    EXPECT_EQ(service.calls(), calls_before + 1);
}

bool HostPatterns::serve_five()
{
    return service.serve({make_storage("v", true), make_storage("w", false, 1),
                          make_storage("x", true, 2), make_storage("y", false, 3),
                          make_storage("z", true, 4)});
}

// A count fetched before the service left is not cached after it: the
// reply reaches the plug-in only once the loss has emptied the cache and
// the service is back.
TEST_F(HostPatterns, ACountFetchedBeforeALossIsNotCachedAfterIt)
{
    expect_held_count_not_cached([this] {
        return service.release_name() && wait_for_log(kLost) && serve_five() &&
               service.own_name() && wait_for_log(kAppeared, 2);
    });
}

// A count in flight across entry 2 and the next entry 1: its reply reaches
// the plug-in only once a new round has begun with the service back. Round
// 1's watch was gone before the service left, so no loss emptied the
// cache: entry 1 alone must keep that count out.
TEST_F(HostPatterns, ACountInFlightAcrossRoundsIsNotCachedInTheNext)
{
    expect_held_count_not_cached([this] {
        exit();
        return service.release_name() && serve_five() && service.own_name() && init() == 0 &&
               wait_for_log(kAppeared, 2);
    });
}

// Entry 2 from another thread while the main-context thread is still
// setting up a proxy: entry 2 cancels the set-up and returns, and the round
// it ended changes nothing more: no query succeeds after entry 2, and they
// fail as before the set-up, quietly (the valgrind stage counts what is
// left).
TEST_F(HostPatterns, ExitFromAnotherThreadDuringTheSetUpLeavesNoProxy)
{
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve({make_storage("a", true)}));
    set_up_hold::arm(false);
    ASSERT_EQ(init(), 0);

    using Clock = std::chrono::steady_clock;
    const query_plugin_api *table = &api();
    // How long entry 2 took once the set-up was held, or -1.
    std::future<long> exited = std::async(std::launch::async, [table] {
        if (!set_up_hold::wait_until_entered())
            return -1L;
        const Clock::time_point asked = Clock::now();
        table->exit();
        return long(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
    });
    EXPECT_TRUE(wait_for_log(kAppeared));
    const long exit_ms = exited.get();
    initialised = false;
    set_up_hold::release();
    ASSERT_GE(exit_ms, 0) << "the set-up was never held";
    // Far below entry 2's bound of 5 s: the cancelled set-up ended at once.
    EXPECT_LT(exit_ms, 2000) << "entry 2 did not cancel the set-up";

    Values v = plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
    EXPECT_EQ(v.result, -1);
    EXPECT_FALSE(v.written);
    EXPECT_EQ(service.calls(), 0);
    EXPECT_EQ(log(), std::vector<LogLine>{kAppearedLine});
    bus_barrier();
    EXPECT_EQ(match_rules(), 0);
}

} // namespace
} // namespace query_storage::test
