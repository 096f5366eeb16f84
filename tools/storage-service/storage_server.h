// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The bus side of the sample storage service: the /com/vorn/Storage object,
// ownership of the well-known name, and the knobs tests turn (reply delay,
// reply mode, call count, the delay of Properties.GetAll, a signal).
#ifndef QUERY_STORAGE_TOOLS_STORAGE_SERVER_H
#define QUERY_STORAGE_TOOLS_STORAGE_SERVER_H

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "support/glib_ptr.h"
#include "tools/storage-service/storage_list.h"

namespace query_storage::service {

class StorageServer {
public:
    enum class ReplyMode {
        Normal,     // the list
        Error,      // com.vorn.Storage.Error.Failed
        WrongType,  // a body of "(s)" instead of the list
        None,       // no reply at all; the caller times out
    };

    // Registers the object on connection (serving an empty list); nullptr
    // and *error on failure.
    static std::unique_ptr<StorageServer> create(GDBusConnection *connection, GError **error);
    ~StorageServer();
    StorageServer(const StorageServer &) = delete;
    StorageServer &operator=(const StorageServer &) = delete;

    // Builds the reply once, so that serving a large list costs no more per
    // call than sending it.
    void set_list(const storage_list::List &list);
    std::size_t list_size() const { return list_size_; }

    // Replies go out delay_ms after receipt; 0 answers at once.
    void set_delay(guint delay_ms) { delay_ms_ = delay_ms; }
    // The next normal_first calls are still answered with the list; mode
    // applies from then on.
    void set_reply_mode(ReplyMode mode, guint64 normal_first = 0)
    {
        mode_ = mode;
        normal_first_ = normal_first;
    }
    guint64 calls() const { return calls_; }

    // Synchronous RequestName / ReleaseName of com.vorn.Storage, so that the
    // caller knows the bus has acted when they return. own() succeeds only
    // when the service is (or already was) the primary owner.
    bool own(std::string *why);
    bool release(std::string *why);

    // org.freedesktop.DBus.Properties.GetAll on the object, the call a
    // client's proxy set-up waits for, is answered delay_ms after receipt
    // (with no properties, as GDBus answers it); 0 lets GDBus answer at
    // once. Applies to calls received from now on.
    void set_get_all_delay(guint delay_ms);
    // Properties.GetAll calls received on the object so far.
    static guint64 get_all_calls();
    // Emits PropertiesChanged for the interface (no property changed) and
    // returns once the bus has routed it, so that a client's round trip to
    // the bus started afterwards sees the signal first.
    bool emit_properties_changed(std::string *why);

private:
    // A reply waiting for its delay; mode and list are those at receipt.
    struct Delayed {
        StorageServer *server;
        glib_ptr::Object<GDBusMethodInvocation> invocation;
        ReplyMode mode;
        glib_ptr::Variant list;
        glib_ptr::Source timer;
        std::list<Delayed>::iterator self;
    };

    StorageServer(GDBusConnection *connection, glib_ptr::NodeInfo introspection);

    static void on_method_call(GDBusConnection *, const gchar *sender, const gchar *path,
                               const gchar *interface, const gchar *method, GVariant *params,
                               GDBusMethodInvocation *invocation, gpointer self);
    static gboolean on_delay_done(gpointer delayed);
    // GetAll calls held back: taken off the connection by a filter (in
    // GDBus's worker thread), handed to the main loop, answered late.
    struct HeldGetAll {
        StorageServer *server;
        glib_ptr::Object<GDBusMessage> request;
        glib_ptr::Source timer;
        std::list<HeldGetAll>::iterator self;
    };
    static GDBusMessage *filter_get_all(GDBusConnection *, GDBusMessage *message,
                                        gboolean incoming, gpointer);
    static gboolean take_held_get_alls(gpointer);
    static gboolean on_get_all_delay_done(gpointer held);
    void answer_get_all(GDBusMessage *request);
    void receive(GDBusMethodInvocation *invocation);
    void answer(glib_ptr::Object<GDBusMethodInvocation> invocation, ReplyMode mode,
                GVariant *list);

    glib_ptr::Object<GDBusConnection> connection_;
    glib_ptr::NodeInfo introspection_;
    guint registration_ = 0;
    glib_ptr::Variant reply_;
    std::size_t list_size_ = 0;
    guint delay_ms_ = 0;
    ReplyMode mode_ = ReplyMode::Normal;
    guint64 normal_first_ = 0;
    guint64 calls_ = 0;
    std::list<Delayed> delayed_;
    guint get_all_filter_ = 0;
    std::list<HeldGetAll> held_get_alls_;
    // Calls deliberately left unanswered, held until exit.
    std::vector<glib_ptr::Object<GDBusMethodInvocation>> unanswered_;
};

} // namespace query_storage::service

#endif
