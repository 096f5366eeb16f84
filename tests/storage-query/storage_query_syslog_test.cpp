// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The plug-in's log lines in storage-query: forwarded to the system log
// unless --no-syslog, echoed on stderr with --verbose.
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include "tests/storage-query/storage_query_fixture.h"
#include "tests/support/interposers.h"
#include "tests/support/plugin_test.h"

namespace query_storage::test {
namespace {

TEST_F(StorageQuery, VerboseEchoesThePluginsLogWithPriorityNames)
{
    ToolRun absent = query({"--verbose"});
    ASSERT_TRUE(absent.exited);
    EXPECT_EQ(absent.err, "info: libquery-storage: No name: com.vorn.Storage\n"
                          "storage-query: com.vorn.Storage is not on the system bus\n");

    start_service(kThree);
    ASSERT_TRUE(service.set_reply("error"));
    ToolRun failing = query({"--verbose"});
    ASSERT_TRUE(failing.exited);
    const std::string failed = "error: " + kErrorReplyLine.text + "\n";
    EXPECT_EQ(failing.err.rfind("debug: libquery-storage: Name com.vorn.Storage appeared\n" +
                                    failed, 0),
              0u)
        << failing.err;
}

struct SyslogCase {
    const char *name;
    bool service;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines; // after "<PRI>Mmm dd hh:mm:ss "
    std::vector<int> priorities;    // facility and level, as sent
};

class Syslog : public StorageQuery, public ::testing::WithParamInterface<SyslogCase>
{
};

// Whether `stamp` is "Mmm dd hh:mm:ss ", as the C library's syslog() writes
// it: an English month, the day of the month padded to two places with a
// space before a single digit (" 1" to "31"), the time of day.
bool is_syslog_stamp(const std::string &stamp)
{
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (stamp.size() != 16 || stamp[3] != ' ' || stamp[6] != ' ' || stamp[9] != ':' ||
        stamp[12] != ':' || stamp[15] != ' ')
        return false;
    const size_t month = months.find(stamp.substr(0, 3));
    if (month == std::string::npos || month % 3 != 0)
        return false;
    auto digit = [&](size_t i) { return g_ascii_isdigit(stamp[i]) ? stamp[i] - '0' : -1; };
    const int day = stamp[4] == ' ' ? digit(5) : digit(4) * 10 + digit(5);
    if (digit(5) < 0 || (stamp[4] != ' ' && digit(4) < 1) || day < 1 || day > 31)
        return false;
    const int hour = digit(7) * 10 + digit(8), minute = digit(10) * 10 + digit(11),
              second = digit(13) * 10 + digit(14);
    return digit(7) >= 0 && digit(8) >= 0 && digit(10) >= 0 && digit(11) >= 0 &&
           digit(13) >= 0 && digit(14) >= 0 && hour < 24 && minute < 60 && second < 61;
}

// Splits "<PRI>Mmm dd hh:mm:ss REST" into PRI and REST; false if the
// message has not that form.
bool split_syslog_head(const std::string &message, int *priority, std::string *rest)
{
    size_t close = message.find('>');
    if (message.empty() || message[0] != '<' || close == std::string::npos || close == 1 ||
        message.find_first_not_of("0123456789", 1) != close)
        return false;
    const std::string stamp = message.substr(close + 1, 16);
    if (!is_syslog_stamp(stamp))
        return false;
    *priority = std::stoi(message.substr(1, close - 1));
    *rest = message.substr(close + 1 + stamp.size());
    return true;
}

// The date of a run must not decide what the parser accepts.
TEST(SyslogStamp, AcceptsTheCLibrarysShapeOnAnyDayOnly)
{
    const struct {
        const char *message;
        bool accepted;
    } cases[] = {
        {"<14>Jan  1 21:05:34 x: y", true},  // one-digit day, padded before it
        {"<14>Jan  9 00:00:00 x: y", true},
        {"<14>Feb 10 09:59:59 x: y", true},  // two-digit days
        {"<14>Dec 31 23:59:60 x: y", true},  // a leap second
        {"<14>Jan 1  21:05:34 x: y", false}, // padded after the digit
        {"<14>Jan 01 21:05:34 x: y", false}, // zero-padded
        {"<14>Jan 1 21:05:34 x: y", false},  // not padded
        {"<14>Jan  0 21:05:34 x: y", false},
        {"<14>Jan 32 21:05:34 x: y", false},
        {"<14>Jan    21:05:34 x: y", false},
        {"<14>jan  1 21:05:34 x: y", false},
        {"<14>Jna  1 21:05:34 x: y", false},
        {"<14>Jan  1 24:05:34 x: y", false},
        {"<14>Jan  1 21:5:34  x: y", false},
        {"<14>Jan  1 21-05-34 x: y", false},
        {"<>Jan  1 21:05:34 x: y", false},
        {"14>Jan  1 21:05:34 x: y", false},
        {"<14>Jan  1 21:05", false},
    };
    for (const auto &c : cases) {
        int priority = -1;
        std::string rest;
        EXPECT_EQ(split_syslog_head(c.message, &priority, &rest), c.accepted) << c.message;
        if (c.accepted) {
            EXPECT_EQ(priority, 14) << c.message;
            EXPECT_EQ(rest, "x: y") << c.message;
        }
    }
}

// The plug-in's lines reach the system log as the C library's syslog()
// sends them for a program that never called openlog(): LOG_USER, the
// program's name as identity.
TEST_P(Syslog, ForwardsThePluginsLinesUnlessTold)
{
    const SyslogCase &c = GetParam();
    if (c.service)
        start_service(kThree);
    ToolRun run = query(c.args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status) << run.err;

    std::vector<std::string> received = system_log.take();
    ASSERT_EQ(received.size(), c.lines.size());
    for (size_t i = 0; i < received.size(); ++i) {
        int priority = -1;
        std::string rest;
        ASSERT_TRUE(split_syslog_head(received[i], &priority, &rest)) << received[i];
        EXPECT_EQ(priority, c.priorities[i]) << received[i];
        EXPECT_EQ(rest, c.lines[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    StorageQuery, Syslog,
    ::testing::Values(
        SyslogCase{"ServiceAbsent", false, {}, kExitQueryFailed,
                   {"storage-query: " + kNoNameLine.text}, {LOG_USER | LOG_INFO}},
        SyslogCase{"ServicePresent", true, {}, 0,
                   {"storage-query: " + kAppearedLine.text}, {LOG_USER | LOG_DEBUG}},
        SyslogCase{"NoSyslog", false, {"--no-syslog"}, kExitQueryFailed, {}, {}},
        SyslogCase{"NoSyslogWithVerbose", true, {"--no-syslog", "--verbose"}, 0, {}, {}}),
    param_name<SyslogCase>);

} // namespace
} // namespace query_storage::test
