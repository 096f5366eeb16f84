// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-service: a sample com.vorn.Storage service on the system bus,
// serving a list file or a generated list. --check only reads a list.
#include <clocale>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <glib.h>

#include "contract/bus_contract.h"
#include "support/std_streams.h"
#include "support/text_escape.h"
#include "support/tool_options.h"
#include "tools/storage-service/service_loop.h"
#include "tools/storage-service/storage_list.h"

namespace query_storage::service {
namespace {

constexpr const char kProgram[] = "storage-service";

// The path that names standard input, and its name in messages.
constexpr const char kStdinPath[] = "-";
constexpr const char kStdinName[] = "<stdin>";

constexpr const char kDescription[] =
    "Without --list or --generate it serves an empty list.\n"
    "FILE may be - for standard input.\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGTERM or SIGINT; --check: the list is good\n"
    "  1  the system bus cannot be reached (within --wait) or went away,\n"
    "     the name is owned by another connection, or the output could\n"
    "     not be written\n"
    "  2  bad usage, or a list that cannot be served (the file and line\n"
    "     are named)\n";

int usage_error(const std::string &message)
{
    g_printerr("%s: %s\nTry '%s --help'.\n", kProgram, message.c_str(), kProgram);
    return kUsageError;
}

// Reads the list at path, or standard input for "-".
bool load_list(const std::string &path, storage_list::List *list, std::string *why)
{
    // It is /dev/null now, which would read as an empty list.
    if (path == kStdinPath && std_streams::closed_at_start(0)) {
        *why = std::string(kStdinName) + ": cannot read: standard input is closed";
        return false;
    }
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
        g_printerr("%s: %s\n", kProgram, why.c_str());
        return kUsageError;
    }
    const std::string name = path == kStdinPath ? kStdinName : text_escape::escape(path);
    return std_streams::write_out(name + ": " + std::to_string(list.size()) + " storage" +
                                  (list.size() == 1 ? "" : "s") + "\n")
               ? kExitOk
               : kExitFailed;
}

// What the command line asks for: the list to serve (left unset, an empty
// list is served) and how long to wait for the bus.
struct Request {
    std::optional<storage_list::List> list;
    int wait_ms = kDefaultWaitMs;
};

// Fills *request, or returns the exit status to leave with.
std::optional<int> parse_options(int argc, char **argv, Request *request)
{
    g_autofree gchar *list_path = nullptr;
    g_autofree gchar *check_path = nullptr;
    g_autofree gchar *generate = nullptr;
    g_autofree gchar *wait = nullptr;
    gboolean version = FALSE;
    gboolean help = FALSE;
    g_autofree gchar *wait_help = g_strdup_printf(
        "Wait at most MS ms for each answer of the bus: the connection, then the name "
        "(default %d)",
        kDefaultWaitMs);
    const GOptionEntry entries[] = {
        {"list", 0, 0, G_OPTION_ARG_FILENAME, &list_path, "Serve the storages in FILE", "FILE"},
        {"generate", 0, 0, G_OPTION_ARG_STRING, &generate,
         "Serve N generated storages whose first string is LEN bytes", "N:LEN"},
        {"check", 0, 0, G_OPTION_ARG_FILENAME, &check_path,
         "Only read FILE: report its first error, or how many storages it holds", "FILE"},
        {"wait", 0, 0, G_OPTION_ARG_STRING, &wait, wait_help, "MS"},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr},
        {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help and exit", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    // Our own --help, so that printing it is checked like any output.
    g_option_context_set_help_enabled(context, FALSE);
    g_autofree gchar *summary =
        g_strdup_printf("Serves a storage list as %s on the system bus.", bus_contract::kBusName);
    g_option_context_set_summary(context, summary);
    g_option_context_set_description(context, kDescription);
    g_option_context_add_main_entries(context, entries, nullptr);

    if (auto why = tool_options::switch_with_value(argc, argv, entries))
        return usage_error(*why);
    g_autoptr(GError) error = nullptr;
    // GLib's messages quote the arguments.
    if (!g_option_context_parse(context, &argc, &argv, &error))
        return usage_error(text_escape::escape(error->message));
    if (help) {
        g_autofree gchar *text = g_option_context_get_help(context, TRUE, nullptr);
        return std_streams::write_out(text) ? kExitOk : kExitFailed;
    }
    if (argc > 1)
        return usage_error("unexpected argument " + text_escape::quote(argv[1]));
    if (version) {
        return std_streams::write_out(tool_options::version_line(kProgram) + "\n") ? kExitOk
                                                                                    : kExitFailed;
    }
    if (wait) {
        if (auto why = tool_options::parse_int("--wait", wait, &request->wait_ms))
            return usage_error(*why);
        if (request->wait_ms <= 0)
            return usage_error("--wait must be a positive number of ms");
    }
    if (check_path && (list_path || generate))
        return usage_error("--check cannot be combined with --list or --generate");
    if (check_path)
        return check_list(check_path);
    if (list_path && generate)
        return usage_error("--list and --generate cannot be combined");

    if (list_path) {
        storage_list::List loaded;
        std::string why;
        if (!load_list(list_path, &loaded, &why)) {
            g_printerr("%s: %s\n", kProgram, why.c_str());
            return kUsageError;
        }
        request->list = std::move(loaded);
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
        request->list = storage_list::generate(n, len);
    }
    return std::nullopt;
}

int run(Request request)
{
    std::unique_ptr<ServiceLoop> service = ServiceLoop::connect(kProgram, request.wait_ms);
    if (!service)
        return kExitFailed;
    if (request.list) {
        service->server().set_list(*request.list);
        // The reply holds its own copy; a large list need not be kept twice.
        request.list.reset();
    }
    return service->run();
}

} // namespace
} // namespace query_storage::service

int main(int argc, char **argv)
{
    using namespace query_storage::service;
    // Before anything opens a descriptor.
    query_storage::std_streams::take_over(kProgram);
    // Without it GLib prints every character outside ASCII as '?'.
    std::setlocale(LC_ALL, "");
    Request request;
    std::optional<int> status = parse_options(argc, argv, &request);
    if (!status)
        status = run(std::move(request));
    return query_storage::std_streams::finish_out() ? *status : kExitFailed;
}
