#include "storage_server.h"

#include <iterator>
#include <utility>

#include "bus_contract.h"
#include "storage_interface_xml.h"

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

// Calls the bus daemon itself and waits for its answer.
GVariant *call_bus(GDBusConnection *connection, const char *method, GVariant *args,
                   GError **error)
{
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus",
                                       "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, G_VARIANT_TYPE("(u)"),
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}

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
                                          g_variant_new("(su)", kBusName, kDoNotQueue), &error);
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
        call_bus(connection_.get(), "ReleaseName", g_variant_new("(s)", kBusName), &error);
    if (!result) {
        *why = std::string("ReleaseName failed: ") + error->message;
        return false;
    }
    return true;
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
