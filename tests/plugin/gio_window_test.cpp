// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// A notification GIO has already decided to deliver when its round ends:
// held between GIO's check of its watch and the plug-in's callback (the
// watch's callbacks are wrapped here), the round ended and the next begun,
// then let go. It must log nothing and touch neither the new round's proxy
// nor its cache.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/glib_ptr.h"
#include "tests/support/interposers.h"
#include "tests/support/plugin_test.h"

namespace query_storage::test {
namespace {

// The plug-in's watch callbacks and their data, as it gave them.
struct Wrapped {
    GBusNameAppearedCallback appeared;
    GBusNameVanishedCallback vanished;
    gpointer user_data;
};

// Holds the next vanished notification, in the wrapper, until let go.
class VanishedHold
{
public:
    void arm()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
    }

    // In the wrapper: if armed, says so and waits (bounded) to be let go.
    void maybe_hold()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_)
            return;
        armed_ = false;
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::milliseconds(kWaitTimeoutMs),
                          [this] { return released_; });
    }

    void returned()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entered_) {
            returned_ = true;
            changed_.notify_all();
        }
    }

    bool wait_until_entered() { return wait([this] { return entered_; }); }
    bool wait_until_returned() { return wait([this] { return returned_; }); }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    template <typename Pred> bool wait(Pred pred)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitTimeoutMs), pred);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool entered_ = false;
    bool released_ = false;
    bool returned_ = false;
};

VanishedHold vanished_hold;

void wrapped_appeared(GDBusConnection *connection, const gchar *name, const gchar *owner,
                      gpointer data)
{
    const auto *w = static_cast<const Wrapped *>(data);
    w->appeared(connection, name, owner, w->user_data);
}

void wrapped_vanished(GDBusConnection *connection, const gchar *name, gpointer data)
{
    const auto *w = static_cast<const Wrapped *>(data);
    vanished_hold.maybe_hold();
    w->vanished(connection, name, w->user_data);
    vanished_hold.returned();
}

void free_wrapped(gpointer data)
{
    delete static_cast<Wrapped *>(data);
}

} // namespace
} // namespace query_storage::test

// The plug-in's watch comes here first: the executable's definition
// precedes GIO's in the dlopen()ed plug-in's symbol lookup.
extern "C" __attribute__((visibility("default"))) guint
g_bus_watch_name(GBusType bus_type, const gchar *name, GBusNameWatcherFlags flags,
                 GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished,
                 gpointer user_data, GDestroyNotify user_data_free_func)
{
    using Watch = guint (*)(GBusType, const gchar *, GBusNameWatcherFlags,
                            GBusNameAppearedCallback, GBusNameVanishedCallback, gpointer,
                            GDestroyNotify);
    static const auto real = reinterpret_cast<Watch>(dlsym(RTLD_NEXT, "g_bus_watch_name"));
    using namespace query_storage::test;
    if (!alloc_fault::in_watched_module(__builtin_return_address(0)) || user_data_free_func)
        return real(bus_type, name, flags, appeared, vanished, user_data, user_data_free_func);
    auto *w = new Wrapped{appeared, vanished, user_data};
    return real(bus_type, name, flags, wrapped_appeared, wrapped_vanished, w, free_wrapped);
}

namespace query_storage::test {
namespace {

class GioWindow : public PluginTest
{
};

TEST_F(GioWindow, ANotificationPastGiosCheckWhenItsRoundEndsChangesNothing)
{
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve({make_storage("a", true)}));
    glib_ptr::MainContext owned_a(g_main_context_new());
    GMainContext *a = owned_a.get();
    ASSERT_EQ(init_in(a), 0);
    ASSERT_TRUE(wait_for_log(a, kAppeared));
    ASSERT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);

    // Round 1's loss, held in the thread iterating its context.
    vanished_hold.arm();
    LoopThread loop_a(a);
    ASSERT_TRUE(service.release_name());
    const bool entered = vanished_hold.wait_until_entered();

    // Round 1 ends and round 2 begins, in this thread's context.
    bool round_two = false;
    if (entered) {
        exit();
        clear_log();
        round_two = service.own_name() && init() == 0 && wait_for_log(kAppeared) &&
                    api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs) == 1;
    }
    vanished_hold.release();
    const bool returned = vanished_hold.wait_until_returned();
    loop_a.stop();
    ASSERT_TRUE(entered) << "the loss never reached the wrapper";
    ASSERT_TRUE(returned);
    ASSERT_TRUE(round_two) << "round 2 did not answer";

    // Round 2's cached count and proxy are its own still; nothing logged.
    const int calls_before = service.calls();
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
    EXPECT_EQ(service.calls(), calls_before) << "round 2's cached count was emptied";
    EXPECT_EQ(plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs).result, 1);
    EXPECT_EQ(log(), std::vector<LogLine>{kAppearedLine});
}

} // namespace
} // namespace query_storage::test
