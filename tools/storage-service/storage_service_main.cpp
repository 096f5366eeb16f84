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
    "  1  the system bus cannot be reached or went away, or the name is\n"
    "     owned by another connection\n"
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
    g_print("%s: %zu storage%s\n", path == kStdinPath ? kStdinName : path.c_str(), list.size(),
            list.size() == 1 ? "" : "s");
    return kExitOk;
}

// Fills *list (left unset, an empty list is served), or returns the exit
// status to leave with.
std::optional<int> parse_options(int argc, char **argv, std::optional<storage_list::List> *list)
{
    g_autofree gchar *list_path = nullptr;
    g_autofree gchar *check_path = nullptr;
    g_autofree gchar *generate = nullptr;
    gboolean version = FALSE;
    const GOptionEntry entries[] = {
        {"list", 0, 0, G_OPTION_ARG_FILENAME, &list_path, "Serve the storages in FILE", "FILE"},
        {"generate", 0, 0, G_OPTION_ARG_STRING, &generate,
         "Serve N generated storages whose first string is LEN bytes", "N:LEN"},
        {"check", 0, 0, G_OPTION_ARG_FILENAME, &check_path,
         "Only read FILE: report its first error, or how many storages it holds", "FILE"},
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
        g_print("%s\n", tool_options::version_line(kProgram).c_str());
        return kExitOk;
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
        *list = std::move(loaded);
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
        *list = storage_list::generate(n, len);
    }
    return std::nullopt;
}

int run(std::optional<storage_list::List> list)
{
    std::unique_ptr<ServiceLoop> service = ServiceLoop::connect(kProgram);
    if (!service)
        return kExitFailed;
    if (list) {
        service->server().set_list(*list);
        // The reply holds its own copy; a large list need not be kept twice.
        list.reset();
    }
    return service->run();
}

} // namespace
} // namespace query_storage::service

int main(int argc, char **argv)
{
    using namespace query_storage::service;
    // Without it GLib prints every character outside ASCII as '?'.
    std::setlocale(LC_ALL, "");
    std::optional<query_storage::storage_list::List> list;
    if (std::optional<int> status = parse_options(argc, argv, &list))
        return *status;
    return run(std::move(list));
}
