// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-service: a sample com.vorn.Storage service on the system bus,
// serving a list file or a generated list; with --control, driven by tests
// over stdin (see control_channel.h). --check only reads a list.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gio/gio.h>
#include <glib-unix.h>

#include "contract/bus_contract.h"
#include "support/glib_ptr.h"
#include "support/tool_options.h"
#include "tools/storage-service/control_channel.h"
#include "tools/storage-service/storage_list.h"
#include "tools/storage-service/storage_server.h"

namespace query_storage::service {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the bus cannot be reached or was lost, the name is taken
constexpr int kUsageError = 2; // bad usage, or a list that cannot be served

// The path that names standard input, and its name in messages.
constexpr const char kStdinPath[] = "-";
constexpr const char kStdinName[] = "<stdin>";

constexpr const char kDescription[] =
    "Without --list or --generate it serves an empty list.\n"
    "FILE may be - for standard input.\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGTERM or SIGINT (or, with --control, by the end of\n"
    "     its input or its exit command); --check: the list is good\n"
    "  1  the system bus cannot be reached or went away, or the name is\n"
    "     owned by another connection\n"
    "  2  bad usage, or a list that cannot be served (the file and line\n"
    "     are named)\n";

struct Options {
    std::optional<storage_list::List> list;
    bool control = false;
};

int usage_error(const std::string &message)
{
    g_printerr("storage-service: %s\nTry 'storage-service --help'.\n", message.c_str());
    return kUsageError;
}

// Reads the list at path, or standard input for "-".
bool load_list(const std::string &path, storage_list::List *list, std::string *why)
{
    storage_list::ParseError parse_error;
    bool ok = path == kStdinPath
                  ? storage_list::load_stream(stdin, kStdinName, list, &parse_error)
                  : storage_list::load_file(path, list, &parse_error);
    if (!ok)
        *why = parse_error.to_string();
    return ok;
}

// --check: reads the list and says what it holds, without a bus.
int check_list(const std::string &path)
{
    storage_list::List list;
    std::string why;
    if (!load_list(path, &list, &why)) {
        g_printerr("storage-service: %s\n", why.c_str());
        return kUsageError;
    }
    g_print("%s: %zu storage%s\n", path == kStdinPath ? kStdinName : path.c_str(), list.size(),
            list.size() == 1 ? "" : "s");
    return kExitOk;
}

// Fills *options, or returns the exit status to leave with.
std::optional<int> parse_options(int argc, char **argv, Options *options)
{
    g_autofree gchar *list_path = nullptr;
    g_autofree gchar *check_path = nullptr;
    g_autofree gchar *generate = nullptr;
    gboolean control = FALSE;
    gboolean version = FALSE;
    const GOptionEntry entries[] = {
        {"list", 0, 0, G_OPTION_ARG_FILENAME, &list_path, "Serve the storages in FILE", "FILE"},
        {"generate", 0, 0, G_OPTION_ARG_STRING, &generate,
         "Serve N generated storages whose first string is LEN bytes", "N:LEN"},
        {"check", 0, 0, G_OPTION_ARG_FILENAME, &check_path,
         "Only read FILE: report its first error, or how many storages it holds", "FILE"},
        {"control", 0, 0, G_OPTION_ARG_NONE, &control,
         "Take test-control commands on stdin; exit at end of input", nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    g_autofree gchar *summary =
        g_strdup_printf("Serves a storage list as %s on the system bus.", bus_contract::kBusName);
    g_option_context_set_summary(context, summary);
    g_option_context_set_description(context, kDescription);
    g_option_context_add_main_entries(context, entries, nullptr);

    if (auto why = tool_options::switch_with_value(argc, argv, entries))
        return usage_error(*why);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error))
        return usage_error(error->message);
    if (argc > 1)
        return usage_error(std::string("unexpected argument '") + argv[1] + "'");
    if (version) {
        g_print("%s\n", tool_options::version_line("storage-service").c_str());
        return kExitOk;
    }
    if (check_path && (list_path || generate || control))
        return usage_error("--check cannot be combined with --list, --generate or --control");
    if (check_path)
        return check_list(check_path);
    if (list_path && generate)
        return usage_error("--list and --generate cannot be combined");
    // Both would read standard input.
    if (list_path && control && std::string(list_path) == kStdinPath)
        return usage_error("--list - cannot be combined with --control");

    if (list_path) {
        storage_list::List list;
        std::string why;
        if (!load_list(list_path, &list, &why)) {
            g_printerr("storage-service: %s\n", why.c_str());
            return kUsageError;
        }
        options->list = std::move(list);
    }
    if (generate) {
        std::string size_arg(generate);
        std::size_t colon = size_arg.find(':');
        std::size_t n = 0;
        std::size_t len = 0;
        std::string why;
        if (colon == std::string::npos)
            return usage_error("--generate expects N:LEN");
        if (!storage_list::parse_generate_size(std::string_view(size_arg).substr(0, colon),
                                               std::string_view(size_arg).substr(colon + 1), &n,
                                               &len, &why))
            return usage_error("--generate: " + why);
        options->list = storage_list::generate(n, len);
    }
    options->control = control;
    return std::nullopt;
}

// The first reason to stop wins; later ones (a signal while exiting) change
// nothing.
struct Exit {
    GMainLoop *loop;
    std::optional<int> status;

    void request(int code)
    {
        if (status)
            return;
        status = code;
        g_main_loop_quit(loop);
    }
};

gboolean on_signal(gpointer exit)
{
    static_cast<Exit *>(exit)->request(kExitOk);
    return G_SOURCE_CONTINUE;
}

void on_bus_closed(GDBusConnection *, gboolean, GError *error, gpointer exit)
{
    g_printerr("storage-service: lost the bus connection%s%s\n", error ? ": " : "",
               error ? error->message : "");
    static_cast<Exit *>(exit)->request(kExitFailed);
}

int run(Options options)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_printerr("storage-service: cannot connect to the system bus: %s\n", error->message);
        return kExitFailed;
    }
    // Losing the bus ends the service through the main loop, not with the
    // SIGTERM GDBus would raise.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    std::unique_ptr<StorageServer> server = StorageServer::create(bus, &error);
    if (!server) {
        g_printerr("storage-service: cannot export the storage object: %s\n", error->message);
        return kExitFailed;
    }
    if (options.list) {
        server->set_list(*options.list);
        // The reply holds its own copy; a large list need not be kept twice.
        options.list.reset();
    }

    std::string why;
    if (!server->own(&why)) {
        g_printerr("storage-service: %s\n", why.c_str());
        return kExitFailed;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);

    glib_ptr::MainLoop loop(g_main_loop_new(nullptr, FALSE));
    Exit exit{loop.get(), std::nullopt};
    gulong closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), &exit);
    glib_ptr::SourceId term(g_unix_signal_add(SIGTERM, on_signal, &exit));
    glib_ptr::SourceId interrupt(g_unix_signal_add(SIGINT, on_signal, &exit));
    std::optional<ControlChannel> control;
    if (options.control)
        control.emplace(server.get(), [&exit](int code) { exit.request(code); });

    g_main_loop_run(loop.get());

    control.reset();
    server.reset();
    g_signal_handler_disconnect(bus, closed_handler);
    // Replies already handed to GDBus still go out before we do. Closing
    // before the last unref stops GDBus's worker from sending on a
    // connection that is being finalised while calls still arrive.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    return *exit.status;
}

} // namespace
} // namespace query_storage::service

int main(int argc, char **argv)
{
    using namespace query_storage::service;
    // Without it GLib prints every character outside ASCII as '?'.
    std::setlocale(LC_ALL, "");
    Options options;
    if (std::optional<int> status = parse_options(argc, argv, &options))
        return *status;
    return run(std::move(options));
}
