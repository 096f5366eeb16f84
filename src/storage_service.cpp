// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "src/storage_service.h"

#include <gio/gio.h>
#include <syslog.h>

#include "contract/bus_contract.h"
#include "contract/log_formats.h"
#include "src/scoped_lock.h"
#include "src/storage_cache.h"

namespace query_storage {

namespace {

using namespace bus_contract;

// Module state. The watch callbacks run in whichever thread iterates the
// watch's main context, while a host may query, and call entry 2, from
// others; so all of it is read and written under state_mutex, which is never
// held across a bus call nor while a reference is dropped.
GMutex state_mutex;
GDBusProxy *storage_proxy = nullptr;
// Set together with storage_proxy once a set-up has ended, so that queries
// made while the first proxy is being built fail quietly, as before any
// notification.
int name_seen = 0;
guint watch_id = 0;
// From entry 1 to entry 2. A set-up that ends after entry 2 drops its proxy
// instead of storing it: nothing the plug-in made outlives entry 2.
bool watching = false;
// The thread-default context of entry 1's caller, where the watch delivers
// its notifications. The proxy subscribes to the service's signals in the
// context that is thread-default while it is built, and the host need not
// have this one pushed while it iterates it: the set-up pushes it.
GMainContext *watch_context = nullptr;

// Takes the proxy out of the module state; the caller drops the reference
// outside the lock (finalising a proxy may call back into GIO).
GDBusProxy *take_proxy_locked()
{
    return static_cast<GDBusProxy *>(g_steal_pointer(&storage_proxy));
}

void on_name_appeared(GDBusConnection *, const gchar *name, const gchar *, gpointer)
{
    g_autoptr(GMainContext) context = nullptr;
    {
        ScopedLock lock(&state_mutex);
        // Entry 2 ran in another thread just as this notification began.
        if (!watching)
            return;
        context = g_main_context_ref(watch_context);
    }

    syslog(LOG_DEBUG, QS_LOG_NAME_APPEARED, QS_LOG_PLUGIN_NAME, name);

    g_autoptr(GDBusProxy) old_proxy = nullptr;
    {
        ScopedLock lock(&state_mutex);
        old_proxy = take_proxy_locked();
    }
    g_clear_object(&old_proxy);

    g_autoptr(GError) error = nullptr;
    g_main_context_push_thread_default(context);
    g_autoptr(GDBusProxy) proxy = g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr, kBusName,
        kObjectPath, kInterfaceName, nullptr, &error);
    g_main_context_pop_thread_default(context);
    if (!proxy)
        syslog(LOG_ERR, QS_LOG_PROXY_FAILED, error->message);

    ScopedLock lock(&state_mutex);
    name_seen = 1;
    if (watching)
        storage_proxy = static_cast<GDBusProxy *>(g_steal_pointer(&proxy));
    // Otherwise entry 2 has returned meanwhile: the proxy goes with this
    // scope (the lock is released first, being declared last).
}

void on_name_vanished(GDBusConnection *, const gchar *name, gpointer)
{
    int seen;
    {
        ScopedLock lock(&state_mutex);
        if (!watching)
            return;
        seen = name_seen;
    }

    // Logged before the proxy goes, so that no query can report the proxy
    // down ahead of the loss that took it.
    if (seen)
        syslog(LOG_WARNING, QS_LOG_LOST_NAME, QS_LOG_PLUGIN_NAME, name);
    else
        syslog(LOG_INFO, QS_LOG_NO_NAME, QS_LOG_PLUGIN_NAME, name);

    g_autoptr(GDBusProxy) old_proxy = nullptr;
    {
        ScopedLock lock(&state_mutex);
        old_proxy = take_proxy_locked();
    }
    g_clear_object(&old_proxy);
    storage_cache_clear();
}

} // namespace

extern "C" int storage_init(void)
{
    g_autoptr(GMainContext) earlier = nullptr;
    {
        // Set before the watch starts: another thread may already be
        // iterating the context and run its first notification at once.
        ScopedLock lock(&state_mutex);
        earlier = static_cast<GMainContext *>(g_steal_pointer(&watch_context));
        watch_context = g_main_context_ref_thread_default();
        watching = true;
    }
    guint id = g_bus_watch_name(G_BUS_TYPE_SYSTEM, kBusName,
                                G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                                on_name_vanished, nullptr, nullptr);
    ScopedLock lock(&state_mutex);
    watch_id = id;
    return 0;
}

extern "C" void storage_exit(void)
{
    guint id;
    g_autoptr(GMainContext) context = nullptr;
    g_autoptr(GDBusProxy) old_proxy = nullptr;
    {
        ScopedLock lock(&state_mutex);
        id = watch_id;
        watching = false;
        old_proxy = take_proxy_locked();
        context = static_cast<GMainContext *>(g_steal_pointer(&watch_context));
    }
    g_bus_unwatch_name(id);
    // The proxy, then the context, are dropped on return.
}

GVariant *fetch_storage_list(int32_t timeout_ms)
{
    // A reference of our own keeps the proxy alive through the call even if
    // the name vanishes meanwhile in the main-context thread.
    g_autoptr(GDBusProxy) proxy = nullptr;
    int seen;
    {
        ScopedLock lock(&state_mutex);
        if (storage_proxy)
            proxy = G_DBUS_PROXY(g_object_ref(storage_proxy));
        seen = name_seen;
    }

    if (!proxy) {
        if (seen)
            syslog(LOG_ERR, QS_LOG_PROXY_DOWN, QS_LOG_PLUGIN_NAME);
        return nullptr;
    }

    // GIO asserts on a negative time-out other than -1 (its default); the
    // host's other negative values ask for the default too.
    if (timeout_ms < -1)
        timeout_ms = -1;

    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_proxy_call_sync(proxy, kMethodName, nullptr, G_DBUS_CALL_FLAGS_NONE,
                               timeout_ms, nullptr, &error);
    if (!reply) {
        if (error)
            syslog(LOG_ERR, QS_LOG_CALL_FAILED, QS_LOG_PLUGIN_NAME, error->message);
        return nullptr;
    }

    // The proxy has no interface description, so GIO accepts any reply;
    // check the type first rather than let decoding raise a critical.
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE(kReplyType)))
        return nullptr;

    // Counts are ints: a longer list would turn negative and outgrow the
    // records allocated for it, so it is refused like a reply of the wrong
    // type.
    g_autoptr(GVariant) list = g_variant_get_child_value(reply, 0);
    if (G_UNLIKELY(g_variant_n_children(list) > G_MAXINT))
        return nullptr;
    return static_cast<GVariant *>(g_steal_pointer(&list));
}

} // namespace query_storage
