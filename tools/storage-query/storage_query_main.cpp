// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-query: loads the storage plug-in as the host does, asks it what
// the host would, and prints the answers. Its manual page,
// docs/man/storage-query.1, is the reference for its options and output.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "contract/bus_contract.h"
#include "query_storage.h"
#include "support/bus_connect.h"
#include "support/main_context.h"
#include "support/plugin_loader.h"
#include "support/std_streams.h"
#include "support/syslog_hook.h"
#include "support/text_escape.h"
#include "tools/storage-query/notification_thread.h"
#include "tools/storage-query/storage_query_log.h"
#include "tools/storage-query/storage_query_options.h"
#include "tools/storage-query/storage_query_output.h"

namespace query_storage::query {

namespace {

using plugin_loader::Plugin;

// Ends the run: the message on stderr and, with --json, as one object on
// stdout too.
int fail(const Options &options, const char *code, const std::string &message, int status)
{
    std_streams::report(message);
    const std::string json = format_json_error(code, message);
    if (options.json && !std_streams::write_out(options.json_pretty ? pretty_json(json) : json))
        return kExitFailure;
    return status;
}

// Adds each of lines unless it repeats the one before (every failed fetch
// logs the same reason). The lines quote the service's own error messages.
void add_distinct(std::vector<RoundError> *errors, const std::vector<std::string> &lines)
{
    std::string previous;
    for (const std::string &line : lines) {
        if (line != previous)
            errors->push_back({error_code::kPluginError, "plug-in: " + text_escape::escape(line)});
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

// The plug-in refuses a reply of another type than the list without a log
// line; --verbose asks the service itself what it answers, to say so.
std::optional<std::string> wrong_reply_type(GDBusConnection *bus, int timeout_ms)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, bus_contract::kBusName, bus_contract::kObjectPath, bus_contract::kInterfaceName,
        bus_contract::kMethodName, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
        nullptr);
    if (!reply || g_variant_is_of_type(reply, G_VARIANT_TYPE(bus_contract::kReplyType)))
        return std::nullopt;
    return std::string("the service answers ") + bus_contract::kMethodName + " with " +
           g_variant_get_type_string(reply) + ", not " + bus_contract::kReplyType +
           ": the plug-in refuses such a reply without a log line";
}

Round ask_round(const Plugin &plugin, GDBusConnection *bus, const Options &options, int number)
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
        round.errors.push_back({error_code::kServiceAbsent,
                                std::string(bus_contract::kBusName) + " is not on the system bus"});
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
        round.errors.push_back({error_code::kQueryFailed, "the plug-in could not answer: " + failed});
        add_distinct(&round.errors, logged);
        if (options.verbose && logged.empty()) {
            if (auto why = wrong_reply_type(bus, options.timeout_ms))
                round.errors.push_back({error_code::kWrongReplyType, *why});
        }
    }
    return round;
}

int run_rounds(const Plugin &plugin, const NotificationThread &notifications,
               GDBusConnection *bus, const Options &options)
{
    int status = kExitOk;
    for (int n = 1; n <= options.repeat; ++n) {
        if (n > 1) {
            main_context::iterate_until([] { return false; }, options.interval_ms);
            // A set-up the service's return started is waited for as the
            // first one was, at most --wait; then the round asks anyway,
            // and gets what a host would.
            main_context::iterate_until([&notifications] { return notifications.idle(); },
                                        options.wait_ms);
        }
        Round round = ask_round(plugin, bus, options, n);
        std::string prefix = options.repeat > 1 ? "round " + std::to_string(n) + ": " : "";
        // A round that failed on a connection closed meanwhile failed for
        // that (also when the bus went during its calls), and no later one
        // can be answered: GIO does not reconnect while the connection is
        // held. The flag is set before GIO fails the calls in flight.
        if (!round.errors.empty() && g_dbus_connection_is_closed(bus))
            return fail(options, error_code::kBusLost,
                        prefix + "the connection to the system bus was lost", kExitFailure);

        // JSON is UTF-8 whatever the locale; the table is for the terminal.
        std::string text =
            options.json ? format_json(round) : text_escape::for_locale(format_table(round));
        if (options.json_pretty)
            text = pretty_json(text);
        if (!options.json && n < options.repeat)
            text += '\n';
        if (!std_streams::write_out(text))
            return kExitFailure;
        for (const RoundError &error : round.errors)
            std_streams::report(prefix + error.message);
        if (!round.errors.empty())
            status = kExitFailure;
    }
    return status;
}

int run(const Options &options)
{
    plugin_log::start(options.verbose);
    if (options.syslog) {
        const char *socket = std::getenv("QUERY_STORAGE_SYSLOG_SOCKET");
        syslog_hook::forward_to(socket && *socket ? socket : syslog_hook::kSystemLogSocket);
    }

    std::string why;
    std::unique_ptr<Plugin> plugin = Plugin::load(options.plugin, &why);
    if (!plugin)
        return fail(options, error_code::kNoPlugin, text_escape::escape(why), kExitUsage);

    // Before the connection and entry 1: the plug-in watches the bus GIO
    // finds for the system bus.
    if (!options.address.empty())
        bus_connect::use_system_bus_address(options.address);

    // The plug-in shares GIO's connection to the system bus. Getting it
    // first tells a missing bus apart from a missing service, and lets us
    // keep running (and tell a lost bus) should the bus go away.
    const gint64 deadline = g_get_monotonic_time() + gint64(options.wait_ms) * 1000;
    g_autoptr(GDBusConnection) bus = bus_connect::connect_system_bus(options.wait_ms, &why);
    if (!bus)
        return fail(options, error_code::kNoBus, why, kExitFailure);
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    NotificationThread notifications;
    notifications.start(plugin->api());
    // What is left of --wait after the connection, for the first
    // notification and the proxy set-up it starts.
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    const std::string within = " within " + std::to_string(options.wait_ms) + " ms";
    int status;
    if (main_context::iterate_until(
            [&notifications] {
                return plugin_log::presence() != plugin_log::Presence::unknown &&
                       notifications.idle();
            },
            int(left_ms > 0 ? left_ms : 1))) {
        status = run_rounds(*plugin, notifications, bus, options);
    } else if (plugin_log::presence() == plugin_log::Presence::unknown) {
        status = fail(options, error_code::kNoNotification,
                      std::string("no first notification about ") + bus_contract::kBusName +
                          within + ": the bus did not answer the plug-in's name watch",
                      kExitFailure);
    } else {
        status = fail(options, error_code::kSetUpTimeout,
                      std::string(bus_contract::kBusName) +
                          " did not finish answering the plug-in's proxy set-up" + within,
                      kExitFailure);
    }
    notifications.finish(plugin->api());
    return status;
}

// The build tree's own executable loads the build's plug-in; any other
// copy of it, installed or not, loads the installed one.
std::string default_plugin()
{
    g_autofree gchar *self = g_file_read_link("/proc/self/exe", nullptr);
    std::unique_ptr<char, decltype(&std::free)> built(
        realpath(QUERY_STORAGE_BUILD_EXECUTABLE, nullptr), &std::free);
    if (self && built && std::strcmp(self, built.get()) == 0)
        return QUERY_STORAGE_BUILD_PLUGIN;
    return QUERY_STORAGE_INSTALLED_PLUGIN;
}

} // namespace

} // namespace query_storage::query

int main(int argc, char **argv)
{
    namespace query = query_storage::query;
    // Before anything opens a descriptor.
    query_storage::std_streams::take_over("storage-query");
    // Messages of GLib's in the user's language and charset.
    std::setlocale(LC_ALL, "");
    query::Options options;
    std::optional<int> status = query::parse_options(argc, argv, query::default_plugin(), &options);
    if (!status)
        status = query::run(options);
    return query_storage::std_streams::finish_out() ? *status : query_storage::kExitFailure;
}
