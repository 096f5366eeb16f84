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

std::unique_ptr<ServiceLoop> ServiceLoop::connect(int wait_ms)
{
    std::string why;
    g_autoptr(GDBusConnection) bus = bus_connect::connect_system_bus(wait_ms, &why);
    if (!bus) {
        std_streams::report(why);
        return nullptr;
    }
    // Losing the bus ends the service through the main loop, not with the
    // SIGTERM GDBus would raise.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    std::unique_ptr<ServiceLoop> service(new ServiceLoop(wait_ms, bus));
    g_autoptr(GError) error = nullptr;
    service->server_ = StorageServer::create(bus, &error);
    if (!service->server_) {
        std_streams::report(std::string("cannot export the storage object: ") + error->message);
        return nullptr;
    }
    return service;
}

ServiceLoop::ServiceLoop(int wait_ms, GDBusConnection *connection)
    : wait_ms_(wait_ms), connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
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
        std_streams::report(why);
        return kExitFailure;
    }
    if (!std_streams::write_out("ready\n"))
        return kExitFailure;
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
    std_streams::report(std::string("lost the bus connection") + (error ? ": " : "") +
                        (error ? error->message : ""));
    service->quit(kExitFailure);
}

} // namespace query_storage::service
