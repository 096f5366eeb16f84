// storage-query as a program: run against the sample service on a private
// bus, with the real plug-in, as a user would run it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_lines.h"
#include "private_bus.h"
#include "service_process.h"
#include "param_name.h"
#include "tool_process.h"

using namespace test_support;

namespace {

constexpr int kExitQueryFailed = 1;
constexpr int kExitUsage = 2;

class StorageQuery : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }

    static ToolRun query(const std::vector<std::string> &args, const ToolProcess::Env &env = {})
    {
        return run_tool(target_command(STORAGE_QUERY_PATH, args), env);
    }

    void start_service(const std::vector<Storage> &list)
    {
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.serve(list));
    }

    PrivateBus bus;
    ServiceProcess service;
};

const std::vector<Storage> kThree = {make_storage("internal", true, 0),
                                     make_storage("sd\tcard \\1", false, 1),
                                     make_storage("usb0", true, 2)};

// Texts that JSON and the table must both escape, and some they must not.
const std::vector<Storage> kAwkward = {
    make_storage("q\"uote", true, 0),   make_storage("back\\slash", false, 1),
    make_storage("tab\tline\nend", true, 2), make_storage("ctl\x01\x1f\x7f", false, 3),
    make_storage("caf\xc3\xa9 \xe2\x9c\x93", true, 4), make_storage("", false, 5),
};

struct OutputCase {
    const char *name;
    const std::vector<Storage> *list;
    std::vector<std::string> args;
    const char *expected;
};

class Output : public StorageQuery, public ::testing::WithParamInterface<OutputCase>
{
};

TEST_P(Output, IsExactlyAsExpected)
{
    const OutputCase &c = GetParam();
    start_service(*c.list);
    ToolRun run = query(c.args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, "");
}

const std::vector<Storage> kNone;

INSTANTIATE_TEST_SUITE_P(
    StorageQuery, Output,
    ::testing::Values(
        OutputCase{"Table", &kThree, {}, R"(service  com.vorn.Storage (on the bus)
mask     0x00000040 (storage media)
count    3

index  flag  text
    1     1  internal
    2     0  sd\tcard \\1
    3     1  usb0
)"},
        OutputCase{"Json", &kThree, {"--json"},
                   R"({"round":1,"rounds":1,"service":"com.vorn.Storage","present":true,)"
                   R"("mask":64,"count":3,"values":3,"storages":[)"
                   R"({"index":1,"flag":1,"text":"internal"},)"
                   R"({"index":2,"flag":0,"text":"sd\tcard \\1"},)"
                   R"({"index":3,"flag":1,"text":"usb0"}],"errors":[]})"
                   "\n"},
        OutputCase{"TableOfAnEmptyList", &kNone, {}, R"(service  com.vorn.Storage (on the bus)
mask     0x00000000 (none)
count    0
values   none
)"},
        OutputCase{"JsonOfAnEmptyList", &kNone, {"--json"},
                   R"({"round":1,"rounds":1,"service":"com.vorn.Storage","present":true,)"
                   R"("mask":0,"count":0,"values":0,"storages":[],"errors":[]})"
                   "\n"},
        OutputCase{"TableEscapes", &kAwkward, {}, "service  com.vorn.Storage (on the bus)\n"
                                                  "mask     0x00000040 (storage media)\n"
                                                  "count    6\n"
                                                  "\n"
                                                  "index  flag  text\n"
                                                  "    1     1  q\"uote\n"
                                                  "    2     0  back\\\\slash\n"
                                                  "    3     1  tab\\tline\\nend\n"
                                                  "    4     0  ctl\\x01\\x1f\\x7f\n"
                                                  "    5     1  caf\xc3\xa9 \xe2\x9c\x93\n"
                                                  "    6     0  \n"},
        OutputCase{"JsonEscapes", &kAwkward, {"--json"},
                   R"({"round":1,"rounds":1,"service":"com.vorn.Storage","present":true,)"
                   R"("mask":64,"count":6,"values":6,"storages":[)"
                   R"({"index":1,"flag":1,"text":"q\"uote"},)"
                   R"({"index":2,"flag":0,"text":"back\\slash"},)"
                   R"({"index":3,"flag":1,"text":"tab\tline\nend"},)"
                   R"({"index":4,"flag":0,"text":"ctl\u0001\u001f\u007f"},)"
                   "{\"index\":5,\"flag\":1,\"text\":\"caf\xc3\xa9 \xe2\x9c\x93\"},"
                   R"({"index":6,"flag":0,"text":""}],"errors":[]})"
                   "\n"}),
    param_name<OutputCase>);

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

TEST_F(StorageQuery, NoSystemBusIsSaidAndFails)
{
    ToolRun run =
        query({}, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + bus.directory() + "/none"}});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed);
    EXPECT_EQ(run.err.rfind("storage-query: cannot connect to the system bus: ", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
}

struct FailureCase {
    const char *name;
    const char *reply;
    std::vector<std::string> args;
    const char *answers;             // the round's answers, as JSON members
    std::vector<std::string> errors; // as listed in the JSON and on stderr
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
    for (const std::string &error : c.errors) {
        json_errors += (json_errors.empty() ? "\"" : ",\"") + error + "\"";
        stderr_lines += "storage-query: " + error + "\n";
    }
    EXPECT_EQ(run.out, R"({"round":1,"rounds":1,"service":"com.vorn.Storage","present":true,)" +
                           std::string(c.answers) + ",\"errors\":[" + json_errors + "]}\n");
    EXPECT_EQ(run.err, stderr_lines);
}

const char kAllFailed[] = R"("mask":2147483712,"count":-1,"values":-1,"storages":null)";
const char kNoAnswer[] = "the plug-in could not answer: types, count, values";
const std::string kErrorReply = "plug-in: " + kErrorReplyLine.text;

INSTANTIATE_TEST_SUITE_P(
    StorageQuery, FailedQuery,
    ::testing::Values(
        FailureCase{"ErrorReply", "error", {}, kAllFailed, {kNoAnswer, kErrorReply}},
        // The count comes from the cache the type query filled; only the
        // values need another call.
        FailureCase{"ErrorAfterTheCount", "error-after 1", {},
                    R"("mask":64,"count":3,"values":-1,"storages":null)",
                    {"the plug-in could not answer: values", kErrorReply}},
        FailureCase{"WrongReplyType", "wrong-type", {}, kAllFailed, {kNoAnswer}},
        FailureCase{"NoReplyWithinTimeout", "none", {"--timeout", "200"}, kAllFailed,
                    {kNoAnswer,
                     "plug-in: " + kTimeoutLine.text}}),
    param_name<FailureCase>);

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

// Rounds follow the service leaving and coming back with another list.
TEST_F(StorageQuery, RepeatFollowsTheServiceComingAndGoing)
{
    start_service(kThree);
    ToolProcess tool;
    // The interval only has to cover a notification after a synchronous
    // name change, so a round never sees the bus before the change.
    ASSERT_TRUE(tool.start(
        target_command(STORAGE_QUERY_PATH, {"--json", "--repeat", "3", "--interval", "2000"})));

    const std::string head = R"({"round":)";
    std::string line;
    ASSERT_TRUE(tool.read_line(line));
    EXPECT_EQ(line.rfind(head + R"(1,"rounds":3,"service":"com.vorn.Storage","present":true,)"
                                R"("mask":64,"count":3,"values":3,)", 0),
              0u)
        << line;

    ASSERT_TRUE(service.release_name());
    ASSERT_TRUE(tool.read_line(line));
    EXPECT_EQ(line, head + R"(2,"rounds":3,"service":"com.vorn.Storage","present":false,)"
                           R"("mask":2147483712,"count":-1,"values":-1,"storages":null,)"
                           R"("errors":["com.vorn.Storage is not on the system bus"]})");

    ASSERT_TRUE(service.serve({make_storage("back", false, 7)}));
    ASSERT_TRUE(service.own_name());
    ASSERT_TRUE(tool.read_line(line));
    EXPECT_EQ(line, head + R"(3,"rounds":3,"service":"com.vorn.Storage","present":true,)"
                           R"("mask":64,"count":1,"values":1,)"
                           R"("storages":[{"index":1,"flag":0,"text":"back"}],"errors":[]})");

    ToolRun run = tool.finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed); // round 2 failed
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "storage-query: round 2: com.vorn.Storage is not on the system bus\n");
}

TEST_F(StorageQuery, RepeatedTablesAreHeadedByTheirRound)
{
    start_service({make_storage("only", true, 0)});
    ToolRun run = query({"--repeat", "2", "--interval", "0"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string table = "service  com.vorn.Storage (on the bus)\n"
                              "mask     0x00000040 (storage media)\n"
                              "count    1\n"
                              "\n"
                              "index  flag  text\n"
                              "    1     1  only\n";
    EXPECT_EQ(run.out, "round 1 of 2\n" + table + "\nround 2 of 2\n" + table);
}

struct PluginCase {
    const char *name;
    std::string path;
    std::vector<std::string> expected; // in stderr, in order
};

class UnusablePlugin : public StorageQuery, public ::testing::WithParamInterface<PluginCase>
{
};

TEST_P(UnusablePlugin, IsReportedWithTheLoadersMessage)
{
    const PluginCase &c = GetParam();
    ToolRun run = query({"--plugin", c.path});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_EQ(run.out, "");
    size_t at = 0;
    for (const std::string &part : c.expected) {
        at = run.err.find(part, at);
        ASSERT_NE(at, std::string::npos) << "no \"" << part << "\" in: " << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    StorageQuery, UnusablePlugin,
    ::testing::Values(
        PluginCase{"Missing",
                   "/nonexistent/libquery-storage.so",
                   {"storage-query: cannot load the plug-in: /nonexistent/libquery-storage.so: ",
                    "cannot open shared object file: No such file or directory\n"}},
        PluginCase{"NotAnElfFile",
                   SOURCE_DIR "/tools/storage-service/example-storages.list",
                   {"storage-query: cannot load the plug-in: " SOURCE_DIR
                    "/tools/storage-service/example-storages.list: ",
                    "invalid ELF header\n"}},
        PluginCase{"WithoutPluginApi",
                   NOT_A_PLUGIN_PATH,
                   {"storage-query: " NOT_A_PLUGIN_PATH " is not a storage plug-in: ",
                    "undefined symbol: plugin_api\n"}}),
    param_name<PluginCase>);

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

class BadUsage : public StorageQuery, public ::testing::WithParamInterface<UsageCase>
{
};

TEST_P(BadUsage, ExitsTwoWithAHint)
{
    const UsageCase &c = GetParam();
    // GLib's own messages untranslated.
    ToolRun run = query(c.args, {{"LC_ALL", "C"}});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "storage-query: " + std::string(c.message) + "\nTry 'storage-query --help'.\n");
}

INSTANTIATE_TEST_SUITE_P(
    StorageQuery, BadUsage,
    ::testing::Values(
        UsageCase{"UnknownOption", {"--bogus"}, "Unknown option --bogus"},
        UsageCase{"Argument", {"extra"}, "unexpected argument 'extra'"},
        UsageCase{"NotANumber", {"--wait", "soon"},
                  "Cannot parse integer value \xe2\x80\x9csoon\xe2\x80\x9d for --wait"},
        UsageCase{"ZeroWait", {"--wait", "0"}, "--wait must be a positive number of ms"},
        UsageCase{"ZeroTimeout", {"--timeout", "0"},
                  "--timeout must be a positive number of ms, or -1"},
        UsageCase{"NoRounds", {"--repeat", "0"}, "--repeat must be at least 1"},
        UsageCase{"NegativeInterval", {"--interval", "-1"}, "--interval must not be negative"},
        UsageCase{"EmptyPlugin", {"--plugin", ""}, "--plugin needs a path"},
        UsageCase{"MissingValue", {"--timeout"}, "Missing argument for --timeout"}),
    param_name<UsageCase>);

TEST_F(StorageQuery, HelpDocumentsEveryOptionAndTheExitStatus)
{
    ToolRun run = query({"--help"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char *text : {"--plugin=PATH", "--wait=MS", "--timeout=MS", "--repeat=N",
                             "--interval=MS", "--json", "--verbose", "--help", "Exit status:",
                             "  2  bad usage"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << " missing from:\n" << run.out;
    }
}

} // namespace
