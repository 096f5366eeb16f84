// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The double's one way of answering late. A reply is built when its call
// comes, so that it says what the service would have said then, and goes
// out at once or some milliseconds later.
// GetAllStoragesInfo and Properties.GetAll are answered late alike.
#ifndef QUERY_STORAGE_TESTS_SERVICE_DEFERRED_REPLIES_H
#define QUERY_STORAGE_TESTS_SERVICE_DEFERRED_REPLIES_H

#include <list>

#include <gio/gio.h>

#include "support/glib_ptr.h"

namespace query_storage::service_double {

// When the replies to one kind of call go out.
struct ReplyTiming {
    // delay_ms after the call came (0: at once).
    guint delay_ms = 0;
};

class DeferredReplies {
public:
    explicit DeferredReplies(GDBusConnection *connection);
    // Replies not yet sent are dropped: their callers see the service go.
    ~DeferredReplies() = default;
    DeferredReplies(const DeferredReplies &) = delete;
    DeferredReplies &operator=(const DeferredReplies &) = delete;

    // Sends reply as timing says.
    void submit(glib_ptr::Object<GDBusMessage> reply, ReplyTiming &timing);

private:
    struct Pending {
        DeferredReplies *owner;
        glib_ptr::Object<GDBusMessage> reply;
        glib_ptr::Source timer;
        std::list<Pending>::iterator self;
    };

    static gboolean on_due(gpointer pending);
    void send(GDBusMessage *reply);

    glib_ptr::Object<GDBusConnection> connection_;
    std::list<Pending> pending_;
};

} // namespace query_storage::service_double

#endif
