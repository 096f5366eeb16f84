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
#include "support/bus_connect.h"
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
    "FILE may be - for standard input. MS may end in ms or s (5s).\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGTERM or SIGINT; --check: the list is good\n"
    "  1  the system bus cannot be reached (within --wait) or went away,\n"
    "     the name is owned by another connection or the bus policy does\n"
    "     not let it be owned, or the output could not be written\n"
    "  2  bad usage, or a list that cannot be served (the file and line\n"
    "     are named)\n";

const tool_options::Program &command()
{
    static const std::string summary =
        std::string("Serves a storage list as ") + bus_contract::kBusName + " on the system bus.";
    static const tool_options::Program program = {kProgram, summary.c_str(),
                                                  "Show the version and exit", kDescription};
    return program;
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
        std_streams::report(why);
        return kExitUsage;
    }
    const std::string name = path == kStdinPath ? kStdinName : text_escape::escape(path);
    return std_streams::write_out(text_escape::for_locale(
               name + ": " + std::to_string(list.size()) + " storage" +
               (list.size() == 1 ? "" : "s") + "\n"))
               ? kExitOk
               : kExitFailure;
}

// What the command line asks for.
struct Request {
    std::optional<std::string> check_path; // --check: only read this list
    std::optional<std::string> list_path;  // the list to serve; with neither, an empty one
    std::optional<std::pair<std::size_t, std::size_t>> generate; // N and LEN
    int wait_ms = kDefaultWaitMs;
    std::string address; // empty: the system bus GIO finds
};

// Fills *request, or returns the exit status to leave with (after --help,
// --version or a usage error). Reads nothing but the command line.
std::optional<int> parse_options(int argc, char **argv, Request *request)
{
    g_autofree gchar *list_path = nullptr;
    g_autofree gchar *check_path = nullptr;
    g_autofree gchar *generate = nullptr;
    g_autofree gchar *wait = nullptr;
    g_autofree gchar *wait_help = g_strdup_printf(
        "Wait at most MS ms for each answer of the bus: the connection, then the name "
        "(default %d)",
        kDefaultWaitMs);
    const GOptionEntry entries[] = {
        {"list", 0, 0, G_OPTION_ARG_FILENAME, &list_path, "Serve the storages in FILE", "FILE"},
        {"generate", 0, 0, G_OPTION_ARG_FILENAME, &generate,
         "Serve N generated storages whose first string is LEN bytes", "N:LEN"},
        {"check", 0, 0, G_OPTION_ARG_FILENAME, &check_path,
         "Only read FILE: report its first error, or how many storages it holds", "FILE"},
        {"wait", 0, 0, G_OPTION_ARG_FILENAME, &wait, wait_help, "MS"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    tool_options::Common common;
    if (auto status = tool_options::parse(command(), entries, argc, argv, &common))
        return status;
    if (common.version) {
        return std_streams::write_out(tool_options::version_line(kProgram) + "\n")
                   ? kExitOk
                   : kExitFailure;
    }
    request->address = common.address;
    if (wait) {
        std::string why;
        if (!tool_options::parse_ms("--wait", wait, &request->wait_ms, &why))
            return tool_options::usage_error(command(), why);
        if (request->wait_ms <= 0)
            return tool_options::usage_error(command(), "--wait must be a positive number of ms");
    }
    if (check_path && (list_path || generate))
        return tool_options::usage_error(command(),
                                         "--check cannot be combined with --list or --generate");
    if (list_path && generate)
        return tool_options::usage_error(command(), "--list and --generate cannot be combined");
    if (check_path)
        request->check_path = check_path;
    if (list_path)
        request->list_path = list_path;
    if (generate) {
        std::string size_arg(generate);
        std::size_t colon = size_arg.find(':');
        std::size_t n = 0;
        std::size_t len = 0;
        std::string why;
        if (colon == std::string::npos)
            return tool_options::usage_error(command(), "--generate expects N:LEN");
        if (!storage_list::parse_generate_size(std::string_view(size_arg).substr(0, colon),
                                               std::string_view(size_arg).substr(colon + 1), &n,
                                               &len, &why))
            return tool_options::usage_error(command(), "--generate: " + why);
        request->generate = std::make_pair(n, len);
    }
    return std::nullopt;
}

// Reads the list asked for (a bad one is reported before the bus is
// tried), then serves it.
int run(const Request &request)
{
    if (request.check_path)
        return check_list(*request.check_path);
    std::optional<storage_list::List> list;
    if (request.list_path) {
        storage_list::List loaded;
        std::string why;
        if (!load_list(*request.list_path, &loaded, &why)) {
            std_streams::report(why);
            return kExitUsage;
        }
        list = std::move(loaded);
    }
    if (request.generate)
        list = storage_list::generate(request.generate->first, request.generate->second);
    if (!request.address.empty())
        bus_connect::use_system_bus_address(request.address);

    std::unique_ptr<ServiceLoop> service = ServiceLoop::connect(request.wait_ms);
    if (!service)
        return kExitFailure;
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
    // Before anything opens a descriptor.
    query_storage::std_streams::take_over(kProgram);
    // Without it GLib prints every character outside ASCII as '?'.
    std::setlocale(LC_ALL, "");
    Request request;
    std::optional<int> status = parse_options(argc, argv, &request);
    if (!status)
        status = run(request);
    return query_storage::std_streams::finish_out() ? *status : query_storage::kExitFailure;
}
