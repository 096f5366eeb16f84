// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// A storage service process on the system bus, from connecting to closing:
// the part of a service's main() that is the same for every program that
// serves the storage object.
#ifndef QUERY_STORAGE_TOOLS_SERVICE_LOOP_H
#define QUERY_STORAGE_TOOLS_SERVICE_LOOP_H

#include <memory>
#include <optional>

#include <gio/gio.h>

#include "support/glib_ptr.h"
#include "support/tool_options.h"
#include "tools/storage-service/storage_server.h"

namespace query_storage::service {

// A service process ends with kExitFailure (support/tool_options.h) when
// the bus cannot be reached or was lost, the name cannot be owned, or
// standard output cannot be written; kExitUsage on bad usage or a list
// that cannot be served.

// How long a service waits for each answer of the bus it needs to start:
// the connection, then the name.
constexpr int kDefaultWaitMs = 5000;

class ServiceLoop {
public:
    // Connects to the system bus (waiting at most wait_ms for it), exports
    // the storage object (serving an empty list) and starts catching
    // SIGTERM and SIGINT. On failure says why on stderr (std_streams::report)
    // and returns nullptr: the process then exits with kExitFailure.
    static std::unique_ptr<ServiceLoop> connect(int wait_ms);
    // Replies already handed to GDBus still go out; then the connection is
    // closed.
    ~ServiceLoop();
    ServiceLoop(const ServiceLoop &) = delete;
    ServiceLoop &operator=(const ServiceLoop &) = delete;

    StorageServer &server() { return *server_; }
    GDBusConnection *connection() const { return connection_.get(); }

    // Owns the name (waiting at most wait_ms for the bus's answer), prints
    // "ready" on stdout and serves until SIGTERM or SIGINT (kExitOk), the
    // loss of the bus (kExitFailure) or quit(status), whichever comes first.
    // kExitFailure at once when the name cannot be owned or "ready" cannot
    // be written (std_streams.h reports that).
    int run();
    void quit(int status);

private:
    ServiceLoop(int wait_ms, GDBusConnection *connection);

    static gboolean on_signal(gpointer self);
    static void on_closed(GDBusConnection *, gboolean, GError *error, gpointer self);

    int wait_ms_;
    glib_ptr::Object<GDBusConnection> connection_;
    std::unique_ptr<StorageServer> server_;
    glib_ptr::MainLoop loop_;
    std::optional<int> status_;
    gulong closed_handler_ = 0;
    glib_ptr::SourceId term_;
    glib_ptr::SourceId interrupt_;
};

} // namespace query_storage::service

#endif
