// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The setting the plug-in's tests, the benchmarks and the soak run in: a
// private bus standing in for the system bus, GIO's shared connection to
// it held by this process, the plug-in loaded by the host stand-in, and the
// storage service, which each user starts as it needs.
#ifndef QUERY_STORAGE_TEST_SETTING_H
#define QUERY_STORAGE_TEST_SETTING_H

#include <string>

#include <gio/gio.h>

#include "support/glib_ptr.h"
#include "tests/support/plugin_host.h"
#include "tests/support/private_bus.h"
#include "tests/support/service_process.h"

namespace query_storage::test {

class Setting
{
public:
    Setting() = default;
    Setting(const Setting &) = delete;
    Setting &operator=(const Setting &) = delete;
    ~Setting() { stop(); }

    // Starts the bus, takes the system-bus connection and loads the
    // plug-in; false with the reason in *why.
    bool start(std::string *why);
    // Entry 1; stop() calls entry 2 once it has been called.
    int init();
    // Entry 2 now, so that stop() does not call it again.
    void exit();
    // Tears down in order: entry 2, the notifications still pending, the
    // service, the bus, the connection. The plug-in stays loaded.
    void stop();

    GDBusConnection *system_bus() const { return system_bus_.get(); }

    PrivateBus bus;
    ServiceProcess service;
    PluginHost host;
    bool initialised = false;

private:
    glib_ptr::Object<GDBusConnection> system_bus_;
};

} // namespace query_storage::test

#endif
