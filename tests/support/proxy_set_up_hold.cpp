// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/proxy_set_up_hold.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <dlfcn.h>
#include <gio/gio.h>

#include "tests/support/host.h"
#include "tests/support/interposers.h"

namespace query_storage::test::set_up_hold {

namespace {

// Stops one proxy construction at its entry until a test lets it go on. The test thread calls
// arm(), waits for the entry, releases or cancels, then waits for the return; the constructing
// thread passes through hold() before GIO's function and returned() after it. Both sides share one
// mutex-guarded state, and waits compare states by order, so the enumerators must stay in the
// order they are reached.
enum class State { Idle, Armed, Entered, Released, Returned };

std::mutex mutex;
std::condition_variable changed;
State state = State::Idle;
bool ignore = false;
bool cancelled = false;
// Counts held and unheld set-ups alike; arm() does not reset it, so a test has to compare against
// an earlier value.
int started = 0;

void on_cancelled(GCancellable *, gpointer)
{
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    changed.notify_all();
}

bool wait_for(State at_least)
{
    std::unique_lock<std::mutex> lock(mutex);
    // At or past the state is enough: a set-up already Returned also satisfies a wait for Entered.
    return changed.wait_for(lock, std::chrono::milliseconds(kWaitTimeoutMs),
                            [at_least] { return state >= at_least; });
}

} // namespace

enum class Outcome { Run, RunWithoutCancellable, Cancelled };
Outcome hold(GCancellable *cancellable);
void returned();

void arm(bool ignore_cancellable)
{
    std::lock_guard<std::mutex> lock(mutex);
    state = State::Armed;
    ignore = ignore_cancellable;
    cancelled = false;
}

bool wait_until_entered()
{
    return wait_for(State::Entered);
}

void release()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Never steps back from Returned, which would make a later wait_until_returned() time out.
    if (state < State::Released)
        state = State::Released;
    changed.notify_all();
}

bool wait_until_returned()
{
    return wait_for(State::Returned);
}

int set_ups()
{
    std::lock_guard<std::mutex> lock(mutex);
    return started;
}

// Called in the interposed set-up: holds it if armed, and says how it goes
// on.
Outcome hold(GCancellable *cancellable)
{
    gulong handler = 0;
    bool ignoring;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++started;
        // Entering consumes the arming, so a second set-up passes straight through.
        if (state != State::Armed)
            return Outcome::Run;
        state = State::Entered;
        ignoring = ignore;
        changed.notify_all();
    }
    // Connected without the mutex: GLib calls on_cancelled() at once if the cancellable is already
    // cancelled, and that takes the mutex.
    if (cancellable && !ignoring)
        handler = g_cancellable_connect(cancellable, G_CALLBACK(on_cancelled), nullptr, nullptr);
    bool go_on;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // If neither release nor cancellation comes in time, the set-up goes on as if released.
        changed.wait_for(lock, std::chrono::milliseconds(kWaitTimeoutMs),
                         [] { return state >= State::Released || cancelled; });
        go_on = !cancelled;
    }
    // Also outside the mutex, as disconnecting waits for a running on_cancelled(). The handler is
    // 0 when none was connected.
    if (handler)
        g_cancellable_disconnect(cancellable, handler);
    if (!go_on)
        return Outcome::Cancelled;
    return ignoring ? Outcome::RunWithoutCancellable : Outcome::Run;
}

void returned()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A cancelled set-up comes here still Entered; one that was never held leaves Idle or Armed
    // untouched.
    if (state == State::Entered || state == State::Released) {
        state = State::Returned;
        changed.notify_all();
    }
}

} // namespace query_storage::test::set_up_hold

extern "C" __attribute__((visibility("default"))) GDBusProxy *
g_dbus_proxy_new_for_bus_sync(GBusType bus_type, GDBusProxyFlags flags, GDBusInterfaceInfo *info,
                              const gchar *name, const gchar *object_path,
                              const gchar *interface_name, GCancellable *cancellable,
                              GError **error)
{
    using SetUp = GDBusProxy *(*)(GBusType, GDBusProxyFlags, GDBusInterfaceInfo *,
                                  const gchar *, const gchar *, const gchar *, GCancellable *,
                                  GError **);
    // RTLD_NEXT finds the definition after this one; a plain lookup could find this function again
    // and recurse.
    static const auto real = reinterpret_cast<SetUp>(dlsym(RTLD_NEXT, "g_dbus_proxy_new_for_bus_sync"));
    namespace hold = query_storage::test::set_up_hold;
    if (!query_storage::test::alloc_fault::in_watched_module(__builtin_return_address(0)))
        return real(bus_type, flags, info, name, object_path, interface_name, cancellable, error);
    GDBusProxy *proxy = nullptr;
    const hold::Outcome outcome = hold::hold(cancellable);
    // GIO's function is not called here, so the error it would have set is set by hand and the
    // proxy stays null.
    if (outcome == hold::Outcome::Cancelled)
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
    else
        proxy = real(bus_type, flags, info, name, object_path, interface_name,
                     outcome == hold::Outcome::Run ? cancellable : nullptr, error);
    hold::returned();
    return proxy;
}
