// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The setting the plug-in's tests, the benchmarks and the soak run in: a
// private bus standing in for the system bus, GIO's shared connection to
// it held by this process, the plug-in loaded as the host loads it
// (plugin_host.h), and the storage service, which each user starts as it
// needs.
#ifndef QUERY_STORAGE_TEST_SETTING_H
#define QUERY_STORAGE_TEST_SETTING_H

#include <memory>
#include <string>

#include <gio/gio.h>

#include "query_storage.h"
#include "support/glib_ptr.h"
#include "support/plugin_loader.h"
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
    // plug-in (paths.h's plugin_path()); false with the reason in *why.
    bool start(std::string *why);
    // Entry 1; stop() calls entry 2 once it has been called.
    int init();
    // Entry 2 now, so that stop() does not call it again.
    void exit();
    // Tears down in order: entry 2, the notifications still pending, the
    // service, the bus, the connection. The plug-in stays loaded.
    void stop();

    GDBusConnection *system_bus() const { return system_bus_.get(); }
    // The loaded plug-in's entry table, which the tests call as the host does.
    const query_plugin_api &api() const { return plugin->api(); }

    PrivateBus bus;
    ServiceProcess service;
    // Loaded by start(); reset() is the host's dlclose().
    std::unique_ptr<plugin_loader::Plugin> plugin;
    bool initialised = false;

private:
    glib_ptr::Object<GDBusConnection> system_bus_;
};

} // namespace query_storage::test

#endif
