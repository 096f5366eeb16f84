// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tools/storage-service/storage_server.h"

#include <atomic>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "contract/bus_contract.h"
#include "tools/storage-service/storage_interface_xml.h"

namespace query_storage::service {

namespace {

using bus_contract::kBusName;
using bus_contract::kObjectPath;

// The error "reply error" mode answers with, in the service's own namespace.
const std::string kErrorName = std::string(bus_contract::kInterfaceName) + ".Error.Failed";
constexpr const char kErrorMessage[] = "storage list unavailable";

// RequestName flag and replies, as the bus daemon defines them.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

constexpr const char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// Calls the bus daemon itself and waits for its answer.
GVariant *call_bus(GDBusConnection *connection, const char *method, GVariant *args,
                   const char *reply_type, GError **error)
{
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus",
                                       "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, G_VARIANT_TYPE(reply_type),
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}

GVariant *no_properties()
{
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

// GetAll calls on their way from the connection filter, in GDBus's worker
// thread, to the main loop. Process-wide rather than the server's, because
// a filter may still run for a moment after its removal.
std::mutex get_all_mutex;
std::vector<GDBusMessage *> get_all_taken; // owned; guarded by get_all_mutex
std::atomic<guint> get_all_delay_ms{0};
// 32 bits: MIPS32 has no 64-bit atomics without libatomic.
std::atomic<guint> get_all_received{0};
// The server that holds them back; used in the main thread only.
StorageServer *get_all_server = nullptr;

} // namespace

std::unique_ptr<StorageServer> StorageServer::create(GDBusConnection *connection,
                                                     GError **error)
{
    glib_ptr::NodeInfo introspection(g_dbus_node_info_new_for_xml(kStorageInterfaceXml, error));
    if (!introspection)
        return nullptr;
    GDBusInterfaceInfo *interface =
        g_dbus_node_info_lookup_interface(introspection.get(), bus_contract::kInterfaceName);
    if (!interface) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                    "the interface description lacks %s", bus_contract::kInterfaceName);
        return nullptr;
    }
    std::unique_ptr<StorageServer> server(
        new StorageServer(connection, std::move(introspection)));

    static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
    server->registration_ = g_dbus_connection_register_object(
        connection, kObjectPath, interface, &vtable,
        server.get(), nullptr, error);
    if (server->registration_ == 0)
        return nullptr;
    server->set_list({});
    // GDBus answers Properties.GetAll by itself, so a delayed answer needs
    // the call taken off the connection before GDBus sees it.
    get_all_server = server.get();
    server->get_all_filter_ =
        g_dbus_connection_add_filter(connection, filter_get_all, nullptr, nullptr);
    return server;
}

StorageServer::StorageServer(GDBusConnection *connection, glib_ptr::NodeInfo introspection)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      introspection_(std::move(introspection))
{
}

StorageServer::~StorageServer()
{
    // Pending timers point at this object: they go before it does.
    delayed_.clear();
    unanswered_.clear();
    get_all_server = nullptr;
    if (get_all_filter_)
        g_dbus_connection_remove_filter(connection_.get(), get_all_filter_);
    held_get_alls_.clear();
    {
        std::lock_guard<std::mutex> lock(get_all_mutex);
        for (GDBusMessage *request : get_all_taken)
            g_object_unref(request);
        get_all_taken.clear();
    }
    if (registration_)
        g_dbus_connection_unregister_object(connection_.get(), registration_);
}

void StorageServer::set_list(const storage_list::List &list)
{
    g_autoptr(GVariantBuilder) builder =
        g_variant_builder_new(G_VARIANT_TYPE(bus_contract::kListType));
    for (const storage_list::Storage &s : list) {
        const auto &f = s.flags;
        g_variant_builder_add(builder, bus_contract::kElementType, s.strings[0].c_str(),
                              s.strings[1].c_str(), s.strings[2].c_str(),
                              s.strings[3].c_str(), f[0], f[1], f[2], f[3], f[4], f[5],
                              f[6], f[7]);
    }
    GVariant *array = g_variant_builder_end(builder);
    reply_.reset(g_variant_ref_sink(g_variant_new_tuple(&array, 1)));
    list_size_ = list.size();
}

bool StorageServer::own(std::string *why)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) result = call_bus(connection_.get(), "RequestName",
                                          g_variant_new("(su)", kBusName, kDoNotQueue), "(u)",
                                          &error);
    if (!result) {
        *why = std::string("RequestName failed: ") + error->message;
        return false;
    }
    guint32 code = 0;
    g_variant_get(result, "(u)", &code);
    if (code == kPrimaryOwner || code == kAlreadyOwner)
        return true;
    *why = std::string(kBusName) + " is owned by another connection (RequestName answered " +
           std::to_string(code) + ")";
    return false;
}

bool StorageServer::release(std::string *why)
{
    // Whatever the answer (released, not owned, no such name), the name is
    // not ours afterwards, which is all the caller asks for.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) result =
        call_bus(connection_.get(), "ReleaseName", g_variant_new("(s)", kBusName), "(u)", &error);
    if (!result) {
        *why = std::string("ReleaseName failed: ") + error->message;
        return false;
    }
    return true;
}

void StorageServer::set_get_all_delay(guint delay_ms)
{
    get_all_delay_ms.store(delay_ms);
}

guint64 StorageServer::get_all_calls()
{
    return get_all_received.load();
}

bool StorageServer::emit_properties_changed(std::string *why)
{
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_emit_signal(
            connection_.get(), nullptr, kObjectPath, kPropertiesInterface, "PropertiesChanged",
            g_variant_new("(s@a{sv}@as)", bus_contract::kInterfaceName, no_properties(),
                          g_variant_new_strv(nullptr, 0)),
            &error)) {
        *why = std::string("PropertiesChanged: ") + error->message;
        return false;
    }
    // The bus handles one connection's messages in order: once it has
    // answered this, it has routed the signal.
    g_autoptr(GVariant) id = call_bus(connection_.get(), "GetId", nullptr, "(s)", &error);
    if (!id) {
        *why = std::string("GetId failed: ") + error->message;
        return false;
    }
    return true;
}

GDBusMessage *StorageServer::filter_get_all(GDBusConnection *, GDBusMessage *message,
                                            gboolean incoming, gpointer)
{
    if (!incoming ||
        g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_path(message), kObjectPath) != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), kPropertiesInterface) != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "GetAll") != 0)
        return message;
    get_all_received.fetch_add(1);
    if (get_all_delay_ms.load() == 0)
        return message;
    {
        // The filter owns the message: kept, and dropped from the connection.
        std::lock_guard<std::mutex> lock(get_all_mutex);
        get_all_taken.push_back(message);
    }
    g_idle_add(take_held_get_alls, nullptr);
    return nullptr;
}

gboolean StorageServer::take_held_get_alls(gpointer)
{
    std::vector<GDBusMessage *> taken;
    {
        std::lock_guard<std::mutex> lock(get_all_mutex);
        taken.swap(get_all_taken);
    }
    for (GDBusMessage *message : taken) {
        glib_ptr::Object<GDBusMessage> request(message);
        StorageServer *server = get_all_server;
        if (!server)
            continue;
        const guint delay_ms = get_all_delay_ms.load();
        if (delay_ms == 0) {
            server->answer_get_all(request.get());
            continue;
        }
        HeldGetAll &held = server->held_get_alls_.emplace_back();
        held.self = std::prev(server->held_get_alls_.end());
        held.server = server;
        held.request = std::move(request);
        held.timer.reset(g_timeout_source_new(delay_ms));
        g_source_set_callback(held.timer.get(), on_get_all_delay_done, &held, nullptr);
        g_source_attach(held.timer.get(), nullptr);
    }
    return G_SOURCE_REMOVE;
}

gboolean StorageServer::on_get_all_delay_done(gpointer data)
{
    auto *held = static_cast<HeldGetAll *>(data);
    StorageServer *server = held->server;
    server->answer_get_all(held->request.get());
    // Destroying the source from its own dispatch is allowed.
    server->held_get_alls_.erase(held->self);
    return G_SOURCE_REMOVE;
}

void StorageServer::answer_get_all(GDBusMessage *request)
{
    if (g_dbus_message_get_flags(request) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)
        return;
    g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(request);
    g_dbus_message_set_body(reply, g_variant_new("(@a{sv})", no_properties()));
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_send_message(connection_.get(), reply,
                                        G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
        g_printerr("storage-service: cannot send reply: %s\n", error->message);
}

void StorageServer::on_method_call(GDBusConnection *, const gchar *, const gchar *,
                                   const gchar *, const gchar *, GVariant *,
                                   GDBusMethodInvocation *invocation, gpointer self)
{
    // GDBus checks calls against the introspection data: this can only be
    // GetAllStoragesInfo.
    static_cast<StorageServer *>(self)->receive(invocation);
}

void StorageServer::receive(GDBusMethodInvocation *invocation)
{
    glib_ptr::Object<GDBusMethodInvocation> owned(invocation);
    ++calls_;
    ReplyMode mode = mode_;
    if (normal_first_ > 0) {
        --normal_first_;
        mode = ReplyMode::Normal;
    }
    if (delay_ms_ == 0) {
        answer(std::move(owned), mode, reply_.get());
        return;
    }

    Delayed &delayed = delayed_.emplace_back();
    delayed.self = std::prev(delayed_.end());
    delayed.server = this;
    delayed.invocation = std::move(owned);
    delayed.mode = mode;
    delayed.list.reset(g_variant_ref(reply_.get()));
    delayed.timer.reset(g_timeout_source_new(delay_ms_));
    g_source_set_callback(delayed.timer.get(), on_delay_done, &delayed, nullptr);
    g_source_attach(delayed.timer.get(), nullptr);
}

gboolean StorageServer::on_delay_done(gpointer data)
{
    auto *delayed = static_cast<Delayed *>(data);
    StorageServer *server = delayed->server;
    server->answer(std::move(delayed->invocation), delayed->mode, delayed->list.get());
    // Destroying the source from its own dispatch is allowed.
    server->delayed_.erase(delayed->self);
    return G_SOURCE_REMOVE;
}

void StorageServer::answer(glib_ptr::Object<GDBusMethodInvocation> invocation,
                           ReplyMode mode, GVariant *list)
{
    switch (mode) {
    case ReplyMode::Normal:
        // list is not floating, so the reply takes a reference of its own.
        g_dbus_method_invocation_return_value(invocation.release(), list);
        return;
    case ReplyMode::Error:
        g_dbus_method_invocation_return_dbus_error(invocation.release(), kErrorName.c_str(),
                                                   kErrorMessage);
        return;
    case ReplyMode::None:
        unanswered_.push_back(std::move(invocation));
        return;
    case ReplyMode::WrongType:
        break;
    }

    // GDBus refuses to return a value that contradicts the introspection
    // data, so the wrong reply is built and sent by hand.
    GDBusMessage *request = g_dbus_method_invocation_get_message(invocation.get());
    if (g_dbus_message_get_flags(request) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)
        return;
    g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(request);
    g_dbus_message_set_body(reply, g_variant_new("(s)", "not a list"));
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_send_message(connection_.get(), reply,
                                        G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
        g_printerr("storage-service: cannot send reply: %s\n", error->message);
}

} // namespace query_storage::service
