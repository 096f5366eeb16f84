// storage-service: a sample com.vorn.Storage service on the system bus,
// serving a list file or a generated list; with --control, driven by tests
// over stdin (see control_channel.h).
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gio/gio.h>
#include <glib-unix.h>

#include "bus_contract.h"
#include "control_channel.h"
#include "glib_ptr.h"
#include "storage_list.h"
#include "storage_server.h"

namespace {

constexpr int kUsageError = 2;

struct Options {
    std::optional<storage_list::List> list;
    bool control = false;
};

int usage_error(const std::string &message)
{
    g_printerr("storage-service: %s\nTry 'storage-service --help'.\n", message.c_str());
    return kUsageError;
}

// Fills *options, or returns the exit status to leave with.
std::optional<int> parse_options(int argc, char **argv, Options *options)
{
    g_autofree gchar *list_path = nullptr;
    g_autofree gchar *generate = nullptr;
    gboolean control = FALSE;
    const GOptionEntry entries[] = {
        {"list", 0, 0, G_OPTION_ARG_FILENAME, &list_path, "Serve the storages in FILE", "FILE"},
        {"generate", 0, 0, G_OPTION_ARG_STRING, &generate,
         "Serve N generated storages whose first string is LEN bytes", "N:LEN"},
        {"control", 0, 0, G_OPTION_ARG_NONE, &control,
         "Take test-control commands on stdin; exit at end of input", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    g_autofree gchar *summary =
        g_strdup_printf("Serves a storage list as %s on the system bus.", bus_contract::kBusName);
    g_option_context_set_summary(context, summary);
    g_option_context_add_main_entries(context, entries, nullptr);

    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error))
        return usage_error(error->message);
    if (argc > 1)
        return usage_error(std::string("unexpected argument '") + argv[1] + "'");
    if (list_path && generate)
        return usage_error("--list and --generate cannot be combined");

    if (list_path) {
        storage_list::List list;
        storage_list::ParseError parse_error;
        if (!storage_list::load_file(list_path, &list, &parse_error)) {
            g_printerr("storage-service: %s\n", parse_error.to_string().c_str());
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
    static_cast<Exit *>(exit)->request(0);
    return G_SOURCE_CONTINUE;
}

void on_bus_closed(GDBusConnection *, gboolean, GError *error, gpointer exit)
{
    g_printerr("storage-service: lost the bus connection%s%s\n", error ? ": " : "",
               error ? error->message : "");
    static_cast<Exit *>(exit)->request(1);
}

int run(Options options)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_printerr("storage-service: cannot connect to the system bus: %s\n", error->message);
        return 1;
    }
    // Losing the bus ends the service through the main loop, not with the
    // SIGTERM GDBus would raise.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    std::unique_ptr<StorageServer> server = StorageServer::create(bus, &error);
    if (!server) {
        g_printerr("storage-service: cannot export the storage object: %s\n", error->message);
        return 1;
    }
    if (options.list) {
        server->set_list(*options.list);
        // The reply holds its own copy; a large list need not be kept twice.
        options.list.reset();
    }

    std::string why;
    if (!server->own(&why)) {
        g_printerr("storage-service: %s\n", why.c_str());
        return 1;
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

int main(int argc, char **argv)
{
    Options options;
    if (std::optional<int> status = parse_options(argc, argv, &options))
        return *status;
    return run(std::move(options));
}
