// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/service-double/faults.h"

#include <utility>

#include "contract/bus_contract.h"

namespace query_storage::service_double {

namespace {

using bus_contract::kObjectPath;

// The error the Error mode answers with, in the service's own namespace.
const std::string kErrorName = std::string(bus_contract::kInterfaceName) + ".Error.Failed";
constexpr const char kErrorMessage[] = "storage list unavailable";

constexpr const char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
// Of the standard interface, the one method a client's proxy set-up calls;
// GDBus refuses Get and Set then, which no client of the service makes.
constexpr const char kPropertiesXml[] =
    "<node>"
    "  <interface name='org.freedesktop.DBus.Properties'>"
    "    <method name='GetAll'>"
    "      <arg type='s' name='interface_name' direction='in'/>"
    "      <arg type='a{sv}' name='properties' direction='out'/>"
    "    </method>"
    "  </interface>"
    "</node>";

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

bool expects_reply(GDBusMessage *request)
{
    return !(g_dbus_message_get_flags(request) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
}

// The answer to a GetAllStoragesInfo call in a mode other than None. Built
// as a message rather than through the invocation, because GDBus refuses
// to return a value that contradicts the introspection data.
glib_ptr::Object<GDBusMessage> storages_reply(GDBusMessage *request, Faults::ReplyMode mode,
                                              GVariant *list_reply)
{
    if (mode == Faults::ReplyMode::Error)
        return glib_ptr::Object<GDBusMessage>(
            g_dbus_message_new_method_error_literal(request, kErrorName.c_str(), kErrorMessage));
    glib_ptr::Object<GDBusMessage> reply(g_dbus_message_new_method_reply(request));
    g_dbus_message_set_body(reply.get(), mode == Faults::ReplyMode::WrongType
                                             ? g_variant_new("(s)", "not a list")
                                             : list_reply);
    return reply;
}

} // namespace

std::unique_ptr<Faults> Faults::create(service::StorageServer &server,
                                       GDBusConnection *connection, GError **error)
{
    glib_ptr::NodeInfo properties(g_dbus_node_info_new_for_xml(kPropertiesXml, error));
    if (!properties)
        return nullptr;
    std::unique_ptr<Faults> faults(new Faults(server, connection, std::move(properties)));
    // An interface registered under this name takes the object's Properties
    // calls over from GDBus, which would answer GetAll at once by itself.
    static const GDBusInterfaceVTable vtable = {on_properties_call, nullptr, nullptr, {}};
    faults->properties_registration_ = g_dbus_connection_register_object(
        connection, kObjectPath, faults->properties_->interfaces[0], &vtable, faults.get(),
        nullptr, error);
    if (faults->properties_registration_ == 0)
        return nullptr;
    server.set_call_handler(
        [raw = faults.get()](glib_ptr::Object<GDBusMethodInvocation> call, GVariant *list_reply) {
            raw->on_call(std::move(call), list_reply);
        });
    return faults;
}

Faults::Faults(service::StorageServer &server, GDBusConnection *connection,
               glib_ptr::NodeInfo properties)
    : server_(server), connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      properties_(std::move(properties)), replies_(connection)
{
}

Faults::~Faults()
{
    server_.set_call_handler(nullptr);
    if (properties_registration_)
        g_dbus_connection_unregister_object(connection_.get(), properties_registration_);
}

void Faults::on_call(glib_ptr::Object<GDBusMethodInvocation> call, GVariant *list_reply)
{
    ++calls_;
    ReplyMode mode = mode_;
    if (normal_first_ > 0) {
        --normal_first_;
        mode = ReplyMode::Normal;
    }
    GDBusMessage *request = g_dbus_method_invocation_get_message(call.get());
    // Dropping the invocation unanswered leaves the caller waiting.
    if (mode == ReplyMode::None || !expects_reply(request))
        return;
    replies_.submit(storages_reply(request, mode, list_reply), storages_);
}

std::size_t Faults::send_held()
{
    storages_.held = false;
    return replies_.send_held();
}

void Faults::on_properties_call(GDBusConnection *, const gchar *, const gchar *,
                                const gchar *, const gchar *, GVariant *params,
                                GDBusMethodInvocation *invocation, gpointer self)
{
    // GDBus checks calls against kPropertiesXml: this can only be GetAll.
    auto *faults = static_cast<Faults *>(self);
    glib_ptr::Object<GDBusMethodInvocation> call(invocation);
    ++faults->get_all_calls_;
    const gchar *interface = nullptr;
    g_variant_get(params, "(&s)", &interface);
    if (g_strcmp0(interface, bus_contract::kInterfaceName) != 0) {
        // As GDBus answers it.
        g_dbus_method_invocation_return_error(call.release(), G_DBUS_ERROR,
                                              G_DBUS_ERROR_INVALID_ARGS,
                                              "No such interface \u201c%s\u201d", interface);
        return;
    }
    GDBusMessage *request = g_dbus_method_invocation_get_message(call.get());
    if (!expects_reply(request))
        return;
    glib_ptr::Object<GDBusMessage> reply(g_dbus_message_new_method_reply(request));
    g_dbus_message_set_body(reply.get(), g_variant_new("(@a{sv})", no_properties()));
    faults->replies_.submit(std::move(reply), faults->get_all_);
}

bool Faults::release_name(std::string *why)
{
    // Whatever the answer (released, not owned, no such name), the name is
    // not ours afterwards, which is all the caller asks for.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) result =
        call_bus(connection_.get(), "ReleaseName",
                 g_variant_new("(s)", bus_contract::kBusName), "(u)", &error);
    if (!result) {
        *why = std::string("ReleaseName failed: ") + error->message;
        return false;
    }
    return true;
}

bool Faults::emit_properties_changed(std::string *why)
{
    return emit_properties_changed_body(
        g_variant_new("(s@a{sv}@as)", bus_contract::kInterfaceName, no_properties(),
                      g_variant_new_strv(nullptr, 0)),
        why);
}

bool Faults::emit_malformed_properties_changed(std::string *why)
{
    return emit_properties_changed_body(g_variant_new("(s)", bus_contract::kInterfaceName),
                                        why);
}

bool Faults::emit_properties_changed_body(GVariant *body, std::string *why)
{
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_emit_signal(connection_.get(), nullptr, kObjectPath,
                                       kPropertiesInterface, "PropertiesChanged", body, &error)) {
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

} // namespace query_storage::service_double
