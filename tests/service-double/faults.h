// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The knobs the tests turn on the storage server: how and when
// GetAllStoragesInfo is answered, how late Properties.GetAll (the call a
// client's proxy set-up waits for) is, the calls counted, the name given up
// and a PropertiesChanged signal. The control channel turns them.
#ifndef QUERY_STORAGE_TESTS_SERVICE_FAULTS_H
#define QUERY_STORAGE_TESTS_SERVICE_FAULTS_H

#include <cstddef>
#include <memory>
#include <string>

#include <gio/gio.h>

#include "support/glib_ptr.h"
#include "tests/service-double/deferred_replies.h"
#include "tools/storage-service/storage_server.h"

namespace query_storage::service_double {

class Faults {
public:
    enum class ReplyMode {
        Normal,    // the list
        Error,     // com.vorn.Storage.Error.Failed
        WrongType, // a body of "(s)" instead of the list
        None,      // no reply at all; the caller times out
    };

    // Takes over server's calls, and answers Properties.GetAll on the
    // storage object in GDBus's stead, until destroyed; nullptr and *error
    // when the object cannot be had.
    static std::unique_ptr<Faults> create(service::StorageServer &server,
                                          GDBusConnection *connection, GError **error);
    ~Faults();
    Faults(const Faults &) = delete;
    Faults &operator=(const Faults &) = delete;

    // The next normal_first calls are still answered with the list; mode
    // applies from then on. Mode and list are those a call came with.
    void set_reply_mode(ReplyMode mode, guint64 normal_first = 0)
    {
        mode_ = mode;
        normal_first_ = normal_first;
    }
    // Replies to calls received from now on: the next `after` at once, the
    // later ones delay_ms late.
    void set_delay(guint delay_ms, guint64 after = 0)
    {
        storages_.delay_ms = delay_ms;
        storages_.prompt = after;
    }
    // Replies to calls received from now on are held until send_held(),
    // which sends those and ends the hold.
    void hold_replies() { storages_.held = true; }
    std::size_t send_held();
    // GetAllStoragesInfo calls received so far.
    guint64 calls() const { return calls_; }

    // Properties.GetAll calls received from now on are answered delay_ms
    // late (with no properties, as GDBus answers them); 0: at once.
    void set_get_all_delay(guint delay_ms) { get_all_.delay_ms = delay_ms; }
    // Properties.GetAll calls received on the object so far.
    guint64 get_all_calls() const { return get_all_calls_; }

    // Synchronous ReleaseName of com.vorn.Storage: the bus has acted when
    // it returns.
    bool release_name(std::string *why);
    // Emits PropertiesChanged for the interface (no property changed) and
    // returns once the bus has routed it, so that a client's round trip to
    // the bus started afterwards sees the signal first.
    bool emit_properties_changed(std::string *why);
    // The same with a body that is not "(sa{sv}as)".
    bool emit_malformed_properties_changed(std::string *why);

private:
    // Emits PropertiesChanged with `body` (floating, consumed), then as
    // emit_properties_changed().
    bool emit_properties_changed_body(GVariant *body, std::string *why);
    Faults(service::StorageServer &server, GDBusConnection *connection,
           glib_ptr::NodeInfo properties);

    void on_call(glib_ptr::Object<GDBusMethodInvocation> call, GVariant *list_reply);
    static void on_properties_call(GDBusConnection *, const gchar *sender, const gchar *path,
                                   const gchar *interface, const gchar *method,
                                   GVariant *params, GDBusMethodInvocation *invocation,
                                   gpointer self);

    service::StorageServer &server_;
    glib_ptr::Object<GDBusConnection> connection_;
    glib_ptr::NodeInfo properties_;
    guint properties_registration_ = 0;
    ReplyMode mode_ = ReplyMode::Normal;
    guint64 normal_first_ = 0;
    guint64 calls_ = 0;
    guint64 get_all_calls_ = 0;
    ReplyTiming storages_;
    ReplyTiming get_all_;
    DeferredReplies replies_;
};

} // namespace query_storage::service_double

#endif
