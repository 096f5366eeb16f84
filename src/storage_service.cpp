// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "src/storage_service.h"

#include <utility>

#include <dlfcn.h>
#include <gio/gio.h>
#include <syslog.h>

#include "contract/bus_contract.h"
#include "contract/log_formats.h"
#include "src/scoped_lock.h"
#include "src/storage_cache.h"

namespace query_storage {

namespace {

using namespace bus_contract;

// How long entry 2 waits for a notification running in another thread to
// leave the plug-in. Entry 2 cancels the proxy set-up such a notification
// may be in, so the wait is normally short; the bound only matters when a
// notification is held up elsewhere (a blocked syslog, say).
constexpr gint64 kExitWaitUs = 5 * G_TIME_SPAN_SECOND;

// A notification running plug-in code, linked into the list below for as
// long as it does, so that entry 2 can wait for the ones in other threads.
struct RunningNotification {
    GThread *thread;
    RunningNotification *next;
};

// Module state. The watch callbacks run in whichever thread iterates the
// watch's main context, while a host may query, and call entries 1 and 2,
// from others; so all of it is read and written under state_mutex, which is
// never held across a bus call nor while a reference is dropped.
GMutex state_mutex;
GDBusProxy *storage_proxy = nullptr;
// Set together with storage_proxy once a set-up has ended, so that queries
// made while the first proxy is being built fail quietly, as before any
// notification.
int name_seen = 0;
guint watch_id = 0;
// From entry 1 to entry 2: a round. Each round's watch carries its number,
// so that a notification or a set-up of an earlier round changes nothing.
bool watching = false;
guint current_round = 0;
// The thread-default context of entry 1's caller, where the watch delivers
// its notifications. The proxy subscribes to the service's signals in the
// context that is thread-default while it is built, and the host need not
// have this one pushed while it iterates it: the set-up pushes it.
GMainContext *watch_context = nullptr;
// Cancelled by entry 2, so that a proxy set-up still running then ends at
// once instead of after GIO's time-out.
GCancellable *round_cancellable = nullptr;
RunningNotification *running_notifications = nullptr;
GCond notification_left; // a static GCond needs no g_cond_init()
// A reference of the plug-in's own to its mapping, from entry 1 to where
// entry 2 knows no notification can still run the plug-in's code: a
// notification in another thread may be on its last instructions, or
// between GIO's check of its watch and its first line, when entry 2
// returns and the host dlclose()s.
void *round_pin = nullptr;

// Takes the proxy out of the module state; the caller drops the reference
// outside the lock (finalising a proxy may call back into GIO).
GDBusProxy *take_proxy_locked()
{
    return static_cast<GDBusProxy *>(g_steal_pointer(&storage_proxy));
}

// A new reference to the loaded plug-in, or nullptr.
void *pin_library()
{
    Dl_info info;
    if (!dladdr(&state_mutex, &info) || !info.dli_fname)
        return nullptr;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

// Drops the pin once no notification can be running in the context:
// at once if no other thread is iterating it (its owner is the only
// thread that dispatches notifications), else by an idle source that its
// owner dispatches after the dispatch it is in. That source calls
// dlclose() itself, which has a GSourceFunc's form (0 is FALSE: dispatched
// once), so nothing of the plug-in's runs there.
void unpin_library(void *pin, GMainContext *context)
{
    if (!pin)
        return;
    if (g_main_context_acquire(context)) {
        g_main_context_release(context);
        dlclose(pin);
        return;
    }
    g_autoptr(GSource) unpin = g_idle_source_new();
    g_source_set_priority(unpin, G_PRIORITY_LOW);
    g_source_set_callback(unpin, dlclose, pin, nullptr);
    g_source_attach(unpin, context);
}

bool round_is_current_locked(guint round)
{
    return watching && round == current_round;
}

bool notification_running_elsewhere_locked()
{
    GThread *self = g_thread_self();
    for (const RunningNotification *n = running_notifications; n; n = n->next) {
        if (n->thread != self)
            return true;
    }
    return false;
}

// A notification of `round`, from its first line to its last; active()
// is false when the round is over already and the notification must do
// nothing.
class NotificationScope
{
public:
    explicit NotificationScope(guint round)
    {
        ScopedLock lock(&state_mutex);
        if (!round_is_current_locked(round))
            return;
        self_ = {g_thread_self(), running_notifications};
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

void on_name_appeared(GDBusConnection *, const gchar *name, const gchar *, gpointer round_data)
{
    const guint round = GPOINTER_TO_UINT(round_data);
    NotificationScope notification(round);
    if (!notification.active())
        return;

    syslog(LOG_DEBUG, QS_LOG_NAME_APPEARED, QS_LOG_PLUGIN_NAME, name);

    g_autoptr(GMainContext) context = nullptr;
    g_autoptr(GCancellable) cancellable = nullptr;
    g_autoptr(GDBusProxy) old_proxy = nullptr;
    bool current;
    {
        // The old proxy goes before the new one is made; the round's
        // context and cancellable are held for the set-up, unless entry 2
        // ended the round since the line above (it may be called from
        // within this notification, from the host's syslog).
        ScopedLock lock(&state_mutex);
        current = round_is_current_locked(round);
        if (current) {
            old_proxy = take_proxy_locked();
            context = g_main_context_ref(watch_context);
            cancellable = G_CANCELLABLE(g_object_ref(round_cancellable));
        }
    }
    g_clear_object(&old_proxy);

    g_autoptr(GDBusProxy) proxy = nullptr;
    if (current) {
        g_autoptr(GError) error = nullptr;
        g_main_context_push_thread_default(context);
        proxy = g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                              kBusName, kObjectPath, kInterfaceName, cancellable,
                                              &error);
        g_main_context_pop_thread_default(context);
        // Cancelled only by entry 2, which ended the round: not a failure.
        if (!proxy && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            syslog(LOG_ERR, QS_LOG_PROXY_FAILED, error->message);
    }

    {
        // The set-up is over: the name has been seen in this round, also if
        // entry 2 ended it meanwhile (unless a new round began). The proxy
        // is kept only while the round lasts; whatever it would displace, or
        // the proxy itself otherwise, is dropped on return, after the
        // unlock.
        ScopedLock lock(&state_mutex);
        if (round == current_round)
            name_seen = 1;
        if (round_is_current_locked(round))
            std::swap(storage_proxy, proxy);
    }
}

void on_name_vanished(GDBusConnection *, const gchar *name, gpointer round_data)
{
    const guint round = GPOINTER_TO_UINT(round_data);
    NotificationScope notification(round);
    if (!notification.active())
        return;

    int seen;
    {
        // Which line to log.
        ScopedLock lock(&state_mutex);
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
        // The proxy goes, after the line.
        ScopedLock lock(&state_mutex);
        old_proxy = take_proxy_locked();
    }
    g_clear_object(&old_proxy);
    storage_cache_clear();
}

} // namespace

extern "C" int storage_init(void)
{
    {
        ScopedLock lock(&state_mutex);
        // One watch at a time: a repeated entry 1 changes nothing.
        if (watching)
            return 0;
        // A new round starts as a fresh load does: nothing seen, nothing
        // cached from a service process that may be gone.
        watching = true;
        ++current_round;
        name_seen = 0;
        storage_cache_clear();
        watch_context = g_main_context_ref_thread_default();
        round_cancellable = g_cancellable_new();
        round_pin = pin_library();
        // Under the lock, so that an entry 2 in another thread finds the
        // round complete. The watch calls nothing back from here: its
        // first notification is dispatched in the context, which another
        // thread may be iterating already.
        watch_id = g_bus_watch_name(G_BUS_TYPE_SYSTEM, kBusName,
                                    G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                                    on_name_vanished, GUINT_TO_POINTER(current_round), nullptr);
    }
    return 0;
}

extern "C" void storage_exit(void)
{
    guint id;
    g_autoptr(GMainContext) context = nullptr;
    g_autoptr(GCancellable) cancellable = nullptr;
    g_autoptr(GDBusProxy) old_proxy = nullptr;
    void *pin;
    {
        ScopedLock lock(&state_mutex);
        // Not watching (no entry 1, or entry 2 again): nothing to stop.
        if (!watching)
            return;
        watching = false;
        id = watch_id;
        watch_id = 0;
        old_proxy = take_proxy_locked();
        context = static_cast<GMainContext *>(g_steal_pointer(&watch_context));
        cancellable = static_cast<GCancellable *>(g_steal_pointer(&round_cancellable));
        pin = g_steal_pointer(&round_pin);
    }
    g_bus_unwatch_name(id);
    g_cancellable_cancel(cancellable);

    {
        // A host may dlclose() the library once this returns: wait until no
        // notification runs its code in another thread. One in this thread
        // (entry 2 called from within it) carries on after this returns.
        ScopedLock lock(&state_mutex);
        const gint64 deadline = g_get_monotonic_time() + kExitWaitUs;
        while (notification_running_elsewhere_locked() &&
               lock.wait_until(&notification_left, deadline)) {
        }
    }
    unpin_library(pin, context);
    // The proxy, the cancellable and the context are dropped on return.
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
