// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-service-double: the storage service the tests drive. The sample
// service's server (tools/storage-service/) with the fault knobs of
// faults.h, turned over stdin through the control protocol of
// control_channel.h. Never installed.
//
//   storage-service-double [--list FILE]
#include <clocale>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <glib.h>

#include "support/std_streams.h"
#include "support/text_escape.h"
#include "tests/service-double/control_channel.h"
#include "tests/service-double/faults.h"
#include "tools/storage-service/service_loop.h"
#include "tools/storage-service/storage_list.h"

namespace query_storage::service_double {
namespace {


constexpr const char kProgram[] = "storage-service-double";

// Fills *list, or returns the exit status to leave with.
std::optional<int> parse_options(int argc, char **argv, std::optional<storage_list::List> *list)
{
    g_autofree gchar *list_path = nullptr;
    const GOptionEntry entries[] = {
        {"list", 0, 0, G_OPTION_ARG_FILENAME, &list_path, "Serve the storages in FILE", "FILE"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    g_option_context_set_summary(context, "The tests' storage service, driven over stdin.");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    std::string why;
    if (!g_option_context_parse(context, &argc, &argv, &error))
        why = error->message;
    else if (argc > 1)
        why = "unexpected argument " + text_escape::quote(argv[1]);
    // Standard input is the control channel.
    else if (list_path && std::string(list_path) == "-")
        why = "--list - cannot be combined with the control channel";
    // Reopened on /dev/null, it would read as a driver gone at once.
    else if (std_streams::closed_at_start(0))
        why = "standard input is closed: it is the control channel";
    if (!why.empty()) {
        g_printerr("%s: %s\n", kProgram, why.c_str());
        return kExitUsage;
    }
    if (list_path) {
        storage_list::List loaded;
        storage_list::ParseError parse_error;
        if (!storage_list::load_file(list_path, &loaded, &parse_error)) {
            g_printerr("%s: %s\n", kProgram, parse_error.to_string().c_str());
            return kExitUsage;
        }
        *list = std::move(loaded);
    }
    return std::nullopt;
}

int run(std::optional<storage_list::List> list)
{
    std::unique_ptr<service::ServiceLoop> service =
        service::ServiceLoop::connect(service::kDefaultWaitMs);
    if (!service)
        return kExitFailure;
    if (list)
        service->server().set_list(*list);
    list.reset();
    g_autoptr(GError) error = nullptr;
    std::unique_ptr<Faults> faults =
        Faults::create(service->server(), service->connection(), &error);
    if (!faults) {
        g_printerr("%s: cannot take the object's properties over: %s\n", kProgram,
                   error->message);
        return kExitFailure;
    }
    // Destroyed in reverse: the channel stops reading, then the faults let
    // go of the server, before the service leaves the bus.
    ControlChannel control(service->server(), *faults,
                           [&service](int status) { service->quit(status); });
    return service->run();
}

} // namespace
} // namespace query_storage::service_double

int main(int argc, char **argv)
{
    using namespace query_storage::service_double;
    // Before anything opens a descriptor.
    query_storage::std_streams::take_over(kProgram);
    std::setlocale(LC_ALL, "");
    g_set_prgname(kProgram);
    std::optional<query_storage::storage_list::List> list;
    if (std::optional<int> status = parse_options(argc, argv, &list))
        return *status;
    return run(std::move(list));
}
