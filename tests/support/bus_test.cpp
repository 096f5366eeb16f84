// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The private bus's daemon when it does not end on SIGTERM: stop() still
// returns, the daemon killed and reaped, so a hung daemon costs a test a
// bounded time instead of the whole run's time-out.
#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

#include "tests/support/bus.h"

namespace query_storage::test {
namespace {

// Short, as the daemon is known not to end; the default is for real ones.
constexpr int kGraceMs = 200;

TEST(PrivateBus, StopKillsADaemonThatDoesNotEnd)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    const pid_t pid = bus.pid();
    ASSERT_GT(pid, 0);
    // A stopped process leaves SIGTERM pending: it runs no handler and does
    // not exit until it is continued, or killed.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);

    bus.stop(kGraceMs);

    EXPECT_EQ(bus.pid(), -1);
    // Killed and reaped: not even a zombie is left.
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

} // namespace
} // namespace query_storage::test
