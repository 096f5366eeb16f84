// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The bus side of a storage service: the /com/vorn/Storage object, whose
// GetAllStoragesInfo answers with the list served, and ownership of the
// well-known name. Every call is answered at once, unless a program hands
// the calls to a handler of its own.
#ifndef QUERY_STORAGE_TOOLS_STORAGE_SERVER_H
#define QUERY_STORAGE_TOOLS_STORAGE_SERVER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gio/gio.h>

#include "support/glib_ptr.h"
#include "tools/storage-service/storage_list.h"

namespace query_storage::service {

class StorageServer {
public:
    // Takes a GetAllStoragesInfo call over, with the reply body the list
    // made when the call came (a "(a(ssssbbbbbbbb))" tuple); it answers the
    // call when and how it likes, or not at all.
    using CallHandler =
        std::function<void(glib_ptr::Object<GDBusMethodInvocation> call, GVariant *list_reply)>;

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

    // Calls received from now on go to handler; an empty one answers them
    // at once again.
    void set_call_handler(CallHandler handler) { handler_ = std::move(handler); }

    // Synchronous RequestName of com.vorn.Storage, so that the caller knows
    // the bus has acted when it returns; waits at most timeout_ms for the
    // bus's answer. Succeeds only when the service is (or already was) the
    // primary owner.
    bool own(int timeout_ms, std::string *why);

private:
    StorageServer(GDBusConnection *connection, glib_ptr::NodeInfo introspection);

    static void on_method_call(GDBusConnection *, const gchar *sender, const gchar *path,
                               const gchar *interface, const gchar *method, GVariant *params,
                               GDBusMethodInvocation *invocation, gpointer self);

    glib_ptr::Object<GDBusConnection> connection_;
    glib_ptr::NodeInfo introspection_;
    guint registration_ = 0;
    glib_ptr::Variant reply_;
    std::size_t list_size_ = 0;
    CallHandler handler_;
};

} // namespace query_storage::service

#endif
