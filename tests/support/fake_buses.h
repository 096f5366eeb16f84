// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Buses that fail the way a real one can, for a program under test pointed
// at them (DBUS_SYSTEM_BUS_ADDRESS=unix:path=PATH): one that never answers,
// and one that lets a client in and then says nothing. Both run in the
// test's own process, at a socket path the test chooses.
#ifndef QUERY_STORAGE_TEST_FAKE_BUSES_H
#define QUERY_STORAGE_TEST_FAKE_BUSES_H

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "support/glib_ptr.h"

namespace query_storage::test {

// A unix socket that takes connections and never answers, as a bus daemon
// that was stopped (SIGSTOP) does: the kernel still queues the connection,
// so a client connects and then waits for an answer that never comes.
class SilentSocket
{
public:
    SilentSocket() = default;
    SilentSocket(const SilentSocket &) = delete;
    SilentSocket &operator=(const SilentSocket &) = delete;
    ~SilentSocket();

    // Binds and listens at path; false (reason on stderr) on failure.
    bool listen_at(const std::string &path);

private:
    int fd_ = -1;
};

// A bus that lets a client connect and answers its Hello, then answers
// nothing: the connection is made, but the plug-in's watch never hears a
// word about the service. Its server runs in a thread of its own, so that it
// answers while this process waits for the program under test.
class HelloOnlyBus
{
public:
    HelloOnlyBus() = default;
    HelloOnlyBus(const HelloOnlyBus &) = delete;
    HelloOnlyBus &operator=(const HelloOnlyBus &) = delete;
    // Stops the thread, the server and every connection it took.
    ~HelloOnlyBus();

    // Listens at socket_path; false (reason on stderr) on failure. Each
    // Hello is answered hello_delay_ms late, as by a bus under load. With
    // owned_name, each connection's first GetNameOwner of that name is
    // answered too (and AddMatch): a watch hears that the name has an
    // owner, and the proxy set-up it starts then waits on a bus that has
    // stopped answering.
    bool start(const std::string &socket_path, int hello_delay_ms = 0,
               const char *owned_name = nullptr);

private:
    static gpointer run(gpointer self);
    static gboolean on_new_connection(GDBusServer *, GDBusConnection *connection,
                                      gpointer self);
    static GDBusMessage *on_message(GDBusConnection *connection, GDBusMessage *message,
                                    gboolean incoming, gpointer);
    static gboolean send_delayed(gpointer answers);

    // A Hello's reply waiting for its timer, with the connection it goes to.
    using Delayed = std::pair<glib_ptr::Object<GDBusConnection>, glib_ptr::Object<GDBusMessage>>;
    // What the connections' filters answer with. GDBus may still run a
    // filter after its connection is closed, so each filter and timer holds
    // a reference of its own, dropped when GDBus or GLib lets it go. They
    // run in GDBus's worker thread, which may be older than this bus:
    // everything but the count is read and written under the lock, which
    // ThreadSanitizer sees (GLib's, which hand the filters over, it does
    // not).
    struct Answers {
        std::atomic<int> refs{1};
        std::mutex mutex;
        int hello_delay_ms = 0;                    // guarded by mutex
        std::string owned_name;                    // guarded by mutex
        glib_ptr::MainContext context;             // guarded by mutex: late replies go from here
        std::vector<GDBusConnection *> owner_told; // guarded by mutex
        std::deque<Delayed> delayed;               // guarded by mutex
    };
    static gpointer ref(Answers *answers);
    static void unref(gpointer answers);

    glib_ptr::MainContext context_;
    glib_ptr::MainLoop loop_;
    glib_ptr::Object<GDBusServer> server_;
    std::vector<glib_ptr::Object<GDBusConnection>> connections_;
    GThread *thread_ = nullptr;
    Answers *answers_ = new Answers();
};

} // namespace query_storage::test

#endif
