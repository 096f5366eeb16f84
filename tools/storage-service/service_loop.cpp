// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tools/storage-service/service_loop.h"

#include <csignal>
#include <cstdio>
#include <string>

#include <glib-unix.h>

#include "support/bus_connect.h"
#include "support/std_streams.h"

namespace query_storage::service {

std::unique_ptr<ServiceLoop> ServiceLoop::connect(const char *program, int wait_ms)
{
    std::string why;
    g_autoptr(GDBusConnection) bus = bus_connect::connect_system_bus(wait_ms, &why);
    if (!bus) {
        g_printerr("%s: %s\n", program, why.c_str());
        return nullptr;
    }
    // Losing the bus ends the service through the main loop, not with the
    // SIGTERM GDBus would raise.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    std::unique_ptr<ServiceLoop> service(new ServiceLoop(program, wait_ms, bus));
    g_autoptr(GError) error = nullptr;
    service->server_ = StorageServer::create(bus, &error);
    if (!service->server_) {
        g_printerr("%s: cannot export the storage object: %s\n", program, error->message);
        return nullptr;
    }
    return service;
}

ServiceLoop::ServiceLoop(const char *program, int wait_ms, GDBusConnection *connection)
    : program_(program), wait_ms_(wait_ms), connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      loop_(g_main_loop_new(nullptr, FALSE)),
      closed_handler_(g_signal_connect(connection, "closed", G_CALLBACK(on_closed), this)),
      term_(g_unix_signal_add(SIGTERM, on_signal, this)),
      interrupt_(g_unix_signal_add(SIGINT, on_signal, this))
{
}

ServiceLoop::~ServiceLoop()
{
    server_.reset();
    g_signal_handler_disconnect(connection_.get(), closed_handler_);
    // Closing before the last unref stops GDBus's worker from sending on a
    // connection that is being finalised while calls still arrive.
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

int ServiceLoop::run()
{
    std::string why;
    if (!server_->own(wait_ms_, &why)) {
        g_printerr("%s: %s\n", program_, why.c_str());
        return kExitFailed;
    }
    if (!std_streams::write_out("ready\n"))
        return kExitFailed;
    // A quit() before the loop runs would be lost on it.
    if (!status_)
        g_main_loop_run(loop_.get());
    return *status_;
}

// The first reason to stop wins; later ones (a signal while exiting) change
// nothing.
void ServiceLoop::quit(int status)
{
    if (status_)
        return;
    status_ = status;
    g_main_loop_quit(loop_.get());
}

gboolean ServiceLoop::on_signal(gpointer self)
{
    static_cast<ServiceLoop *>(self)->quit(kExitOk);
    return G_SOURCE_CONTINUE;
}

void ServiceLoop::on_closed(GDBusConnection *, gboolean, GError *error, gpointer self)
{
    auto *service = static_cast<ServiceLoop *>(self);
    g_printerr("%s: lost the bus connection%s%s\n", service->program_, error ? ": " : "",
               error ? error->message : "");
    service->quit(kExitFailed);
}

} // namespace query_storage::service
