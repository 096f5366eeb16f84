// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The one wait for a child's end: bounded when the child does not end,
// prompt when it does, with the status kept; stop() gives a grace, then
// kills. And the private bus's daemon's stderr without the one line it
// prints at every start as root in a container.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/bus.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace query_storage::test {
namespace {

constexpr int kEndMs = 10000;
// Short, as the child is known not to end.
constexpr int kShortMs = 200;

gint64 ms_since(gint64 start)
{
    return (g_get_monotonic_time() - start) / 1000;
}

bool gone(pid_t pid)
{
    errno = 0;
    return kill(pid, 0) == -1 && errno == ESRCH;
}

// A child that waits for input that never comes: it ends only when told.
void start_waiting_child(ChildProcess &child)
{
    ChildProcess::Options options;
    options.stdin_pipe = true;
    ASSERT_TRUE(child.start({"cat"}, options));
    ASSERT_GT(child.pid(), 0);
}

struct Ending {
    const char *name;
    const char *script;
    int exit_code;
};

// By name: gtest would print the bytes, padding included, which memcheck
// rightly calls uninitialised.
void PrintTo(const Ending &ending, std::ostream *os)
{
    *os << ending.name;
}

class ChildEnd : public ::testing::TestWithParam<Ending> {};

TEST_P(ChildEnd, IsSeenWithItsStatus)
{
    ChildProcess child;
    ASSERT_TRUE(child.start({"sh", "-c", GetParam().script}, {}));
    const pid_t pid = child.pid();

    ASSERT_TRUE(child.wait(kEndMs));
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.pid(), -1);
    EXPECT_EQ(child.exit_code(), GetParam().exit_code);
    EXPECT_TRUE(gone(pid)) << "reaped";
}

INSTANTIATE_TEST_SUITE_P(ChildProcess, ChildEnd,
                         ::testing::Values(Ending{"Exits", "exit 3", 3},
                                           Ending{"Signalled", "kill -TERM $$", 128 + SIGTERM}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ChildProcess, WaitIsBoundedForAChildThatDoesNotEnd)
{
    ChildProcess child;
    ASSERT_NO_FATAL_FAILURE(start_waiting_child(child));
    const gint64 start = g_get_monotonic_time();

    EXPECT_FALSE(child.wait(kShortMs));
    EXPECT_GE(ms_since(start), kShortMs);
    EXPECT_LT(ms_since(start), kEndMs);
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.exit_code(), -1);
}

TEST(ChildProcess, EndIsSeenPromptly)
{
    ChildProcess child;
    ASSERT_NO_FATAL_FAILURE(start_waiting_child(child));
    const gint64 start = g_get_monotonic_time();
    child.in().reset();

    ASSERT_TRUE(child.wait(kEndMs));
    EXPECT_EQ(child.exit_code(), 0);
    // Far below the bound: the wait looks at least every few milliseconds.
    EXPECT_LT(ms_since(start), kEndMs / 10);
}

TEST(ChildProcess, StopEndsAChildThatTakesTheSignal)
{
    ChildProcess child;
    ASSERT_NO_FATAL_FAILURE(start_waiting_child(child));
    const pid_t pid = child.pid();

    EXPECT_TRUE(child.stop(kEndMs));
    EXPECT_EQ(child.exit_code(), 128 + SIGTERM);
    EXPECT_TRUE(gone(pid));
}

TEST(ChildProcess, StopKillsAChildThatDoesNotEndWithinTheGrace)
{
    ChildProcess child;
    ChildProcess::Options options;
    options.stdin_pipe = options.stdout_pipe = true;
    // SIGTERM ignored, as a hung program might have it, from "ready" on.
    ASSERT_TRUE(child.start({"sh", "-c", "trap '' TERM; echo ready; exec cat"}, options));
    const pid_t pid = child.pid();
    ASSERT_GT(pid, 0);
    std::string line;
    ASSERT_TRUE(read_line(child.out().get(), line, kEndMs));
    ASSERT_EQ(line, "ready");

    EXPECT_FALSE(child.stop(kShortMs));
    EXPECT_EQ(child.exit_code(), 128 + SIGKILL);
    EXPECT_TRUE(gone(pid));
}

TEST(ChildProcess, DestructorKillsAndReaps)
{
    pid_t pid;
    {
        ChildProcess child;
        ASSERT_NO_FATAL_FAILURE(start_waiting_child(child));
        pid = child.pid();
    }
    EXPECT_TRUE(gone(pid));
}

TEST(UniqueFd, ClosesWhatItOwnsAndHandsItOn)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        UniqueFd read_end(fds[0]);
        UniqueFd moved(std::move(read_end));
        EXPECT_FALSE(read_end.valid());
        EXPECT_EQ(moved.get(), fds[0]);
        UniqueFd write_end(fds[1]);
        write_end.reset();
        EXPECT_EQ(fcntl(fds[1], F_GETFD), -1) << "closed by reset()";
    }
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "closed when its owner went";
}

// The daemon's stderr, as the test's: written to a file for the case.
class BusStderr : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_dir("query-storage-stderr");
        path_ = dir_ + "/stderr";
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
        close(file);
    }
    void TearDown() override { restore(); remove_tree(dir_); }

    std::string restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
        gchar *text = nullptr;
        std::string contents;
        if (g_file_get_contents(path_.c_str(), &text, nullptr, nullptr))
            contents = text;
        g_free(text);
        return contents;
    }

    std::string dir_, path_;
    int saved_ = -1;
};

TEST_F(BusStderr, KeepsTheDaemonsErrorsButNotItsFdLimit)
{
    {
        PrivateBus bus;
        ASSERT_TRUE(bus.start());
        // A real error: a configuration it cannot read, which the daemon
        // reports on stderr when told to reload it.
        ASSERT_TRUE(g_file_set_contents((bus.directory() + "/extra.conf").c_str(),
                                        "<busconfig><nonsense/>", -1, nullptr));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
            bus.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_TRUE(connection) << error->message;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReloadConfig", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kEndMs, nullptr, &error);
        EXPECT_FALSE(reply) << "a configuration it cannot read";
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        bus.stop();
    }
    const std::string text = restore();
    EXPECT_NE(text.find("Unable to reload configuration"), std::string::npos) << text;
    EXPECT_EQ(text.find("Failed to set fd limit"), std::string::npos) << text;
}

} // namespace
} // namespace query_storage::test
