// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The plug-in's log lines in storage-query: forwarded to the system log
// unless --no-syslog, echoed on stderr with --verbose.
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include "tests/support/log_lines.h"
#include "tests/support/param_name.h"
#include "tests/tools/storage_query_fixture.h"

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

// Splits "<PRI>Mmm dd hh:mm:ss REST" into PRI and REST; false if the
// message has not that form.
bool split_syslog_head(const std::string &message, int *priority, std::string *rest)
{
    size_t close = message.find('>');
    if (message.empty() || message[0] != '<' || close == std::string::npos || close == 1 ||
        message.find_first_not_of("0123456789", 1) != close)
        return false;
    *priority = std::stoi(message.substr(1, close - 1));
    // "Mmm dd hh:mm:ss ": the day padded with a space, as the C library writes it.
    const std::string stamp = message.substr(close + 1, 16);
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string shape = "Aaa 9d 99:99:99 "; // A, a: letters; 9: digit; d: digit or space
    const size_t month = months.find(stamp.substr(0, 3));
    if (stamp.size() != shape.size() || month == std::string::npos || month % 3 != 0)
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = stamp[i];
        const bool digit = c >= '0' && c <= '9';
        const bool fits = shape[i] == '9' ? digit
                          : shape[i] == 'd' ? digit || c == ' '
                          : shape[i] == 'A' || shape[i] == 'a' ? g_ascii_isalpha(c)
                                                               : c == shape[i];
        if (!fits)
            return false;
    }
    *rest = message.substr(close + 1 + shape.size());
    return true;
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
