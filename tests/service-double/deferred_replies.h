// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The double's one way of answering late. A reply is built when its call
// comes, so that it says what the service would have said then, and goes
// out at once, some milliseconds later, or when the held replies are sent.
// GetAllStoragesInfo and Properties.GetAll are answered late alike.
#ifndef QUERY_STORAGE_TESTS_SERVICE_DEFERRED_REPLIES_H
#define QUERY_STORAGE_TESTS_SERVICE_DEFERRED_REPLIES_H

#include <cstddef>
#include <list>

#include <gio/gio.h>

#include "support/glib_ptr.h"

namespace query_storage::service_double {

// When the replies to one kind of call go out.
struct ReplyTiming {
    // Kept until DeferredReplies::send_held(), whatever else is set.
    bool held = false;
    // The next `prompt` calls are answered at once; every later one
    // delay_ms after it came (0: at once).
    guint64 prompt = 0;
    guint delay_ms = 0;
};

class DeferredReplies {
public:
    explicit DeferredReplies(GDBusConnection *connection);
    // Replies not yet sent are dropped: their callers see the service go.
    ~DeferredReplies() = default;
    DeferredReplies(const DeferredReplies &) = delete;
    DeferredReplies &operator=(const DeferredReplies &) = delete;

    // Sends reply as timing says, counting a prompt one off timing.prompt.
    void submit(glib_ptr::Object<GDBusMessage> reply, ReplyTiming &timing);
    // Sends the held replies, in the order their calls came; how many.
    std::size_t send_held();

private:
    struct Pending {
        DeferredReplies *owner;
        glib_ptr::Object<GDBusMessage> reply;
        glib_ptr::Source timer; // none while held
        std::list<Pending>::iterator self;
    };

    static gboolean on_due(gpointer pending);
    void send(GDBusMessage *reply);

    glib_ptr::Object<GDBusConnection> connection_;
    std::list<Pending> pending_;
};

} // namespace query_storage::service_double

#endif
