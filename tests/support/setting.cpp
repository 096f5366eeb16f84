// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/setting.h"

#include "support/main_context.h"
#include "tests/support/paths.h"

namespace query_storage::test {

bool Setting::start(std::string *why)
{
    if (!bus.start()) {
        *why = "the private bus did not start";
        return false;
    }
    // The plug-in shares GIO's cached system-bus connection. Holding it with
    // exit-on-close off means that stopping the private bus at the end
    // cannot raise SIGTERM in this process.
    g_autoptr(GError) error = nullptr;
    system_bus_.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
    if (!system_bus_) {
        *why = std::string("system bus: ") + error->message;
        return false;
    }
    g_dbus_connection_set_exit_on_close(system_bus_.get(), FALSE);

    plugin = plugin_loader::Plugin::load(plugin_path(), why);
    return plugin != nullptr;
}

int Setting::init()
{
    initialised = true;
    return api().init();
}

void Setting::exit()
{
    api().exit();
    initialised = false;
}

void Setting::stop()
{
    if (initialised && plugin)
        api().exit();
    initialised = false;
    main_context::iterate_pending();
    if (service.running())
        service.exit();
    bus.stop();
    system_bus_.reset();
}

} // namespace query_storage::test
