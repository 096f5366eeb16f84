#include "storage_service.h"

#include <gio/gio.h>
#include <syslog.h>

#include "bus_contract.h"
#include "log_formats.h"
#include "scoped_lock.h"
#include "storage_cache.h"

namespace query_storage {

namespace {

using namespace bus_contract;

// Module state. The watch callbacks run in the main-context thread while a
// host may query from others, so the proxy and name_seen are read and
// written under state_mutex. The mutex is never held across a bus call.
GMutex state_mutex;
GDBusProxy *storage_proxy = nullptr;
int name_seen = 0;
guint watch_id = 0;

// Takes the proxy out of the module state; the caller drops the reference
// outside the lock (finalising a proxy may call back into GIO).
GDBusProxy *take_proxy_locked()
{
    GDBusProxy *proxy = storage_proxy;
    storage_proxy = nullptr;
    return proxy;
}

void on_name_appeared(GDBusConnection *, const gchar *name, const gchar *, gpointer)
{
    syslog(LOG_DEBUG, QS_LOG_NAME_APPEARED, QS_LOG_PLUGIN_NAME, name);

    g_autoptr(GDBusProxy) old_proxy = nullptr;
    {
        ScopedLock lock(&state_mutex);
        name_seen = 1;
        old_proxy = take_proxy_locked();
    }
    g_clear_object(&old_proxy);

    g_autoptr(GError) error = nullptr;
    GDBusProxy *proxy = g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr, kBusName,
        kObjectPath, kInterfaceName, nullptr, &error);
    if (!proxy) {
        syslog(LOG_ERR, QS_LOG_PROXY_FAILED, error->message);
        return;
    }

    ScopedLock lock(&state_mutex);
    storage_proxy = proxy;
}

void on_name_vanished(GDBusConnection *, const gchar *name, gpointer)
{
    g_autoptr(GDBusProxy) old_proxy = nullptr;
    int seen;
    {
        ScopedLock lock(&state_mutex);
        seen = name_seen;
        old_proxy = take_proxy_locked();
    }

    if (seen)
        syslog(LOG_WARNING, QS_LOG_LOST_NAME, QS_LOG_PLUGIN_NAME, name);
    else
        syslog(LOG_INFO, QS_LOG_NO_NAME, QS_LOG_PLUGIN_NAME, name);

    g_clear_object(&old_proxy);
    storage_cache_clear();
}

} // namespace

extern "C" int storage_init(void)
{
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
    {
        ScopedLock lock(&state_mutex);
        id = watch_id;
    }
    g_bus_unwatch_name(id);

    g_autoptr(GDBusProxy) old_proxy = nullptr;
    {
        ScopedLock lock(&state_mutex);
        old_proxy = take_proxy_locked();
    }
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

    return g_variant_get_child_value(reply, 0);
}

} // namespace query_storage
