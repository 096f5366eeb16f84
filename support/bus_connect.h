// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The two programs' connection to the system bus, bounded in time:
// g_bus_get_sync has none, so a bus daemon that accepts the socket but never
// answers (a stopped one, say) would hold a program for ever.
#ifndef QUERY_STORAGE_BUS_CONNECT_H
#define QUERY_STORAGE_BUS_CONNECT_H

#include <string>

#include <gio/gio.h>

namespace query_storage::bus_connect {

// The address GIO connects to for the system bus: DBUS_SYSTEM_BUS_ADDRESS
// if set (and the program is not setuid), else the system socket.
std::string system_bus_address();

// Makes address the system bus of this process, for GIO and all that asks
// it (the plug-in too): sets DBUS_SYSTEM_BUS_ADDRESS. Before any thread
// starts and before anything connects.
void use_system_bus_address(const std::string &address);

// GIO's shared connection to the system bus (a new reference), asked for
// asynchronously while the thread-default main context is iterated, and
// given up after timeout_ms. On failure nullptr and, in *why, "cannot
// connect to the system bus at ADDRESS: " and the reason. Once per
// process: a request given up on may still complete later.
GDBusConnection *connect_system_bus(int timeout_ms, std::string *why);

} // namespace query_storage::bus_connect

#endif
