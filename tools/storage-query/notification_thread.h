// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The main context the plug-in's notifications run in, and a thread of
// storage-query's that does nothing but iterate it: what the README advises
// a host whose own main context must stay responsive. The plug-in's proxy
// set-up blocks the context its notifications run in, for as long as the
// service takes to answer it (up to GIO's 25 s); in a context of its own it
// cannot hold up the tool's own waits, which thus stay bounds.
#ifndef QUERY_STORAGE_TOOLS_STORAGE_QUERY_NOTIFICATION_THREAD_H
#define QUERY_STORAGE_TOOLS_STORAGE_QUERY_NOTIFICATION_THREAD_H

#include <atomic>

#include <glib.h>

#include "query_storage.h"
#include "support/glib_ptr.h"
#include "tools/storage-query/storage_query_log.h"

namespace query_storage::query {

class NotificationThread {
public:
    NotificationThread();
    // Stops and joins the thread if finish() did not.
    ~NotificationThread();
    NotificationThread(const NotificationThread &) = delete;
    NotificationThread &operator=(const NotificationThread &) = delete;

    // Entry 1 with the context pushed as this thread's default, then the
    // thread started. Each time the thread has dispatched, it wakes the
    // caller's thread-default context.
    void start(const query_plugin_api &api);

    // Whether every notification that has begun has also returned. One
    // that starts a proxy set-up returns when the set-up ends, so after
    // "appeared" this means that the plug-in has its proxy (or has logged
    // why not).
    bool idle() const { return returned_.load() == plugin_log::notifications(); }

    // Entry 2 (which cancels a set-up still running), then the thread
    // stopped and joined, then whatever GIO and the plug-in left queued in
    // the context dispatched from here, so that nothing of the plug-in's
    // is left to run once it is unloaded.
    void finish(const query_plugin_api &api);

private:
    static gpointer run(gpointer self);
    void stop();

    glib_ptr::MainContext context_;
    glib_ptr::MainContext waiter_;
    GThread *thread_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> returned_{0}; // plugin_log::notifications() between dispatches
};

} // namespace query_storage::query

#endif
