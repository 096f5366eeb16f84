#include "storage_query_options.h"

#include <cstdio>
#include <string>

#include <glib.h>

namespace storage_query {

namespace {

constexpr const char kDescription[] =
    "Loads the storage plug-in with dlopen(), waits until it has heard\n"
    "whether the storage service is on the system bus, then asks it for the\n"
    "type mask, the number of storages and the storages themselves, as the\n"
    "host would, and prints the answers.\n"
    "\n"
    "The system bus is the one GIO finds (DBUS_SYSTEM_BUS_ADDRESS, if set).\n"
    "\n"
    "Exit status:\n"
    "  0  every round was answered\n"
    "  1  a query failed, the service was not on the bus, no word about it\n"
    "     came within --wait, or the system bus cannot be reached\n"
    "  2  bad usage, or the plug-in cannot be loaded or has no plugin_api\n";

int usage_error(const std::string &message)
{
    std::fprintf(stderr, "storage-query: %s\nTry 'storage-query --help'.\n", message.c_str());
    return kExitUsage;
}

} // namespace

std::optional<int> parse_options(int argc, char **argv, const std::string &default_plugin,
                                 Options *options)
{
    g_autofree gchar *plugin = nullptr;
    gboolean json = FALSE;
    gboolean verbose = FALSE;
    gboolean help = FALSE;
    Options &o = *options;
    // The defaults in the help are those of Options itself.
    g_autofree gchar *plugin_help =
        g_strdup_printf("Load the plug-in from PATH (default: %s)", default_plugin.c_str());
    g_autofree gchar *wait_help = g_strdup_printf(
        "Wait at most MS ms for the plug-in to hear about the service (default %d)", o.wait_ms);
    g_autofree gchar *timeout_help = g_strdup_printf(
        "Give each query MS ms; -1 for the bus library's default (default %d)", o.timeout_ms);
    g_autofree gchar *repeat_help =
        g_strdup_printf("Ask N rounds of queries (default %d)", o.repeat);
    g_autofree gchar *interval_help = g_strdup_printf(
        "Wait MS ms between rounds, following the service meanwhile (default %d)", o.interval_ms);
    const GOptionEntry entries[] = {
        {"plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin, plugin_help, "PATH"},
        {"wait", 0, 0, G_OPTION_ARG_INT, &o.wait_ms, wait_help, "MS"},
        {"timeout", 0, 0, G_OPTION_ARG_INT, &o.timeout_ms, timeout_help, "MS"},
        {"repeat", 0, 0, G_OPTION_ARG_INT, &o.repeat, repeat_help, "N"},
        {"interval", 0, 0, G_OPTION_ARG_INT, &o.interval_ms, interval_help, "MS"},
        {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print one JSON object per round", nullptr},
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose,
         "Print the plug-in's log lines on stderr", nullptr},
        {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help and exit", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    // Our own --help, so that printing it returns here instead of exiting.
    g_option_context_set_help_enabled(context, FALSE);
    g_option_context_set_summary(context,
                                 "Asks the storage plug-in what the host would ask it.");
    g_option_context_set_description(context, kDescription);
    g_option_context_add_main_entries(context, entries, nullptr);

    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error))
        return usage_error(error->message);
    if (help) {
        g_autofree gchar *text = g_option_context_get_help(context, TRUE, nullptr);
        std::fputs(text, stdout);
        return kExitOk;
    }
    if (argc > 1)
        return usage_error(std::string("unexpected argument '") + argv[1] + "'");
    if (o.wait_ms <= 0)
        return usage_error("--wait must be a positive number of ms");
    if (o.timeout_ms <= 0 && o.timeout_ms != -1)
        return usage_error("--timeout must be a positive number of ms, or -1");
    if (o.repeat <= 0)
        return usage_error("--repeat must be at least 1");
    if (o.interval_ms < 0)
        return usage_error("--interval must not be negative");

    if (plugin && !*plugin)
        return usage_error("--plugin needs a path");

    o.plugin = plugin ? plugin : default_plugin;
    o.json = json;
    o.verbose = verbose;
    return std::nullopt;
}

} // namespace storage_query
