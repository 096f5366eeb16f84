// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/bus.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace query_storage::test {

namespace {

// Bounds two waits in milliseconds: the one for the daemon's address line and the one for the
// reply to ReloadConfig.
constexpr int kStartTimeoutMs = 10000;

// As root, the daemon raises its descriptor limit to 65536, and without
// CAP_SYS_RESOURCE (root in a container) says it could not, at every
// start. No limit set before it starts avoids that: raising the hard limit
// needs the same capability. The line tells nothing about the test, so it
// is taken out of the daemon's stderr; every other line passes.
constexpr const char kFdLimitLine[] =
    "dbus-daemon\\[[0-9]+\\]: org\\.freedesktop\\.DBus\\.Error\\.AccessDenied: "
    "Failed to set fd limit to [0-9]+: Operation not permitted";

// Goes into the extra configuration file. Mandatory policy is applied after the other contexts, so
// this deny wins over whatever the main configuration allows.
constexpr const char kRefuseStartService[] =
    "<busconfig><policy context=\"mandatory\">"
    "<deny send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\""
    " send_member=\"StartServiceByName\"/>"
    "</policy></busconfig>\n";

// The length -1 means the text up to its first NUL.
bool write_file(const std::string &path, const std::string &contents)
{
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(path.c_str(), contents.c_str(), -1, &error)) {
        std::fprintf(stderr, "private bus: %s\n", error->message);
        return false;
    }
    return true;
}


} // namespace

PrivateBus::~PrivateBus()
{
    stop();
}

// Sets both paths, so it must run before refuse_start_service(). With unix:dir= the daemon picks
// the socket's name itself, so the address is known only once it prints it. The extra file is
// normally absent, hence ignore_missing, and comes last so that its rules are added to those of
// private-bus.conf.
bool PrivateBus::write_config()
{
    config_path_ = directory_ + "/bus.conf";
    extra_path_ = directory_ + "/extra.conf";
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <listen>unix:dir=" + directory_ + "</listen>\n"
        "  <include>" + test_data_dir() + "/private-bus.conf</include>\n"
        "  <include ignore_missing=\"yes\">" + extra_path_ + "</include>\n"
        "</busconfig>\n";
    return write_file(config_path_, config);
}

// The order matters: the configuration must exist before the daemon reads it, and the filter must
// be running before the daemon has anything to say. An early return leaves the directory to the
// destructor's stop().
bool PrivateBus::start()
{
    directory_ = make_temp_dir("query-storage-bus");
    if (!write_config())
        return false;

    // The filter reads the daemon's stderr from a pipe and ends when the
    // daemon (the only writer) has gone.
    int fds[2];
    // Close-on-exec keeps stray copies of the pipe out of child processes: a write end left open
    // in one would keep grep from ever meeting the end of its input.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("private bus: pipe");
        return false;
    }
    UniqueFd filter_in(fds[0]), daemon_err(fds[1]);
    ChildProcess::Options filter;
    filter.stdin_fd = filter_in.get();
    filter.stdout_fd = STDERR_FILENO;
    filter.die_with_parent = true;
    // The pattern must match the whole line (-x) for the line to be dropped (-v), so a longer
    // message that merely contains it still passes. Line buffering lets each message out as it
    // comes.
    if (!stderr_filter_.start({"grep", "--line-buffered", "-v", "-x", "-E", kFdLimitLine},
                              filter)) {
        std::fprintf(stderr, "private bus: cannot start grep to filter the daemon's stderr\n");
        return false;
    }
    // Only grep should hold the read end. With a copy kept here, a daemon writing after grep had
    // died would fill the pipe and block instead of getting an error.
    filter_in.reset();

    std::string daemon = dbus_daemon_path();
    ChildProcess::Options options;
    options.stdout_pipe = true;
    options.stderr_fd = daemon_err.get();
    options.die_with_parent = true;
    if (!daemon_.start({daemon, "--nofork", "--print-address", "--config-file=" + config_path_},
                       options)) {
        std::fprintf(stderr, "private bus: cannot start %s\n", daemon.c_str());
        // Closed before stop(), which waits for the filter: while this write end is open grep sees
        // no end of input, and the wait would run its full time and end in a kill.
        daemon_err.reset();
        stop();
        return false;
    }
    daemon_err.reset();

    // An address line shows that the daemon is listening. Silence past the timeout and an empty
    // line both count as a failed start.
    bool ok = read_line(daemon_.out().get(), address_, kStartTimeoutMs) && !address_.empty();
    daemon_.out().reset();
    if (!ok) {
        std::fprintf(stderr, "private bus: %s printed no address\n", daemon.c_str());
        stop();
        return false;
    }
    // Replaces any earlier value, so this process and the children that inherit its environment
    // take the private bus for the system bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    return true;
}

// The daemon goes first because the filter ends only after it, and the directory last because it
// holds the daemon's socket and configuration. The destructor calls this again after an explicit
// stop, with directory_ empty by then.
void PrivateBus::stop(int grace_ms)
{
    daemon_.stop(grace_ms);
    // The daemon gone, the filter meets the end of its input.
    if (stderr_filter_.running() && !stderr_filter_.wait(kStopGraceMs))
        stderr_filter_.stop(0, SIGKILL);
    remove_tree(directory_);
    directory_.clear();
}

// Uses a connection of its own rather than GIO's shared one, so closing it disturbs no other user
// of the bus. Needs address_, so start() must have succeeded.
bool PrivateBus::reload_config()
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        std::fprintf(stderr, "private bus: %s\n", error->message);
        return false;
    }
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReloadConfig", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kStartTimeoutMs, nullptr,
        &error);
    if (!reply) {
        std::fprintf(stderr, "private bus: ReloadConfig: %s\n", error->message);
        return false;
    }
    return g_dbus_connection_close_sync(connection, nullptr, nullptr);
}

// Adds or removes the extra file, then has the running daemon read its configuration again. The
// result of the removal is ignored: lifting a refusal that was never made finds no file, and the
// include allows that.
bool PrivateBus::refuse_start_service(bool refuse)
{
    if (refuse) {
        if (!write_file(extra_path_, kRefuseStartService))
            return false;
    } else {
        std::remove(extra_path_.c_str());
    }
    return reload_config();
}

// Removes the socket file only if bind() succeeded, so a path that was already taken by something
// else is left alone.
LogSocket::~LogSocket()
{
    if (fd_.valid())
        unlink(path_.c_str());
}

// Returns a descriptor the caller owns, or -1 after saying why. The path must be shorter than
// sun_path to leave room for a NUL: where that holds 108 bytes, 107 characters fit and 108 are
// refused.
int bind_unix(const std::string &path, int type)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "unix socket: path too long: %s\n", path.c_str());
        return -1;
    }
    // copy() writes no terminating NUL; the zeroed address supplies it.
    path.copy(address.sun_path, path.size());
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // Comes before close(), which could change the errno being reported.
        std::perror(path.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool LogSocket::bind(const std::string &path)
{
    fd_.reset(bind_unix(path, SOCK_DGRAM));
    if (!fd_.valid())
        return false;
    path_ = path;
    return true;
}

// Empties the queue without blocking: recv() fails once nothing is waiting, which ends the loop.
// An empty datagram gives 0 and is kept as an empty message; one over 8192 bytes is cut to that
// size.
std::vector<std::string> LogSocket::take()
{
    std::vector<std::string> messages;
    char buffer[8192];
    ssize_t n;
    while (fd_.valid() && (n = recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
        messages.emplace_back(buffer, size_t(n));
    return messages;
}

// Nothing here accepts. The kernel completes connections into the backlog, so a client's connect
// succeeds and its first read then waits.
bool SilentSocket::listen_at(const std::string &path)
{
    fd_.reset(bind_unix(path, SOCK_STREAM));
    return fd_.valid() && listen(fd_.get(), 8) == 0;
}

HelloOnlyBus::~HelloOnlyBus()
{
    if (thread_) {
        // The quit is queued in the loop's context rather than called from here: g_main_loop_run()
        // marks the loop as running, so a quit made before the thread got that far would be lost
        // and the join would hang.
        g_main_context_invoke(
            context_.get(),
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop *>(loop));
                return gboolean(G_SOURCE_REMOVE);
            },
            loop_.get());
        g_thread_join(thread_);
    }
    if (server_)
        g_dbus_server_stop(server_.get());
    for (auto &connection : connections_)
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    // Drops only this object's share: a message filter or a pending timer may still hold the
    // answers.
    unref(answers_);
}

gpointer HelloOnlyBus::ref(Answers *answers)
{
    answers->refs.fetch_add(1, std::memory_order_relaxed);
    return answers;
}

void HelloOnlyBus::unref(gpointer answers)
{
    auto *a = static_cast<Answers *>(answers);
    // Acquire-release ordering makes the other threads' last writes visible to the one that
    // deletes.
    if (a->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete a;
}

// With hello_delay_ms at 0, Hello is answered at once. A null or empty owned_name leaves every
// call but Hello unanswered. The thread starts last, when all it uses is in place.
bool HelloOnlyBus::start(const std::string &socket_path, int hello_delay_ms,
                         const char *owned_name)
{
    context_.reset(g_main_context_new());
    {
        std::lock_guard<std::mutex> lock(answers_->mutex);
        answers_->hello_delay_ms = hello_delay_ms;
        answers_->owned_name = owned_name ? owned_name : "";
        answers_->context.reset(g_main_context_ref(context_.get()));
    }
    loop_.reset(g_main_loop_new(context_.get(), FALSE));
    g_autofree gchar *guid = g_dbus_generate_guid();
    std::string address = "unix:path=" + socket_path;
    g_autoptr(GError) error = nullptr;
    // The server's signals come in the context that is thread-default when
    // it is made: the one its thread runs.
    g_main_context_push_thread_default(context_.get());
    server_.reset(g_dbus_server_new_sync(address.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid,
                                         nullptr, nullptr, &error));
    if (server_) {
        // Connected before the server starts, so no client can arrive unhandled.
        g_signal_connect(server_.get(), "new-connection", G_CALLBACK(on_new_connection), this);
        g_dbus_server_start(server_.get());
    }
    g_main_context_pop_thread_default(context_.get());
    if (!server_) {
        std::fprintf(stderr, "hello-only bus: %s\n", error->message);
        return false;
    }
    thread_ = g_thread_new("hello-only-bus", run, this);
    return true;
}

gpointer HelloOnlyBus::run(gpointer self)
{
    auto *bus = static_cast<HelloOnlyBus *>(self);
    g_main_context_push_thread_default(bus->context_.get());
    g_main_loop_run(bus->loop_.get());
    g_main_context_pop_thread_default(bus->context_.get());
    return nullptr;
}

gboolean HelloOnlyBus::on_new_connection(GDBusServer *, GDBusConnection *connection,
                                         gpointer self)
{
    auto *bus = static_cast<HelloOnlyBus *>(self);
    g_dbus_connection_add_filter(connection, on_message, ref(bus->answers_), unref);
    // The reference keeps the connection open after the handler returns, and TRUE claims it. No
    // lock is needed: the destructor reads the list only after joining this thread.
    bus->connections_.emplace_back(G_DBUS_CONNECTION(g_object_ref(connection)));
    return TRUE;
}

// Each held reply has its own timer, and each timer sends one reply: two delayed Hellos make two
// entries and two firings. The reply is taken out under the lock and sent after it is released.
gboolean HelloOnlyBus::send_delayed(gpointer answers)
{
    auto *a = static_cast<Answers *>(answers);
    Delayed delayed;
    {
        std::lock_guard<std::mutex> lock(a->mutex);
        if (a->delayed.empty())
            return G_SOURCE_REMOVE;
        delayed = std::move(a->delayed.front());
        a->delayed.pop_front();
    }
    g_dbus_connection_send_message(delayed.first.get(), delayed.second.get(),
                                   G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

// Runs on GDBus's worker thread; every incoming message stops here.
GDBusMessage *HelloOnlyBus::on_message(GDBusConnection *connection, GDBusMessage *message,
                                       gboolean incoming, gpointer answers)
{
    // Outgoing messages pass through the same filter; stopping them would swallow the replies sent
    // below.
    if (!incoming)
        return message;
    auto *a = static_cast<Answers *>(answers);
    const bool call = g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL;
    const gchar *member = g_dbus_message_get_member(message);
    g_autoptr(GDBusMessage) reply = nullptr;
    if (call && g_strcmp0(member, "Hello") == 0) {
        reply = g_dbus_message_new_method_reply(message);
        g_dbus_message_set_body(reply, g_variant_new("(s)", ":1.1"));
        std::lock_guard<std::mutex> lock(a->mutex);
        if (a->hello_delay_ms > 0) {
            // Sent from the bus's own thread when the timer fires, the
            // oldest reply held first.
            a->delayed.emplace_back(G_DBUS_CONNECTION(g_object_ref(connection)),
                                    G_DBUS_MESSAGE(g_steal_pointer(&reply)));
            g_autoptr(GSource) timer = g_timeout_source_new(guint(a->hello_delay_ms));
            g_source_set_callback(timer, send_delayed, ref(a), unref);
            g_source_attach(timer, a->context.get());
        }
    } else if (call && (g_strcmp0(member, "AddMatch") == 0 ||
                        g_strcmp0(member, "GetNameOwner") == 0)) {
        GVariant *body = g_dbus_message_get_body(message);
        const gchar *name = nullptr;
        // The name is borrowed from the message body, so it is valid only until the message is
        // released at the end.
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)")))
            g_variant_get(body, "(&s)", &name);
        std::lock_guard<std::mutex> lock(a->mutex);
        // GetNameOwner is answered once per connection, and only for owned_name: a first call gets
        // ":1.2", a repeat on the same connection gets silence. The pointers serve only for
        // comparison; connections_ keeps the objects alive, so an address is not reused.
        auto &told = a->owner_told;
        if (a->owned_name.empty()) {
            // Hello only.
        } else if (g_strcmp0(member, "AddMatch") == 0) {
            reply = g_dbus_message_new_method_reply(message);
        } else if (a->owned_name == (name ? name : "") &&
                   std::find(told.begin(), told.end(), connection) == told.end()) {
            told.push_back(connection);
            reply = g_dbus_message_new_method_reply(message);
            g_dbus_message_set_body(reply, g_variant_new("(s)", ":1.2"));
        }
    }
    // Still null for a call left unanswered and for a Hello whose reply was handed to a timer.
    if (reply)
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
    // The filter owns the message, and returning null ends its handling. Passed on, an unanswered
    // call would get an error reply from GDBus itself, and the bus would no longer be mute.
    g_object_unref(message);
    return nullptr;
}

} // namespace query_storage::test
