// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-query when the plug-in cannot answer: the service absent, its
// queries failing, the bus missing or mute, the bus going away mid-run.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/storage-query/storage_query_fixture.h"
#include "tests/support/bus.h"
#include "tests/support/host.h"
#include "tests/support/interposers.h"
#include "tests/support/plugin_test.h"

namespace query_storage::test {
namespace {

TEST_F(StorageQuery, ServiceAbsentIsSaidAndFails)
{
    ToolRun run = query({});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed);
    EXPECT_EQ(run.err, "storage-query: com.vorn.Storage is not on the system bus\n");
    // What the host would get meanwhile.
    EXPECT_EQ(run.out, R"(service  com.vorn.Storage (not on the bus)
mask     0x80000040 (storage media, count failed)
count    -1 (failed)
values   -1 (failed)
)");
}

struct FailureCase {
    const char *name;
    const char *reply;
    std::vector<std::string> args;
    const char *answers; // the round's answers, as JSON members
    // Code and message, as listed in the JSON; the messages on stderr too.
    std::vector<std::pair<std::string, std::string>> errors;
};

class FailedQuery : public StorageQuery, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(FailedQuery, IsReportedWithThePluginsReason)
{
    const FailureCase &c = GetParam();
    start_service(kThree);
    ASSERT_TRUE(service.set_reply(c.reply));
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = query(args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed);

    std::string json_errors, stderr_lines;
    for (const auto &[code, message] : c.errors) {
        json_errors += std::string(json_errors.empty() ? "" : ",") + R"({"code":")" + code +
                       R"(","message":")" + message + "\"}";
        stderr_lines += "storage-query: " + message + "\n";
    }
    EXPECT_EQ(run.out, R"({"format":1,"round":1,"rounds":1,"service":"com.vorn.Storage","present":true,)" +
                           std::string(c.answers) + ",\"errors\":[" + json_errors + "]}\n");
    EXPECT_EQ(run.err, stderr_lines);
}

const char kAllFailed[] = R"("mask":2147483712,"count":-1,"values":-1,"storages":null)";
const std::pair<std::string, std::string> kNoAnswer = {
    "query-failed", "the plug-in could not answer: types, count, values"};
const std::pair<std::string, std::string> kErrorReply = {"plugin-error",
                                                         "plug-in: " + kErrorReplyLine.text};

INSTANTIATE_TEST_SUITE_P(
    StorageQuery, FailedQuery,
    ::testing::Values(
        FailureCase{"ErrorReply", "error", {}, kAllFailed, {kNoAnswer, kErrorReply}},
        // The count comes from the cache the type query filled; only the
        // values need another call.
        FailureCase{"ErrorAfterTheCount", "error-after 1", {},
                    R"("mask":64,"count":3,"values":-1,"storages":null)",
                    {{"query-failed", "the plug-in could not answer: values"}, kErrorReply}},
        FailureCase{"WrongReplyType", "wrong-type", {}, kAllFailed, {kNoAnswer}},
        FailureCase{"NoReplyWithinTimeout", "none", {"--timeout", "200"}, kAllFailed,
                    {kNoAnswer, {"plugin-error", "plug-in: " + kTimeoutLine.text}}}),
    param_name<FailureCase>);

// What DBUS_SYSTEM_BUS_ADDRESS points at.
enum class BusKind {
    private_bus, // the fixture's bus
    absent,      // a socket nobody listens at
    silent,      // SilentSocket
    hello_only,  // HelloOnlyBus
    late_hello,  // HelloOnlyBus answering Hello kLateHelloMs late
    stalls_set_up, // HelloOnlyBus saying the service is there, then mute
};

// Late, but within the --wait of the case that uses it.
constexpr int kLateHelloMs = 2500;

struct RunFailureCase {
    const char *name;
    BusKind bus;
    std::vector<std::string> args;
    int status;
    const char *code;        // the JSON error code
    std::string message;     // on stderr after "storage-query: ", and in the JSON;
                             // ADDRESS stands for the bus's address
    int within_ms = 0;       // the most each run may take; 0: unchecked
};

std::string with_address(std::string text, const std::string &address)
{
    for (size_t at; (at = text.find("ADDRESS")) != std::string::npos;)
        text.replace(at, 7, address);
    return text;
}

class RunFailure : public StorageQuery, public ::testing::WithParamInterface<RunFailureCase>
{
};

// Each failure that ends the run before any round: the message on stderr,
// nothing on stdout; with --json the same message as one JSON object.
TEST_P(RunFailure, IsReportedOnStderrAndAsJson)
{
    const RunFailureCase &c = GetParam();
    ToolProcess::Env env;
    SilentSocket silent;
    HelloOnlyBus hello_only;
    const std::string socket = dir + "/other-bus";
    const std::string message = with_address(c.message, "unix:path=" + socket);
    if (c.bus == BusKind::silent) {
        ASSERT_TRUE(silent.listen_at(socket));
    }
    if (c.bus == BusKind::hello_only || c.bus == BusKind::late_hello ||
        c.bus == BusKind::stalls_set_up) {
        ASSERT_TRUE(hello_only.start(socket, c.bus == BusKind::late_hello ? kLateHelloMs : 0,
                                     c.bus == BusKind::stalls_set_up ? "com.vorn.Storage"
                                                                     : nullptr));
    }
    if (c.bus != BusKind::private_bus)
        env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket);

    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "table");
        std::vector<std::string> args = c.args;
        if (json)
            args.push_back("--json");
        const gint64 start = g_get_monotonic_time();
        ToolRun run = query(args, env);
        const gint64 took_ms = (g_get_monotonic_time() - start) / 1000;
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, "storage-query: " + message + "\n");
        if (c.within_ms) {
            EXPECT_LE(took_ms, c.within_ms);
        }
        EXPECT_EQ(run.out, json ? R"({"format":1,"error":")" + std::string(c.code) + R"(","message":")" +
                                      message + "\"}\n"
                                : "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    StorageQuery, RunFailure,
    ::testing::Values(
        RunFailureCase{"NoPlugin", BusKind::private_bus, {"--plugin", "/nonexistent/libquery-storage.so"},
                       kExitUsage, "no-plugin",
                       "cannot load the plug-in: /nonexistent/libquery-storage.so: cannot open "
                       "shared object file: No such file or directory"},
        RunFailureCase{"NoBus", BusKind::absent, {}, kExitQueryFailed, "no-bus",
                       "cannot connect to the system bus at ADDRESS: Could not connect: No such "
                       "file or directory"},
        // The wait is bounded even when the bus never answers.
        RunFailureCase{"BusNeverAnswers", BusKind::silent, {"--wait", "1000", "--timeout", "500"},
                       kExitQueryFailed, "no-bus",
                       "cannot connect to the system bus at ADDRESS: the bus did not answer "
                       "within 1000 ms"},
        RunFailureCase{"NoNotification", BusKind::hello_only, {"--wait", "1000"},
                       kExitQueryFailed, "no-notification",
                       "no first notification about com.vorn.Storage within 1000 ms: the bus did "
                       "not answer the plug-in's name watch"},
        // --wait counts from the start, the connection's time included:
        // giving up at --wait after a late connection would take
        // kLateHelloMs longer.
        RunFailureCase{"LateHelloCountsInTheWait", BusKind::late_hello, {"--wait", "3000"},
                       kExitQueryFailed, "no-notification",
                       "no first notification about com.vorn.Storage within 3000 ms: the bus did "
                       "not answer the plug-in's name watch",
                       3000 + kLateHelloMs - 500},
        // The set-up the first notification starts is bounded by --wait
        // too, not by GIO's 25 s for each of its calls.
        RunFailureCase{"SetUpNeverEnds", BusKind::stalls_set_up, {"--wait", "1000"},
                       kExitQueryFailed, "set-up-timeout",
                       "com.vorn.Storage did not finish answering the plug-in's proxy set-up "
                       "within 1000 ms",
                       1000 + 4000}),
    param_name<RunFailureCase>);

// What --json prints for kThree.
const std::string kThreeJson =
    R"({"format":1,"round":1,"rounds":1,"service":"com.vorn.Storage","present":true,)"
    R"("mask":64,"count":3,"values":3,"storages":[)"
    R"({"index":1,"flag":1,"text":"internal"},)"
    R"({"index":2,"flag":0,"text":"sd\tcard \\1"},)"
    R"({"index":3,"flag":1,"text":"usb0"}],"errors":[]})"
    "\n";

// Far less than GIO's 25 s for the set-up's call: a run held by that has
// not ended within it.
constexpr int kWellBeforeGioGivesUpMs = 15000;

struct SetUpCase {
    const char *name;
    int get_all_delay_ms; // how late the service answers the proxy set-up
    std::vector<std::string> args;
    int status;
    std::string out; // with --json
    std::string err;
};

class SlowSetUp : public StorageQuery, public ::testing::WithParamInterface<SetUpCase>
{
};

// --wait bounds the whole wait, the plug-in's proxy set-up included: a
// service that owns its name but is slow to answer the set-up holds the
// tool no longer than --wait says, and one that answers within it is
// waited for, not asked before the plug-in has its proxy.
TEST_P(SlowSetUp, IsWaitedForWithinTheWaitOnly)
{
    const SetUpCase &c = GetParam();
    start_service(kThree);
    ASSERT_TRUE(service.set_get_all_delay(c.get_all_delay_ms));
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = query_with(args, {}, kWellBeforeGioGivesUpMs);
    ASSERT_TRUE(run.exited) << "still waiting after " << kWellBeforeGioGivesUpMs << " ms";
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    StorageQuery, SlowSetUp,
    ::testing::Values(
        SetUpCase{"AnsweredWithinTheWait", 1000, {"--wait", "5000"}, 0, kThreeJson, ""},
        // The plug-in's set-up asks the service for no properties: a
        // service that would answer them only after --wait holds nothing up.
        SetUpCase{"PropertiesAnsweredAfterTheWait", 30000, {"--wait", "1000", "--timeout", "500"},
                  0, kThreeJson, ""}),
    param_name<SetUpCase>);

// The bus going away while a call is in flight is the bus lost, said as
// between rounds, not as a call that failed.
TEST_F(StorageQuery, BusGoingAwayDuringACallIsSaid)
{
    start_service(kThree);
    ASSERT_TRUE(service.hold_replies());
    ToolProcess tool;
    ASSERT_TRUE(start_query(tool, {"--json", "--timeout", "30000"}));
    ASSERT_TRUE(service.wait_for_counter("calls", 1, kWaitTimeoutMs));

    bus.stop();
    ToolRun run = tool.finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed);
    EXPECT_EQ(run.out,
              R"({"format":1,"error":"bus-lost","message":"the connection to the system bus was lost"})"
              "\n");
    EXPECT_EQ(run.err, "storage-query: the connection to the system bus was lost\n");
}

// The plug-in refuses a reply of the wrong type without a log line;
// --verbose says what the service sent.
TEST_F(StorageQuery, WrongReplyTypeIsNamedUnderVerbose)
{
    start_service(kThree);
    ASSERT_TRUE(service.set_reply("wrong-type"));
    ToolRun run = query({"--verbose", "--no-syslog"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed);
    EXPECT_EQ(run.err, "debug: " + kAppearedLine.text +
                           "\n"
                           "storage-query: the plug-in could not answer: types, count, values\n"
                           "storage-query: the service answers GetAllStoragesInfo with (s), not "
                           "(a(ssssbbbbbbbb)): the plug-in refuses such a reply without a log "
                           "line\n");
}

TEST_F(StorageQuery, BusGoingAwayMidRunIsSaid)
{
    start_service(kThree);
    ToolProcess tool;
    // The interval covers the bus's end reaching the tool.
    ASSERT_TRUE(start_query(tool, {"--json", "--repeat", "3", "--interval", "2000"}));
    std::string line;
    ASSERT_TRUE(tool.read_line(line));
    EXPECT_EQ(line.rfind(R"({"format":1,"round":1,"rounds":3,"service":"com.vorn.Storage","present":true,)", 0),
              0u)
        << line;

    bus.stop();
    ToolRun run = tool.finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed);
    EXPECT_EQ(run.out, R"({"format":1,"error":"bus-lost","message":"round 2: the connection to the system bus was lost"})"
                       "\n");
    EXPECT_EQ(run.err, "storage-query: round 2: the connection to the system bus was lost\n");
}

} // namespace
} // namespace query_storage::test
