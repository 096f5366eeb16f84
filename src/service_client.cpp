// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "src/service_client.h"

#include <utility>

#include <gio/gio.h>
#include <syslog.h>

#include "contract/bus_contract.h"
#include "contract/log_formats.h"
#include "src/scoped_lock.h"
#include "src/storage_cache.h"

namespace query_storage {

namespace {

using namespace bus_contract;

// How long entry 2 waits for a notification of its round running in
// another thread to leave the plug-in. Entry 2 cancels the proxy set-up
// such a notification may be in, so the wait is normally short; the bound
// only matters when one is held up outside the plug-in (a blocked syslog).
constexpr gint64 kExitWaitUs = 5 * G_TIME_SPAN_SECOND;

// The plug-in asks the service for nothing but the method call: no
// properties are loaded (a service that owns its name but does not answer
// would stall the set-up, and with it the notifications' context) and no
// signal of the service's is handled (a malformed one would raise a GLib
// warning in the host).
constexpr GDBusProxyFlags kProxyFlags = static_cast<GDBusProxyFlags>(
    G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);

// A notification running plug-in code, linked into the list below for as
// long as it does, so that entry 2 can wait for its round's ones in other
// threads.
struct RunningNotification {
    GThread *thread;
    guint round;
    RunningNotification *next;
};

// A round: from entry 1 to entry 2. The plug-in is resident, so a host
// that dlclose()s and dlopen()s it again meets this state as the last
// round left it; entry 1 starts each round afresh.
//
// Locks, always taken in this order and never held across a call out of
// the plug-in (GIO's bus calls, syslog) nor while a reference is dropped:
// 1. state_mutex, for everything below;
// 2. the count cache's lock (storage_cache.cpp), taken with state_mutex
//    held where emptying the cache must go with a change of the round.
struct Round {
    guint number;              // state_mutex; counts the rounds started;
                               // each notification and set-up carries its own
    bool on;                   // state_mutex; from entry 1 to entry 2
    guint watch_id;            // state_mutex; the bus-name watch
    GMainContext *context;     // state_mutex; a reference: entry 1's caller's
                               // thread-default context, where the watch
                               // delivers and the proxy's name tracking runs
    GCancellable *cancellable; // state_mutex; a reference, cancelled by entry 2
    GDBusProxy *proxy;         // state_mutex; a reference, or none
    bool name_seen;            // state_mutex; once a set-up of this round
                               // has ended: until then queries fail quietly
};

// Zero-initialised: the library runs no constructor.
GMutex state_mutex;
Round round;
RunningNotification *running_notifications = nullptr; // state_mutex
GCond notification_left; // with state_mutex; a static GCond needs no g_cond_init()

bool round_is_current_locked(guint number)
{
    return round.on && number == round.number;
}

// Takes the proxy out of the round; the caller drops the reference outside
// the lock (finalising a proxy may call back into GIO).
GDBusProxy *take_proxy_locked()
{
    return static_cast<GDBusProxy *>(g_steal_pointer(&round.proxy));
}

bool round_running_elsewhere_locked(guint number)
{
    GThread *self = g_thread_self();
    for (const RunningNotification *n = running_notifications; n; n = n->next) {
        if (n->round == number && n->thread != self)
            return true;
    }
    return false;
}

// A notification of round `number`, from its first line to its last;
// active() is false when the round was over already, and the notification
// then does nothing. Taken under the lock together with the round's check,
// so that a notification entry 2 does not wait for finds the round over.
class NotificationScope
{
public:
    explicit NotificationScope(guint number)
    {
        ScopedLock lock(&state_mutex);
        if (!round_is_current_locked(number))
            return;
        self_ = {g_thread_self(), number, running_notifications};
        running_notifications = &self_;
        active_ = true;
    }

    ~NotificationScope()
    {
        if (!active_)
            return;
        ScopedLock lock(&state_mutex);
        RunningNotification **link = &running_notifications;
        while (*link != &self_)
            link = &(*link)->next;
        *link = self_.next;
        g_cond_broadcast(&notification_left);
    }

    bool active() const { return active_; }

    NotificationScope(const NotificationScope &) = delete;
    NotificationScope &operator=(const NotificationScope &) = delete;

private:
    RunningNotification self_{};
    bool active_ = false;
};

// Each notification checks its round again after every call out of the
// plug-in (syslog, the set-up): entry 2 may have been called meanwhile,
// from another thread or from within that very call, and the next round
// may have begun.

void on_name_appeared(GDBusConnection *, const gchar *name, const gchar *, gpointer round_data)
{
    const guint number = GPOINTER_TO_UINT(round_data);
    NotificationScope notification(number);
    if (!notification.active())
        return;

    syslog(LOG_DEBUG, QUERY_STORAGE_LOG_NAME_APPEARED, QUERY_STORAGE_LOG_PLUGIN_NAME, name);

    g_autoptr(GMainContext) context = nullptr;
    g_autoptr(GCancellable) cancellable = nullptr;
    g_autoptr(GDBusProxy) old_proxy = nullptr;
    {
        // The old proxy goes before the new one is made; the round's
        // context and cancellable are held for the set-up.
        ScopedLock lock(&state_mutex);
        if (!round_is_current_locked(number))
            return;
        old_proxy = take_proxy_locked();
        context = g_main_context_ref(round.context);
        cancellable = G_CANCELLABLE(g_object_ref(round.cancellable));
    }
    g_clear_object(&old_proxy);

    // The proxy still tracks the name's owner, so that its calls go to the
    // owner it was made for: that subscription belongs to the context that
    // is thread-default while it is built, and the thread iterating the
    // round's context need not have pushed it.
    g_autoptr(GError) error = nullptr;
    g_main_context_push_thread_default(context);
    g_autoptr(GDBusProxy) proxy = g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, kProxyFlags, nullptr, kBusName, kObjectPath, kInterfaceName,
        cancellable, &error);
    g_main_context_pop_thread_default(context);

    if (!proxy) {
        // Cancelled only by entry 2, which ended the round: not a failure.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return;
        {
            ScopedLock lock(&state_mutex);
            if (!round_is_current_locked(number))
                return;
        }
        syslog(LOG_ERR, QUERY_STORAGE_LOG_PROXY_FAILED, error->message);
    }

    // The set-up is over: the name has been seen, and the proxy is kept,
    // while the round lasts; otherwise the proxy is dropped on return,
    // after the unlock, as is whatever it displaces.
    ScopedLock lock(&state_mutex);
    if (!round_is_current_locked(number))
        return;
    round.name_seen = true;
    std::swap(round.proxy, proxy);
}

void on_name_vanished(GDBusConnection *, const gchar *name, gpointer round_data)
{
    const guint number = GPOINTER_TO_UINT(round_data);
    NotificationScope notification(number);
    if (!notification.active())
        return;

    bool seen;
    {
        // Which line to log.
        ScopedLock lock(&state_mutex);
        seen = round.name_seen;
    }
    // Logged before the proxy goes, so that no query can report the proxy
    // down ahead of the loss that took it.
    if (seen)
        syslog(LOG_WARNING, QUERY_STORAGE_LOG_LOST_NAME, QUERY_STORAGE_LOG_PLUGIN_NAME, name);
    else
        syslog(LOG_INFO, QUERY_STORAGE_LOG_NO_NAME, QUERY_STORAGE_LOG_PLUGIN_NAME, name);

    g_autoptr(GDBusProxy) old_proxy = nullptr;
    {
        // The proxy and the cached count go together, after the line, and
        // only those of a round still on.
        ScopedLock lock(&state_mutex);
        if (!round_is_current_locked(number))
            return;
        old_proxy = take_proxy_locked();
        storage_cache_clear();
    }
}

} // namespace

extern "C" int storage_init(void)
{
    ScopedLock lock(&state_mutex);
    // One watch at a time: a repeated entry 1 changes nothing.
    if (round.on)
        return 0;
    // A new round starts as a fresh load does: nothing seen, and a new
    // epoch of the cache, so that no count fetched in an earlier round
    // (from a service process that may be gone) is kept in this one.
    round.on = true;
    ++round.number;
    round.name_seen = false;
    storage_cache_clear();
    round.context = g_main_context_ref_thread_default();
    round.cancellable = g_cancellable_new();
    // Under the lock, so that an entry 2 in another thread finds the round
    // complete. The watch calls nothing back from here: its first
    // notification is dispatched in the context, which another thread may
    // be iterating already.
    round.watch_id = g_bus_watch_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                      on_name_appeared, on_name_vanished,
                                      GUINT_TO_POINTER(round.number), nullptr);
    return 0;
}

extern "C" void storage_exit(void)
{
    guint number;
    guint id;
    g_autoptr(GMainContext) context = nullptr;
    g_autoptr(GCancellable) cancellable = nullptr;
    g_autoptr(GDBusProxy) old_proxy = nullptr;
    {
        ScopedLock lock(&state_mutex);
        // Not watching (no entry 1, or entry 2 again): nothing to stop.
        if (!round.on)
            return;
        round.on = false;
        number = round.number;
        id = std::exchange(round.watch_id, 0u);
        old_proxy = take_proxy_locked();
        context = static_cast<GMainContext *>(g_steal_pointer(&round.context));
        cancellable = static_cast<GCancellable *>(g_steal_pointer(&round.cancellable));
    }
    g_bus_unwatch_name(id);
    g_cancellable_cancel(cancellable);

    // Once this returns, the round logs nothing more: wait, bounded, for
    // its notifications still running in other threads. One in this thread
    // (entry 2 called from within it) carries on after this returns, and
    // changes nothing.
    ScopedLock lock(&state_mutex);
    const gint64 deadline = g_get_monotonic_time() + kExitWaitUs;
    while (round_running_elsewhere_locked(number) &&
           lock.wait_until(&notification_left, deadline)) {
    }
    // The proxy, the cancellable and the context are dropped on return,
    // after the unlock.
}

GVariant *fetch_storage_list(int32_t timeout_ms)
{
    // A reference of our own keeps the proxy alive through the call even if
    // the name vanishes meanwhile in the main-context thread.
    g_autoptr(GDBusProxy) proxy = nullptr;
    bool seen;
    {
        ScopedLock lock(&state_mutex);
        if (round.proxy)
            proxy = G_DBUS_PROXY(g_object_ref(round.proxy));
        seen = round.name_seen;
    }

    if (!proxy) {
        if (seen)
            syslog(LOG_ERR, QUERY_STORAGE_LOG_PROXY_DOWN, QUERY_STORAGE_LOG_PLUGIN_NAME);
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
            syslog(LOG_ERR, QUERY_STORAGE_LOG_CALL_FAILED, QUERY_STORAGE_LOG_PLUGIN_NAME, error->message);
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
