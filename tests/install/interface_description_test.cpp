// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The interface description installed for integrators is what the sample
// service serves: the service's introspection, read off the bus, describes
// the com.vorn.Storage interface exactly as data/com.vorn.Storage.xml does.
#include <csignal>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "contract/bus_contract.h"
#include "tests/support/bus.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace query_storage::test {
namespace {

// The interface in a canonical form: GDBus's own XML of the parsed data.
std::string canonical(GDBusInterfaceInfo *interface)
{
    // Both sides pass through the same generator, so layout, quoting and XML comments in the
    // source text make no difference, while the order of members still does. The returned string
    // is a copy, made before the GString is freed.
    g_autoptr(GString) xml = g_string_new(nullptr);
    g_dbus_interface_info_generate_xml(interface, 0, xml);
    return xml->str;
}

TEST(InterfaceDescription, IsWhatTheServiceServes)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    ToolProcess service;
    ToolProcess::Setup setup;
    setup.own_process_group = true;
    std::string ready;
    ASSERT_TRUE(service.start_with(target_command(sample_service_path(), {}), setup));
    // The Introspect call below addresses the service by its bus name, so it has to wait for this
    // line.
    ASSERT_TRUE(service.read_line(ready));
    ASSERT_EQ(ready, "ready");

    g_autoptr(GError) error = nullptr;
    // The message bus flag makes GDBus send the Hello that a bus requires before it routes calls
    // to other names.
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(connection, nullptr) << error->message;
    // GDBus turns a reply of any type but "(s)" into an error, so the unpacking below can rely on
    // the type.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, bus_contract::kBusName, bus_contract::kObjectPath,
        "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    const gchar *served_xml = nullptr;
    // "&s" borrows the text from reply, which must outlive served_xml.
    g_variant_get(reply, "(&s)", &served_xml);
    // error can be reused without clearing: each failure leaves the test at its assertion, so it
    // is still null here, as GLib requires.
    g_autoptr(GDBusNodeInfo) served = g_dbus_node_info_new_for_xml(served_xml, &error);
    ASSERT_NE(served, nullptr) << error->message;

    g_autofree gchar *file_xml = nullptr;
    ASSERT_TRUE(g_file_get_contents(QUERY_STORAGE_INTERFACE_XML, &file_xml, nullptr, &error))
        << error->message;
    g_autoptr(GDBusNodeInfo) described = g_dbus_node_info_new_for_xml(file_xml, &error);
    ASSERT_NE(described, nullptr) << error->message;

    // The lookups return pointers owned by served and described, so they are not freed here. Other
    // interfaces in the service's introspection are left out of the comparison.
    GDBusInterfaceInfo *served_interface =
        g_dbus_node_info_lookup_interface(served, bus_contract::kInterfaceName);
    GDBusInterfaceInfo *described_interface =
        g_dbus_node_info_lookup_interface(described, bus_contract::kInterfaceName);
    ASSERT_NE(served_interface, nullptr) << served_xml;
    ASSERT_NE(described_interface, nullptr) << file_xml;
    EXPECT_EQ(canonical(served_interface), canonical(described_interface));

    // The file describes what the plug-in calls, with the reply it decodes.
    GDBusMethodInfo *method =
        g_dbus_interface_info_lookup_method(described_interface, bus_contract::kMethodName);
    ASSERT_NE(method, nullptr);
    EXPECT_TRUE(method->in_args == nullptr || method->in_args[0] == nullptr) << "takes arguments";
    // The array ends with a null, so entry 0 must be known to exist before entry 1 is read;
    // together the checks demand exactly one result.
    ASSERT_NE(method->out_args, nullptr);
    ASSERT_NE(method->out_args[0], nullptr);
    EXPECT_STREQ(method->out_args[0]->signature, bus_contract::kListType);
    EXPECT_EQ(method->out_args[1], nullptr);

    ASSERT_TRUE(service.signal_group(SIGTERM));
    ToolRun run = service.finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
}

} // namespace
} // namespace query_storage::test
