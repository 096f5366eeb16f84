// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-query: loads the storage plug-in as the host does, asks it what
// the host would, and prints the answers. See docs/storage-query.md.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "contract/bus_contract.h"
#include "query_storage.h"
#include "support/main_context.h"
#include "support/plugin_loader.h"
#include "support/syslog_hook.h"
#include "tools/storage-query/storage_query_log.h"
#include "tools/storage-query/storage_query_options.h"
#include "tools/storage-query/storage_query_output.h"

namespace query_storage::query {

namespace {

using plugin_loader::Plugin;

void report(const std::string &message)
{
    std::fprintf(stderr, "storage-query: %s\n", message.c_str());
}

// stdout, every write checked: a reader that went away (GDBus ignores
// SIGPIPE, so that is EPIPE here) or a full disk ends the run.
bool write_failed = false;

bool write_out(const std::string &text)
{
    if (write_failed)
        return false;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
        std::fflush(stdout) == 0)
        return true;
    report(std::string("write error: ") + std::strerror(errno));
    write_failed = true;
    return false;
}

// The final flush, for what went out without write_out (--help, --version).
int finish_output(int status)
{
    if (write_failed)
        return kExitQueryFailed;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        report(std::string("write error: ") + std::strerror(errno));
        return kExitQueryFailed;
    }
    return status;
}

// Ends the run: the message on stderr and, with --json, as one object on
// stdout too.
int fail(const Options &options, const char *code, const std::string &message, int status)
{
    report(message);
    if (options.json && !write_out(format_json_error(code, message)))
        return kExitQueryFailed;
    return status;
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

int run_rounds(const Plugin &plugin, const Options &options, const bool &bus_closed)
{
    int status = kExitOk;
    for (int n = 1; n <= options.repeat; ++n) {
        if (n > 1)
            main_context::iterate_until([] { return false; }, options.interval_ms);
        Round round = ask_round(plugin, options, n);
        std::string prefix = options.repeat > 1 ? "round " + std::to_string(n) + ": " : "";
        // No round can be answered once the bus has gone: GIO does not
        // reconnect while the connection is held.
        if (bus_closed)
            return fail(options, "bus-lost", prefix + "the connection to the system bus was lost",
                        kExitQueryFailed);

        std::string text = options.json ? format_json(round) : format_table(round);
        if (!options.json && n < options.repeat)
            text += '\n';
        if (!write_out(text))
            return kExitQueryFailed;
        for (const std::string &error : round.errors)
            report(prefix + error);
        if (!round.errors.empty())
            status = kExitQueryFailed;
    }
    return status;
}

// g_bus_get_sync has no time-out: a bus daemon that accepts the socket but
// never answers would hold it forever. So the connection is made
// asynchronously, and given up after timeout_ms.
struct BusRequest {
    bool done = false;
    GDBusConnection *bus = nullptr;
    GError *error = nullptr;
};

GDBusConnection *connect_bus(int timeout_ms, std::string *why)
{
    // Static: a request given up on may still complete, after this returns.
    static BusRequest request;
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    g_bus_get(
        G_BUS_TYPE_SYSTEM, cancellable,
        [](GObject *, GAsyncResult *result, gpointer data) {
            auto *r = static_cast<BusRequest *>(data);
            r->bus = g_bus_get_finish(result, &r->error);
            r->done = true;
        },
        &request);
    if (!main_context::iterate_until([] { return request.done; }, timeout_ms)) {
        g_cancellable_cancel(cancellable);
        *why = "cannot connect to the system bus: no answer within " + std::to_string(timeout_ms) +
               " ms";
        return nullptr;
    }
    if (!request.bus) {
        *why = std::string("cannot connect to the system bus: ") + request.error->message;
        g_clear_error(&request.error);
        return nullptr;
    }
    return request.bus;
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
        return fail(options, "no-plugin", why, kExitUsage);

    // The plug-in shares GIO's connection to the system bus. Getting it
    // first tells a missing bus apart from a missing service, and lets us
    // keep running (and tell a lost bus) should the bus go away.
    const gint64 deadline = g_get_monotonic_time() + gint64(options.wait_ms) * 1000;
    g_autoptr(GDBusConnection) bus = connect_bus(options.wait_ms, &why);
    if (!bus)
        return fail(options, "no-bus", why, kExitQueryFailed);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    bool bus_closed = false;
    gulong closed_handler = g_signal_connect(
        bus, "closed",
        G_CALLBACK(+[](GDBusConnection *, gboolean, GError *, gpointer closed) {
            *static_cast<bool *>(closed) = true;
        }),
        &bus_closed);

    const query_plugin_api &api = plugin->api();
    api.init();
    int status;
    // What is left of --wait after the connection.
    gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (main_context::iterate_until(
            [] { return plugin_log::presence() != plugin_log::Presence::unknown; },
            int(left_ms > 0 ? left_ms : 1))) {
        status = run_rounds(*plugin, options, bus_closed);
    } else {
        status = fail(options, "no-notification",
                      "the plug-in heard nothing about " + std::string(bus_contract::kBusName) +
                          " within " + std::to_string(options.wait_ms) + " ms",
                      kExitQueryFailed);
    }
    api.exit();
    // Let GIO finish with the watch before the plug-in's code goes away.
    main_context::iterate_pending();
    g_signal_handler_disconnect(bus, closed_handler);
    return status;
}

// The build tree's own executable loads the build's plug-in; any other
// copy of it, installed or not, loads the installed one.
std::string default_plugin()
{
    g_autofree gchar *self = g_file_read_link("/proc/self/exe", nullptr);
    std::unique_ptr<char, decltype(&std::free)> built(
        realpath(STORAGE_QUERY_BUILD_EXECUTABLE, nullptr), &std::free);
    if (self && built && std::strcmp(self, built.get()) == 0)
        return STORAGE_QUERY_BUILD_PLUGIN;
    return STORAGE_QUERY_INSTALLED_PLUGIN;
}

} // namespace

} // namespace query_storage::query

int main(int argc, char **argv)
{
    // Messages of GLib's in the user's language and charset.
    std::setlocale(LC_ALL, "");
    query_storage::query::Options options;
    if (auto status =
            query_storage::query::parse_options(argc, argv, query_storage::query::default_plugin(), &options))
        return query_storage::query::finish_output(*status);
    return query_storage::query::finish_output(query_storage::query::run(options));
}
