// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/host.h"

#include <sstream>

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


namespace {

constexpr size_t kShown = 64;

std::string shown(const std::string &text)
{
    return "\"" + text.substr(0, kShown) + (text.size() > kShown ? "...\"" : "\"") + " (" +
           std::to_string(text.size()) + " bytes)";
}

} // namespace

std::string records_mismatch(const std::vector<Record> &records,
                             const std::vector<Storage> &list)
{
    std::ostringstream why;
    if (records.size() != list.size()) {
        why << records.size() << " records for " << list.size() << " storages";
        return why.str();
    }
    for (size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        const Storage &s = list[i];
        const uint8_t flag = s.flags[0] ? 1 : 0;
        if (r.index != i + 1 || r.text != s.strings[0] || r.flag != flag) {
            why << "record " << i << ": index " << r.index << ", flag " << int(r.flag)
                << ", text " << (r.text ? shown(*r.text) : std::string("null"))
                << "; expected index " << i + 1 << ", flag " << int(flag) << ", text "
                << shown(s.strings[0]);
            return why.str();
        }
    }
    return std::string();
}

} // namespace query_storage::test
