// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The buses of a test and the sockets a program under test is pointed at
// instead of the machine's: a private dbus-daemon standing in for the
// system bus, buses that fail the way a real one can, and a socket standing
// in for the system log. The fake buses run in the test's own process, at a
// socket path the test chooses (DBUS_SYSTEM_BUS_ADDRESS=unix:path=PATH).
#ifndef QUERY_STORAGE_TEST_BUS_H
#define QUERY_STORAGE_TEST_BUS_H

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <sys/types.h>

#include "support/glib_ptr.h"
#include "tests/support/process.h"

namespace query_storage::test {

// A private dbus-daemon for one test process, standing in for the system
// bus: start() points DBUS_SYSTEM_BUS_ADDRESS at it, so the plug-in and the
// service find it as GIO's system bus.
class PrivateBus
{
public:
    PrivateBus() = default;
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    ~PrivateBus();

    // Starts the daemon and sets DBUS_SYSTEM_BUS_ADDRESS; false on failure
    // (the reason goes to stderr).
    bool start();
    // Stops the daemon: SIGTERM, SIGKILL if it has not ended grace_ms
    // later, then reaps it.
    static constexpr int kStopGraceMs = 5000;
    void stop(int grace_ms = kStopGraceMs);

    // The daemon's, or -1 when none runs.
    pid_t pid() const { return daemon_.pid(); }
    const std::string &address() const { return address_; }
    const std::string &directory() const { return directory_; }

    // Makes the bus refuse StartServiceByName, a call GIO's proxy set-up
    // makes and does not forgive when refused, or lifts the refusal. The
    // configuration is reloaded before this returns.
    bool refuse_start_service(bool refuse);

private:
    bool write_config();
    bool reload_config();

    std::string directory_;
    std::string config_path_;
    std::string extra_path_;
    std::string address_;
    ChildProcess daemon_;
    // What the daemon writes to stderr passes through this on to ours.
    ChildProcess stderr_filter_;
};

// A unix socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound at path, close-on-
// exec; -1 (reason on stderr) on failure.
int bind_unix(const std::string &path, int type);

// A datagram socket standing in for the system log's (/dev/log), for a
// program under test pointed at it: what it receives, no other program
// sees, and nothing of the test's reaches the machine's system log.
class LogSocket {
public:
    LogSocket() = default;
    LogSocket(const LogSocket &) = delete;
    LogSocket &operator=(const LogSocket &) = delete;
    ~LogSocket();

    // Binds a socket at path; false (reason on stderr) on failure.
    bool bind(const std::string &path);
    const std::string &path() const { return path_; }
    // The messages received since the previous call, in order.
    std::vector<std::string> take();

private:
    UniqueFd fd_;
    std::string path_;
};

// A unix socket that takes connections and never answers, as a bus daemon
// that was stopped (SIGSTOP) does: the kernel still queues the connection,
// so a client connects and then waits for an answer that never comes.
class SilentSocket
{
public:
    SilentSocket() = default;
    SilentSocket(const SilentSocket &) = delete;
    SilentSocket &operator=(const SilentSocket &) = delete;

    // Binds and listens at path; false (reason on stderr) on failure.
    bool listen_at(const std::string &path);

private:
    UniqueFd fd_;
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
