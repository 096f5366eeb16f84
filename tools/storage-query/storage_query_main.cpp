// storage-query: loads the storage plug-in as the host does, asks it what
// the host would, and prints the answers. See docs/storage-query.md.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "bus_contract.h"
#include "main_context.h"
#include "plugin_loader.h"
#include "query_storage.h"
#include "storage_query_log.h"
#include "storage_query_options.h"
#include "storage_query_output.h"

namespace storage_query {

namespace {

using plugin_loader::Plugin;

void report(const std::string &message)
{
    std::fprintf(stderr, "storage-query: %s\n", message.c_str());
}

// Adds each of lines unless it repeats the one before (every failed fetch
// logs the same reason).
void add_distinct(std::vector<std::string> *errors, const std::vector<std::string> &lines)
{
    std::string previous;
    for (const std::string &line : lines) {
        if (line != previous)
            errors->push_back("plug-in: " + line);
        previous = line;
    }
}

// Entries 3, 4 and 6 for storage media, in that order.
Answers ask(const Plugin &plugin, int32_t timeout_ms)
{
    Answers answers;
    answers.mask = plugin.api().get_types_sync(timeout_ms);
    answers.count = plugin.api().get_nr_of_sync(VOQ_STORAGE_MEDIA, timeout_ms);
    plugin_loader::Values values = plugin.values(VOQ_STORAGE_MEDIA, timeout_ms);
    answers.values_result = values.result;
    answers.records = std::move(values.records);
    return answers;
}

Round ask_round(const Plugin &plugin, const Options &options, int number)
{
    Round round;
    round.number = number;
    round.of = options.repeat;
    round.present = plugin_log::presence() == plugin_log::Presence::present;
    round.answers = ask(plugin, options.timeout_ms);
    // Lines logged since the previous round count too: a failed proxy set-up
    // is logged when the service appears, not when it is asked.
    std::vector<std::string> logged = plugin_log::take_errors();

    if (!round.present) {
        round.errors.push_back(std::string(bus_contract::kBusName) + " is not on the system bus");
        return round;
    }
    std::string failed;
    auto add_failed = [&failed](const char *what) {
        failed += (failed.empty() ? "" : ", ") + std::string(what);
    };
    if (round.answers.mask & VOQ_TYPE_FAILED)
        add_failed("types");
    if (round.answers.count < 0)
        add_failed("count");
    if (round.answers.values_result < 0)
        add_failed("values");
    if (!failed.empty()) {
        round.errors.push_back("the plug-in could not answer: " + failed);
        add_distinct(&round.errors, logged);
    }
    return round;
}

int run_rounds(const Plugin &plugin, const Options &options)
{
    int status = kExitOk;
    for (int n = 1; n <= options.repeat; ++n) {
        if (n > 1)
            main_context::iterate_until([] { return false; }, options.interval_ms);
        Round round = ask_round(plugin, options, n);
        std::string text = options.json ? format_json(round) : format_table(round);
        std::fputs(text.c_str(), stdout);
        if (!options.json && n < options.repeat)
            std::fputc('\n', stdout);
        std::fflush(stdout);

        std::string prefix = options.repeat > 1 ? "round " + std::to_string(n) + ": " : "";
        for (const std::string &error : round.errors)
            report(prefix + error);
        if (!round.errors.empty())
            status = kExitQueryFailed;
    }
    return status;
}

int run(const Options &options)
{
    plugin_log::start(options.verbose);

    std::string why;
    std::unique_ptr<Plugin> plugin = Plugin::load(options.plugin, &why);
    if (!plugin) {
        report(why);
        return kExitUsage;
    }

    // The plug-in shares GIO's connection to the system bus. Getting it
    // first tells a missing bus apart from a missing service, and lets us
    // keep running (and failing queries) should the bus go away.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        report(std::string("cannot connect to the system bus: ") + error->message);
        return kExitQueryFailed;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    const query_plugin_api &api = plugin->api();
    api.init();
    int status;
    if (main_context::iterate_until(
            [] { return plugin_log::presence() != plugin_log::Presence::unknown; },
            options.wait_ms)) {
        status = run_rounds(*plugin, options);
    } else {
        report("the plug-in heard nothing about " + std::string(bus_contract::kBusName) + " within " +
               std::to_string(options.wait_ms) + " ms");
        status = kExitQueryFailed;
    }
    api.exit();
    // Let GIO finish with the watch before the plug-in's code goes away.
    main_context::iterate_pending();
    return status;
}

} // namespace

} // namespace storage_query

int main(int argc, char **argv)
{
    storage_query::Options options;
    if (auto status =
            storage_query::parse_options(argc, argv, STORAGE_QUERY_DEFAULT_PLUGIN, &options))
        return *status;
    return storage_query::run(options);
}
