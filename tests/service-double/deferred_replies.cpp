// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/service-double/deferred_replies.h"

#include <iterator>
#include <utility>

namespace query_storage::service_double {

// Sends D-Bus replies on one connection at once, after a timer, or when the held ones are
// released. submit chooses the route and stores what must wait; on_due and send_held send an entry
// and then erase it. The entries live in a std::list because timers keep raw pointers to them,
// which stay valid while others are added or removed.
DeferredReplies::DeferredReplies(GDBusConnection *connection)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection)))
{
}

void DeferredReplies::submit(glib_ptr::Object<GDBusMessage> reply, ReplyTiming &timing)
{
    guint delay_ms = timing.delay_ms;
    // With prompt 2 and delay_ms 50, two replies go out at once and the third waits 50 ms. A held
    // reply uses up no prompt one.
    if (!timing.held && timing.prompt > 0) {
        --timing.prompt;
        delay_ms = 0;
    }
    if (!timing.held && delay_ms == 0) {
        send(reply.get());
        return;
    }
    Pending &pending = pending_.emplace_back();
    pending.self = std::prev(pending_.end());
    pending.owner = this;
    pending.reply = std::move(reply);
    // Leaving timer empty is what marks the entry as held for send_held.
    if (timing.held)
        return;
    pending.timer.reset(g_timeout_source_new(delay_ms));
    g_source_set_callback(pending.timer.get(), on_due, &pending, nullptr);
    g_source_attach(pending.timer.get(), nullptr);
}

std::size_t DeferredReplies::send_held()
{
    std::size_t sent = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // A timed reply is not part of the hold; its own timer will send it.
        if (it->timer) {
            ++it;
            continue;
        }
        send(it->reply.get());
        it = pending_.erase(it);
        ++sent;
    }
    return sent;
}

gboolean DeferredReplies::on_due(gpointer data)
{
    auto *pending = static_cast<Pending *>(data);
    // Copied out first, because erasing the entry destroys the object pending points to.
    DeferredReplies *owner = pending->owner;
    owner->send(pending->reply.get());
    // Destroying the source from its own dispatch is allowed.
    owner->pending_.erase(pending->self);
    return G_SOURCE_REMOVE;
}

void DeferredReplies::send(GDBusMessage *reply)
{
    g_autoptr(GError) error = nullptr;
    // A reply due after the bus went has nobody to go to; GDBus drops its
    // own replies then, too.
    if (!g_dbus_connection_send_message(connection_.get(), reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                        nullptr, &error) &&
        !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
        g_printerr("%s: cannot send reply: %s\n", g_get_prgname(), error->message);
}

} // namespace query_storage::service_double
