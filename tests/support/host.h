// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The tests stand in for the host query library as the host itself would.
// The setting they run in (the plug-in's tests, the benchmarks and the
// soak): a private bus standing in for the system bus, GIO's shared
// connection to it held by this process, the plug-in loaded through the
// shared loader as the host loads it, and the storage service, which each
// user starts as it needs. A test calls the plug-in through its plugin_api
// table alone, entry 6 by the loader's values(), which frees the records as
// the host does, and iterates the main context with support/main_context.h.
// What such a host passes and how long it waits are fixed here.
#ifndef QUERY_STORAGE_TEST_HOST_H
#define QUERY_STORAGE_TEST_HOST_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "query_storage.h"
#include "support/glib_ptr.h"
#include "support/plugin_loader.h"
#include "tests/support/bus.h"
#include "tests/support/service.h"

namespace query_storage::test {

using plugin_loader::Record;
using plugin_loader::Values;

// Generous enough for valgrind and emulation; tests of the time-out itself
// pass their own.
constexpr int32_t kQueryTimeoutMs = 10000;
constexpr int kWaitTimeoutMs = 20000;

// The setting; each test process has one.
class Setting
{
public:
    Setting() = default;
    Setting(const Setting &) = delete;
    Setting &operator=(const Setting &) = delete;
    ~Setting() { stop(); }

    // Starts the bus, takes the system-bus connection and loads the
    // plug-in (paths.h's plugin_path()); false with the reason in *why.
    bool start(std::string *why);
    // Entry 1; stop() calls entry 2 once it has been called.
    int init();
    // Entry 1 with `context` pushed, then popped: the round's notifications
    // go there, for whichever thread iterates it.
    int init_in(GMainContext *context);
    // Entry 2 now, so that stop() does not call it again.
    void exit();
    // Tears down in order: entry 2, the notifications still pending, the
    // service, the bus, the connection. The plug-in stays loaded.
    void stop();

    GDBusConnection *system_bus() const { return system_bus_.get(); }
    // The loaded plug-in's entry table, which the tests call as the host does.
    const query_plugin_api &api() const { return plugin->api(); }

    PrivateBus bus;
    ServiceProcess service;
    // Loaded by start(); reset() is the host's dlclose().
    std::unique_ptr<plugin_loader::Plugin> plugin;
    bool initialised = false;

private:
    glib_ptr::Object<GDBusConnection> system_bus_;
};

// A host thread iterating `context` (pushed as its thread-default first
// when `push`) until stopped. Stopping dispatches what is still queued
// there before the thread ends: GIO releases a dropped subscription in the
// context it was made in, so a host drains the context it gave entry 1
// before dropping it, or leaks what those releases would free.
class LoopThread
{
public:
    explicit LoopThread(GMainContext *context, bool push = false);
    LoopThread(const LoopThread &) = delete;
    LoopThread &operator=(const LoopThread &) = delete;
    ~LoopThread() { stop(); }

    // Has the thread call fn in a dispatch of its own and waits for it, so
    // that whatever the context dispatched before is over too; false after
    // kWaitTimeoutMs.
    bool run(std::function<void()> fn);
    // Ends the loop, drains the context and joins the thread; idempotent.
    void stop();

private:
    static gboolean dispatch(gpointer data);

    GMainContext *context_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable done_cv_;
    std::function<void()> pending_;
    bool done_ = false;
    std::thread thread_;
};

// Whether the records of an answer are exactly those of a list: one per
// storage in order, index from 1, the first string as text, the first
// boolean as flag. Without GoogleTest, for the soak; the tests use
// records_match() (plugin_test.h).
// Empty when they match. Otherwise what differs, naming the first differing
// record only, with texts cut short, so that a list of 10,000 or 64 KiB
// texts stays readable.
std::string records_mismatch(const std::vector<Record> &records,
                             const std::vector<Storage> &list);

} // namespace query_storage::test

#endif
