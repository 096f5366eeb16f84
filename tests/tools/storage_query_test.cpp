// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-query as a program: run against the sample service on a private
// bus, with the real plug-in, as a user would run it.
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "support/glib_ptr.h"
#include "tests/support/log_lines.h"
#include "tests/support/param_name.h"
#include "tests/support/paths.h"
#include "tests/support/private_bus.h"
#include "tests/support/service_process.h"
#include "tests/support/tool_process.h"

namespace query_storage::test {
namespace {

// Runs the storage-query executable as a child process and compares its exit status, stdout and
// stderr with the texts expected of it. The StorageQuery fixture gives a test its own bus,
// temporary directory and log socket; the service starts only when a test asks for it, so a test
// without that call sees the name absent. Most suites derive from the fixture and feed rows of a
// case table to one test body, which runs the tool to its end through query() or query_with().
// Tests that change the world between rounds use start_query() instead, and step along with the
// tool by reading its output line by line before finish() collects the rest.
constexpr int kExitQueryFailed = 1;
// Covers more than bad arguments: a plug-in that cannot be loaded, or that lacks the expected
// symbol, also ends with 2. Status 1 is for failures of the query, the bus or the output.
constexpr int kExitUsage = 2;

class StorageQuery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs the tool
        // without a bus or without the log socket.
        ASSERT_TRUE(bus.start());
        dir = make_temp_dir("query-storage-query-test");
        // Every run logs here, never to the machine's system log.
        ASSERT_TRUE(system_log.bind(dir + "/log"));
    }
    // Runs before the members are destroyed, so the directory goes while the log socket bound
    // inside it is still open.
    void TearDown() override { remove_tree(dir); }

    // Runs the tool to its end with extra environment variables only. Tests that also redirect
    // stdout or change the working directory fill in a Setup and call query_with().
    ToolRun query(const std::vector<std::string> &args, const ToolProcess::Env &env = {})
    {
        ToolProcess::Setup setup;
        setup.env = env;
        return query_with(args, setup);
    }
    ToolRun query_with(const std::vector<std::string> &args, ToolProcess::Setup setup)
    {
        return run_tool_with(target_command(STORAGE_QUERY_PATH, args), logging_here(setup));
    }
    // Leaves the tool running so that the test can act between rounds. The caller must end with
    // tool.finish() to get the exit status and the remaining output.
    bool start_query(ToolProcess &tool, const std::vector<std::string> &args)
    {
        return tool.start_with(target_command(STORAGE_QUERY_PATH, args), logging_here({}));
    }
    // Works on a copy, so the caller's Setup stays as it was. The three helpers above pass through
    // here; a test that calls run_tool() directly does not get the log socket and has to keep the
    // tool out of the system log itself.
    ToolProcess::Setup logging_here(ToolProcess::Setup setup)
    {
        setup.env.emplace_back("QUERY_STORAGE_SYSLOG_SOCKET", system_log.path());
        return setup;
    }

    // Returns void because the ASSERT macros return without a value. A failed assertion leaves
    // this helper, not the calling test.
    void start_service(const std::vector<Storage> &list)
    {
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.serve(list));
    }

    // Members are destroyed in reverse order, so the service object goes before the bus it was
    // started on. Keep the bus declared first.
    PrivateBus bus;
    ServiceProcess service;
    std::string dir;
    LogSocket system_log;
};

// The last argument does not show in the expected outputs: the tool numbers entries by position
// from 1. The entry "back", made with 7 in the repeat test, is listed as index 1. The tab and the
// backslash in the second text make even the plain cases exercise escaping.
const std::vector<Storage> kThree = {make_storage("internal", true, 0),
                                     make_storage("sd\tcard \\1", false, 1),
                                     make_storage("usb0", true, 2)};

// Texts that JSON and the table must both escape, and some they must not.
const std::vector<Storage> kAwkward = {
    make_storage("q\"uote", true, 0),   make_storage("back\\slash", false, 1),
    make_storage("tab\tline\nend", true, 2), make_storage("ctl\x01\x1f\x7f", false, 3),
    make_storage("caf\xc3\xa9 \xe2\x9c\x93", true, 4), make_storage("", false, 5),
};

// One run against a given list. The list is held by pointer, so it must outlive the parameterized
// tests; the rows point at vectors of namespace scope.
struct OutputCase {
    const char *name;
    const std::vector<Storage> *list;
    std::vector<std::string> args;
    // The whole of stdout, compared byte for byte, including column padding and the final newline.
    const char *expected;
};

class Output : public StorageQuery, public ::testing::WithParamInterface<OutputCase>
{
};

// Success means more than the right output: stderr must be empty too, so a stray warning fails the
// test.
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

// A service that is present but has nothing to offer. This is a success with mask 0 and count 0,
// unlike an absent service, whose count is -1.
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

// The bus runs but start_service() is not called. The report still goes to stdout in full, with
// the failure marked in it: the mask is 0x80000000 for the failed count plus 0x40 for storage
// media, which JSON writes as 2147483712.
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

// One way for a present service to fail a query. The test builds both expected outputs from the
// same row, so the JSON and stderr cannot drift apart unnoticed.
struct FailureCase {
    const char *name;
    // The command given to set_reply(), which decides how the service answers from then on.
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
    // Set after the list is served, so the failing reply applies to a service that is otherwise in
    // order.
    ASSERT_TRUE(service.set_reply(c.reply));
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = query(args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed);

    // Each error text is used twice: quoted and joined by commas for JSON, and as a prefixed line
    // for stderr. Two errors A and B become "A","B" and two "storage-query: " lines. The texts are
    // pasted without JSON escaping, so a row must not hold quotes, backslashes or control
    // characters.
    std::string json_errors, stderr_lines;
    for (const std::string &error : c.errors) {
        json_errors += (json_errors.empty() ? "\"" : ",\"") + error + "\"";
        stderr_lines += "storage-query: " + error + "\n";
    }
    EXPECT_EQ(run.out, R"({"round":1,"rounds":1,"service":"com.vorn.Storage","present":true,)" +
                           std::string(c.answers) + ",\"errors\":[" + json_errors + "]}\n");
    EXPECT_EQ(run.err, stderr_lines);
}

// 2147483712 is 0x80000040, the same mask the table shows for a failed count. The storages member
// is null here, whereas a service with an empty list gives [].
const char kAllFailed[] = R"("mask":2147483712,"count":-1,"values":-1,"storages":null)";
const char kNoAnswer[] = "the plug-in could not answer: types, count, values";
// The plug-in's own log text follows the tool's summary as a second error, so the user sees the
// cause as well as what is missing.
const std::string kErrorReply = "plug-in: " + kErrorReplyLine.text;

// An error reply and a timeout each add the plug-in's line to the summary; a reply of the wrong
// type gives the summary alone. The timeout row passes 200 ms to keep the wait for the missing
// reply short.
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

// Makes two runs in one test, and the order matters: the first needs the name absent, so the
// service is started only after it.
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
    // rfind() with position 0 can match only at the start, so this is a prefix test. What follows
    // the first error line is left unchecked, and the whole text is streamed to explain a
    // mismatch.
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
    ASSERT_TRUE(start_query(tool, {"--json", "--repeat", "3", "--interval", "2000"}));

    // The start common to the lines of the three rounds; the pieces below go on with the round
    // number.
    const std::string head = R"({"round":)";
    std::string line;
    // Reading the line of round 1 proves that the round is over. The name is then released within
    // the 2000 ms pause, so round 2 is the first to see the change.
    ASSERT_TRUE(tool.read_line(line));
    // Only the head is compared, as the full listing of these three entries is covered by the Json
    // output case.
    EXPECT_EQ(line.rfind(head + R"(1,"rounds":3,"service":"com.vorn.Storage","present":true,)"
                                R"("mask":64,"count":3,"values":3,)", 0),
              0u)
        << line;

    ASSERT_TRUE(service.release_name());
    ASSERT_TRUE(tool.read_line(line));
    EXPECT_EQ(line, head + R"(2,"rounds":3,"service":"com.vorn.Storage","present":false,)"
                           R"("mask":2147483712,"count":-1,"values":-1,"storages":null,)"
                           R"("errors":["com.vorn.Storage is not on the system bus"]})");

    // The new list is in place before the name is taken back, so the tool cannot find the name on
    // the bus with the old list behind it.
    ASSERT_TRUE(service.serve({make_storage("back", false, 7)}));
    ASSERT_TRUE(service.own_name());
    ASSERT_TRUE(tool.read_line(line));
    EXPECT_EQ(line, head + R"(3,"rounds":3,"service":"com.vorn.Storage","present":true,)"
                           R"("mask":64,"count":1,"values":1,)"
                           R"("storages":[{"index":1,"flag":0,"text":"back"}],"errors":[]})");

    ToolRun run = tool.finish();
    ASSERT_TRUE(run.exited);
    // One failed round is enough for status 1, even though the last round succeeded.
    EXPECT_EQ(run.status, kExitQueryFailed); // round 2 failed
    // The three lines were already taken by read_line(), so anything left here would be output
    // beyond the rounds asked for.
    EXPECT_EQ(run.out, "");
    // With several rounds stderr names the round, while the errors member in the JSON line has no
    // such prefix because the line carries its own round number.
    EXPECT_EQ(run.err, "storage-query: round 2: com.vorn.Storage is not on the system bus\n");
}

// A single run prints no heading, as the Output cases show; with two rounds each table gets one,
// and a blank line separates them. An interval of 0 is valid and keeps the test short.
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

// A file that cannot serve as the plug-in. Only parts of the message are listed, so that whatever
// the loader writes between them does not matter.
struct PluginCase {
    const char *name;
    std::string path;
    std::vector<std::string> expected; // in stderr, in order
};

class UnusablePlugin : public StorageQuery, public ::testing::WithParamInterface<PluginCase>
{
};

// Needs no service, since loading fails before anything is queried. Stdout must stay empty because
// these runs do not ask for JSON.
TEST_P(UnusablePlugin, IsReportedWithTheLoadersMessage)
{
    const PluginCase &c = GetParam();
    ToolRun run = query({"--plugin", c.path});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_EQ(run.out, "");
    // The search for a part starts where the previous one was found, which checks their order and
    // not just their presence.
    size_t at = 0;
    for (const std::string &part : c.expected) {
        at = run.err.find(part, at);
        ASSERT_NE(at, std::string::npos) << "no \"" << part << "\" in: " << run.err;
    }
}

// The rows fail at successive stages: the file does not exist, it exists but is not ELF, and it
// loads but lacks the symbol plugin_api. The last has its own wording, "is not a storage plug-in",
// since loading itself worked.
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

// The message is the middle part only; the test adds the program name before it and the hint about
// --help after it.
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

// Some literals are split after \x9c because a hex escape takes in as many hex digits as follow:
// "\x9c" directly before 0x3e8, 1e3 or 99999999999 would swallow their first digits. Before
// "soon", "+2" or a space no split is needed. The bounds differ by option: 0 is refused for
// --wait, --timeout and --repeat, but --interval refuses only negative values.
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
        UsageCase{"MissingValue", {"--timeout"}, "Missing argument for --timeout"},
        // Numbers are plain decimal: no C literals, signs or spaces.
        UsageCase{"HexNumber", {"--interval", "0x3e8"},
                  "Cannot parse integer value \xe2\x80\x9c" "0x3e8\xe2\x80\x9d for --interval"},
        UsageCase{"PlusSign", {"--repeat", "+2"},
                  "Cannot parse integer value \xe2\x80\x9c+2\xe2\x80\x9d for --repeat"},
        UsageCase{"LeadingSpace", {"--wait", " 5"},
                  "Cannot parse integer value \xe2\x80\x9c 5\xe2\x80\x9d for --wait"},
        UsageCase{"Exponent", {"--timeout", "1e3"},
                  "Cannot parse integer value \xe2\x80\x9c" "1e3\xe2\x80\x9d for --timeout"},
        UsageCase{"EmptyNumber", {"--repeat", ""},
                  "Cannot parse integer value \xe2\x80\x9c\xe2\x80\x9d for --repeat"},
        UsageCase{"OutOfRange", {"--wait", "99999999999"},
                  "Integer value \xe2\x80\x9c" "99999999999\xe2\x80\x9d for --wait out of range"},
        UsageCase{"SwitchGivenAValue", {"--json=yes"}, "--json takes no value"},
        UsageCase{"OtherSwitchGivenAValue", {"--no-syslog=1"}, "--no-syslog takes no value"}),
    param_name<UsageCase>);

// 010 is ten rounds, not the eight a C literal would make.
TEST_F(StorageQuery, LeadingZerosAreDecimal)
{
    // No service is started, so the rounds fail but still print their lines; that is why the exit
    // status is not checked. "00" likewise has to be read as plain zero, which means no pause.
    ToolRun run = query({"--repeat", "010", "--interval", "00", "--json"});
    ASSERT_TRUE(run.exited);
    size_t lines = 0;
    // In JSON mode a round is exactly one line, so counting newlines counts rounds. The search for
    // round 10 then confirms that the total is reported as 10 as well.
    for (char c : run.out)
        lines += c == '\n';
    EXPECT_EQ(lines, 10u) << run.out;
    EXPECT_NE(run.out.find(R"({"round":10,"rounds":10,)"), std::string::npos) << run.out;
}

// Checks that the texts occur in the help, not their order or layout. A new option has to be added
// to this list by hand to be covered.
TEST_F(StorageQuery, HelpDocumentsEveryOptionAndTheExitStatus)
{
    ToolRun run = query({"--help"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char *text : {"--plugin=PATH", "--wait=MS", "--timeout=MS", "--repeat=N",
                             "--interval=MS", "--json", "--verbose", "--no-syslog", "--version",
                             "--help", "Exit status:", "went away", "could not be written",
                             "  2  bad usage"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << " missing from:\n" << run.out;
    }
}

// A unix socket that takes connections and never answers, as a bus daemon
// that was stopped (SIGSTOP) does: the kernel still queues the connection.
class SilentSocket
{
public:
    ~SilentSocket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // The descriptor is stored before listen() is tried, so the destructor closes it even if
    // listening fails. Nothing calls accept(), so connections stay queued; the backlog of 8 leaves
    // room for more than one, as the test runs the tool twice against the same socket.
    bool listen_at(const std::string &path)
    {
        fd_ = bind_unix(path, SOCK_STREAM);
        return fd_ >= 0 && listen(fd_, 8) == 0;
    }

private:
    int fd_ = -1;
};

// A bus that lets a client connect and answers its Hello, then answers
// nothing: the connection is made, but the plug-in's watch never hears a
// word about the service.
class HelloOnlyBus
{
public:
    // The order is fixed. The loop's thread is ended and joined first, so on_new_connection() can
    // no longer add to connections_; then the server stops taking clients, and the connections
    // still held are closed. If start() failed or was not called, there is no thread and the other
    // steps find nothing to do.
    ~HelloOnlyBus()
    {
        if (thread_) {
            // The quit is queued as a source in the loop's context instead of being called from
            // here. If the thread has not yet entered g_main_loop_run(), a direct quit would be
            // lost and the join would wait forever; a queued one runs as soon as the loop does.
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
    }

    bool start(const std::string &socket_path)
    {
        context_.reset(g_main_context_new());
        loop_.reset(g_main_loop_new(context_.get(), FALSE));
        g_autofree gchar *guid = g_dbus_generate_guid();
        std::string address = "unix:path=" + socket_path;
        g_autoptr(GError) error = nullptr;
        // The server's signals come in the context that is thread-default
        // when it is made: the one its thread runs.
        g_main_context_push_thread_default(context_.get());
        server_.reset(g_dbus_server_new_sync(address.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid,
                                             nullptr, nullptr, &error));
        if (server_) {
            // Connected before the server starts, so that the first client cannot arrive without a
            // handler.
            g_signal_connect(server_.get(), "new-connection", G_CALLBACK(on_new_connection),
                             this);
            g_dbus_server_start(server_.get());
        }
        // A context can be owned by one thread at a time, and pushing it as thread-default
        // acquires it. It has to be released here before the new thread pushes it, and before the
        // early return below.
        g_main_context_pop_thread_default(context_.get());
        if (!server_) {
            std::fprintf(stderr, "hello-only bus: %s\n", error->message);
            return false;
        }
        // Started last and only on success, so a non-null thread_ means there is a loop to quit
        // and a thread to join.
        thread_ = g_thread_new("hello-only-bus", run, this);
        return true;
    }

private:
    // Makes the context this thread's default while the loop runs, so the server's signals are
    // dispatched here and not in the test's thread.
    static gpointer run(gpointer self)
    {
        auto *bus = static_cast<HelloOnlyBus *>(self);
        g_main_context_push_thread_default(bus->context_.get());
        g_main_loop_run(bus->loop_.get());
        g_main_context_pop_thread_default(bus->context_.get());
        return nullptr;
    }

    static gboolean on_new_connection(GDBusServer *, GDBusConnection *connection, gpointer self)
    {
        // GDBus runs this handler before it processes incoming messages on the connection, so the
        // filter is in place for the client's Hello. The filter gets no user data, so it does not
        // depend on this object from its worker thread.
        g_dbus_connection_add_filter(connection, on_message, nullptr, nullptr);
        // The extra reference keeps the connection open: the server does not hold on to it after
        // the signal, and losing it would look to the client like a bus that hung up instead of
        // one that stays silent.
        static_cast<HelloOnlyBus *>(self)->connections_.emplace_back(
            G_DBUS_CONNECTION(g_object_ref(connection)));
        return TRUE;
    }

    // Runs on GDBus's worker thread; every incoming message stops here.
    static GDBusMessage *on_message(GDBusConnection *connection, GDBusMessage *message,
                                    gboolean incoming, gpointer)
    {
        // The filter sees outgoing messages too. Without this the reply sent below would be
        // swallowed by the filter that sends it.
        if (!incoming)
            return message;
        // Hello is the call by which a client gets its unique name, and a message bus connection
        // is not complete without the answer. The same name, :1.1, serves for both runs of the
        // tool, since each talks to this bus over its own connection and nothing is routed between
        // them.
        if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            g_strcmp0(g_dbus_message_get_member(message), "Hello") == 0) {
            g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(message);
            g_dbus_message_set_body(reply, g_variant_new("(s)", ":1.1"));
            g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                           nullptr, nullptr);
        }
        // A filter owns the message it is given and must return it or release it. Returning null
        // drops it, so later calls such as match rules or name lookups get neither a reply nor an
        // error.
        g_object_unref(message);
        return nullptr;
    }

    glib_ptr::MainContext context_;
    glib_ptr::MainLoop loop_;
    glib_ptr::Object<GDBusServer> server_;
    // Filled on the loop's thread and read by the destructor only after the join, which is why it
    // has no lock.
    std::vector<glib_ptr::Object<GDBusConnection>> connections_;
    GThread *thread_ = nullptr;
};

// What DBUS_SYSTEM_BUS_ADDRESS points at.
enum class BusKind {
    private_bus, // the fixture's bus
    absent,      // a socket nobody listens at
    silent,      // SilentSocket
    hello_only,  // HelloOnlyBus
};

// A failure before the first round. The message stands once in the row and is expected both on
// stderr and inside the JSON object, so it must not need JSON escaping.
struct RunFailureCase {
    const char *name;
    BusKind bus;
    std::vector<std::string> args;
    int status;
    const char *code;        // the JSON error code
    std::string message;     // on stderr after "storage-query: ", and in the JSON
};

class RunFailure : public StorageQuery, public ::testing::WithParamInterface<RunFailureCase>
{
};

// Each failure that ends the run before any round: the message on stderr,
// nothing on stdout; with --json the same message as one JSON object.
TEST_P(RunFailure, IsReportedOnStderrAndAsJson)
{
    const RunFailureCase &c = GetParam();
    ToolProcess::Env env;
    // Both live outside the loop below, so the table run and the JSON run meet the same bus. They
    // are destroyed when the test body ends, before TearDown() removes the directory with their
    // socket.
    SilentSocket silent;
    HelloOnlyBus hello_only;
    const std::string socket = dir + "/other-bus";
    if (c.bus == BusKind::silent) {
        ASSERT_TRUE(silent.listen_at(socket));
    }
    if (c.bus == BusKind::hello_only) {
        ASSERT_TRUE(hello_only.start(socket));
    }
    // For BusKind::absent nothing creates the socket, so connecting fails with "No such file or
    // directory". The fixture's bus still runs in these cases, and the override is what keeps the
    // tool away from it.
    if (c.bus != BusKind::private_bus)
        env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket);

    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "table");
        std::vector<std::string> args = c.args;
        if (json)
            args.push_back("--json");
        ToolRun run = query(args, env);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, "storage-query: " + c.message + "\n");
        // The error object replaces the round lines: it has just a code and a message. Without
        // --json stdout stays empty and the failure shows on stderr alone.
        EXPECT_EQ(run.out, json ? R"({"error":")" + std::string(c.code) + R"(","message":")" +
                                      c.message + "\"}\n"
                                : "");
    }
}

// The plug-in failure is the only one with status 2. The silent bus is given up after the 1000 ms
// of --wait, not the 500 ms of --timeout. The bus that answers Hello gets a code of its own,
// because there the connection succeeded and only news of the service is missing.
INSTANTIATE_TEST_SUITE_P(
    StorageQuery, RunFailure,
    ::testing::Values(
        RunFailureCase{"NoPlugin", BusKind::private_bus, {"--plugin", "/nonexistent/libquery-storage.so"},
                       kExitUsage, "no-plugin",
                       "cannot load the plug-in: /nonexistent/libquery-storage.so: cannot open "
                       "shared object file: No such file or directory"},
        RunFailureCase{"NoBus", BusKind::absent, {}, kExitQueryFailed, "no-bus",
                       "cannot connect to the system bus: Could not connect: No such file or "
                       "directory"},
        // The wait is bounded even when the bus never answers.
        RunFailureCase{"BusNeverAnswers", BusKind::silent, {"--wait", "1000", "--timeout", "500"},
                       kExitQueryFailed, "no-bus",
                       "cannot connect to the system bus: no answer within 1000 ms"},
        RunFailureCase{"NoNotification", BusKind::hello_only, {"--wait", "1000"},
                       kExitQueryFailed, "no-notification",
                       "the plug-in heard nothing about com.vorn.Storage within 1000 ms"}),
    param_name<RunFailureCase>);

TEST_F(StorageQuery, BusGoingAwayMidRunIsSaid)
{
    start_service(kThree);
    ToolProcess tool;
    // The interval covers the bus's end reaching the tool.
    ASSERT_TRUE(start_query(tool, {"--json", "--repeat", "3", "--interval", "2000"}));
    std::string line;
    ASSERT_TRUE(tool.read_line(line));
    EXPECT_EQ(line.rfind(R"({"round":1,"rounds":3,"service":"com.vorn.Storage","present":true,)", 0),
              0u)
        << line;

    // Done after the line of round 1 is read, so that round is known to have succeeded and the
    // loss falls in the pause before round 2.
    bus.stop();
    ToolRun run = tool.finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed);
    // The last line is an error object, not a round with failed answers, and the run stops without
    // a third round. Unlike the errors of a failed round, its message carries the "round 2: "
    // prefix in JSON too, as the object has no round number.
    EXPECT_EQ(run.out, R"({"error":"bus-lost","message":"round 2: the connection to the system bus was lost"})"
                       "\n");
    EXPECT_EQ(run.err, "storage-query: round 2: the connection to the system bus was lost\n");
}

// The message is the complete stderr, so a second report of the same write error would fail the
// test.
struct WriteErrorCase {
    const char *name;
    std::vector<std::string> args;
    std::string err; // all of stderr
};

class WriteError : public StorageQuery, public ::testing::WithParamInterface<WriteErrorCase>
{
};

// Output nobody can read is a failure, said on stderr.
TEST_P(WriteError, OnAFullDeviceFails)
{
    const WriteErrorCase &c = GetParam();
    start_service(kThree);
    ToolProcess::Setup setup;
    // Opening /dev/full succeeds, but writes to it fail with ENOSPC. That is the error text in
    // kFull.
    setup.stdout_path = "/dev/full";
    ToolRun run = query_with(c.args, setup);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed);
    EXPECT_EQ(run.err, c.err);
}

const std::string kFull = "storage-query: write error: No space left on device\n";

// Help and version are held to the same rule as query output. In the last row two things fail: the
// plug-in, reported first, and then writing the JSON object about it. The status is 1, not the 2
// of a missing plug-in, so the write error decides.
INSTANTIATE_TEST_SUITE_P(
    StorageQuery, WriteError,
    ::testing::Values(WriteErrorCase{"Table", {}, kFull}, WriteErrorCase{"Json", {"--json"}, kFull},
                      WriteErrorCase{"Help", {"--help"}, kFull},
                      WriteErrorCase{"Version", {"--version"}, kFull},
                      WriteErrorCase{"JsonFailure", {"--json", "--plugin", "/nonexistent.so"},
                                     "storage-query: cannot load the plug-in: /nonexistent.so: "
                                     "cannot open shared object file: No such file or directory\n" +
                                         kFull}),
    param_name<WriteErrorCase>);

// A reader that went away ends the run at the next write, not after the
// rounds asked for (here 1000, 200 s).
TEST_F(StorageQuery, ReaderGoneStopsAtOnce)
{
    start_service(kThree);
    ToolProcess tool;
    ASSERT_TRUE(start_query(tool, {"--json", "--repeat", "1000", "--interval", "200"}));
    std::string line;
    ASSERT_TRUE(tool.read_line(line));
    // Closing the read end makes the tool's next write fail with EPIPE. The first line is read
    // beforehand to be sure that the tool was already in its rounds.
    tool.close_stdout();
    ToolRun run = tool.finish();
    // A tool killed by SIGPIPE could not have printed the "Broken pipe" message below, so these
    // checks together show that it met the error itself and left in order.
    ASSERT_TRUE(run.exited) << "still writing to a closed pipe";
    EXPECT_EQ(run.status, kExitQueryFailed);
    EXPECT_EQ(run.err, "storage-query: write error: Broken pipe\n");
}

// The expected stderr distinguishes the rows: empty when the file is found, and a message with
// "./" before the name when it is not, which shows the path the tool really tried.
struct PluginPathCase {
    const char *name;
    bool in_plugin_directory; // the working directory: the plug-in's, or an empty one
    const char *plugin;
    int status;
    const char *err;
};

class PluginPath : public StorageQuery, public ::testing::WithParamInterface<PluginPathCase>
{
};

// A --plugin value without a slash is a file in the working directory,
// never a name looked up on the library path.
TEST_P(PluginPath, IsAFileNotALibraryName)
{
    const PluginPathCase &c = GetParam();
    start_service(kThree);
    ToolProcess::Setup setup;
    g_autofree gchar *plugin_dir = g_path_get_dirname(plugin_path().c_str());
    // The copy into std::string matters only for the type: both branches must give one. The
    // fixture's directory holds no library, so a bare name can be found there only by a search
    // elsewhere.
    setup.working_directory = c.in_plugin_directory ? std::string(plugin_dir) : dir;
    ToolRun run = query_with({"--plugin", c.plugin, "--json"}, setup);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
}

// The second row names the shared library of GIO, which a loader would normally find by its bare
// name. An attempt to open it in the working directory must therefore fail, while a library search
// would get past this message.
INSTANTIATE_TEST_SUITE_P(
    StorageQuery, PluginPath,
    ::testing::Values(
        PluginPathCase{"InTheWorkingDirectory", true, "libquery-storage.so", 0, ""},
        PluginPathCase{"NotLookedUpOnTheLibraryPath", false, "libgio-2.0.so.0", kExitUsage,
                       "storage-query: cannot load the plug-in: ./libgio-2.0.so.0: cannot open "
                       "shared object file: No such file or directory\n"}),
    param_name<PluginPathCase>);

const std::string kVersionLine = "storage-query (libquery-storage) " PROJECT_VERSION "\n";

// The option order must not matter: --plugin counts whether it stands before or after --version.
// The paths ./mine.so and /a/b.so need not exist, since the version is printed without loading
// anything; mine.so shows the "./" given to names without a slash.
TEST_F(StorageQuery, VersionNamesThePluginItWouldLoad)
{
    struct {
        std::vector<std::string> args;
        std::string plugin;
    } cases[] = {{{"--version"}, BUILD_PLUGIN_PATH},
                 {{"--version", "--plugin", "mine.so"}, "./mine.so"},
                 {{"--plugin", "/a/b.so", "--version"}, "/a/b.so"}};
    for (const auto &c : cases) {
        ToolRun run = query(c.args);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, kVersionLine + "plug-in: " + c.plugin + "\n");
        EXPECT_EQ(run.err, "");
    }
}

// Only the build tree's executable loads the build's plug-in; the same
// program anywhere else (installed, or copied) defaults to the installed one.
TEST_F(StorageQuery, CopyOutsideTheBuildTreeLoadsTheInstalledPlugin)
{
    // Copying changes only where the program lies, so a different default plug-in can come only
    // from its location.
    const std::string copy = dir + "/storage-query";
    g_autoptr(GFile) from = g_file_new_for_path(STORAGE_QUERY_PATH);
    g_autoptr(GFile) to = g_file_new_for_path(copy.c_str());
    ASSERT_TRUE(g_file_copy(from, to, G_FILE_COPY_NONE, nullptr, nullptr, nullptr, nullptr));
    // Sets the mode outright, so the copy can be executed whatever permissions the file copy gave
    // it.
    ASSERT_EQ(g_chmod(copy.c_str(), 0755), 0);

    ToolRun version = run_tool(target_command(copy, {"--version"}));
    ASSERT_TRUE(version.exited);
    EXPECT_EQ(version.out, kVersionLine + "plug-in: " INSTALLED_PLUGIN_PATH "\n");

    // The version check above has already run by now. Only the load test depends on the installed
    // plug-in being absent, since it expects the loader's error.
    if (g_file_test(INSTALLED_PLUGIN_PATH, G_FILE_TEST_EXISTS))
        GTEST_SKIP() << INSTALLED_PLUGIN_PATH " is installed on this machine: a load cannot "
                        "tell which plug-in it took";
    // This goes through run_tool() and not the fixture's helpers, so QUERY_STORAGE_SYSLOG_SOCKET
    // is not set; --no-syslog keeps the run out of the machine's log.
    ToolRun run = run_tool(target_command(copy, {"--no-syslog"}));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_EQ(run.err, "storage-query: cannot load the plug-in: " INSTALLED_PLUGIN_PATH
                       ": cannot open shared object file: No such file or directory\n");
}

// cmake --install of the tools and service components: both programs in
// bin/ (storage-service has a component of its own, whose package carries
// the service's bus policy), and the installed storage-query defaults to
// the installed plug-in.
TEST_F(StorageQuery, ToolsComponentInstallsBothPrograms)
{
    // A prefix inside the temporary directory keeps the install off the machine and lets
    // TearDown() remove it.
    const std::string prefix = dir + "/prefix";
    for (const char *component : {"tools", "service"}) {
        ToolRun install = run_tool({CMAKE_COMMAND, "--install", BUILD_DIR, "--component",
                                    component, "--prefix", prefix});
        ASSERT_TRUE(install.exited);
        ASSERT_EQ(install.status, 0) << component << ": " << install.out << install.err;
    }
    for (const char *program : {"storage-query", "storage-service"}) {
        std::string path = prefix + "/" INSTALL_BINDIR "/" + program;
        EXPECT_TRUE(g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE)) << path;
    }
    // The plug-in path expected here is INSTALLED_PLUGIN_PATH itself, not a path below the test's
    // prefix: moving the program with --prefix does not move its default.
    ToolRun version =
        run_tool(target_command(prefix + "/" INSTALL_BINDIR "/storage-query", {"--version"}));
    ASSERT_TRUE(version.exited);
    EXPECT_EQ(version.out, kVersionLine + "plug-in: " INSTALLED_PLUGIN_PATH "\n");
}

// What one run should leave in the system log. The vectors lines and priorities are parallel and
// must be of equal length; empty ones state that nothing may be logged.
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
    // For "<14>Jan  5 10:20:30 x: y", close is 3, the digits between the brackets give 14, the 16
    // characters from position 4 are the time stamp and the rest starts at position 20. The checks
    // refuse an empty "<>" and anything but digits before std::stoi() sees them.
    size_t close = message.find('>');
    if (message.empty() || message[0] != '<' || close == std::string::npos || close == 1 ||
        message.find_first_not_of("0123456789", 1) != close)
        return false;
    *priority = std::stoi(message.substr(1, close - 1));
    // "Mmm dd hh:mm:ss ": the day padded with a space, as the C library writes it.
    const std::string stamp = message.substr(close + 1, 16);
    // A month counts only at a multiple of 3: "Feb" is found at 3, while "anF" is found at 1 and
    // refused. An empty stamp would be found at 0, so the length is compared as well.
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string shape = "Aaa 9d 99:99:99 "; // A, a: letters; 9: digit; d: digit or space
    const size_t month = months.find(stamp.substr(0, 3));
    if (stamp.size() != shape.size() || month == std::string::npos || month % 3 != 0)
        return false;
    // Compares form, not value: 99:99:99 would pass. Characters of the shape other than A, a, 9
    // and d, that is the spaces and colons, must match exactly.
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

    // Taken after the tool has exited, so its lines have been sent by now and a missing one is not
    // merely late.
    std::vector<std::string> received = system_log.take();
    // Fatal because the loop indexes the expected vectors by the received lines. For the
    // --no-syslog rows this is the whole check: nothing may have arrived.
    ASSERT_EQ(received.size(), c.lines.size());
    for (size_t i = 0; i < received.size(); ++i) {
        int priority = -1;
        std::string rest;
        ASSERT_TRUE(split_syslog_head(received[i], &priority, &rest)) << received[i];
        EXPECT_EQ(priority, c.priorities[i]) << received[i];
        EXPECT_EQ(rest, c.lines[i]);
    }
}

// LOG_USER is 8, so the absent name arrives with priority 8 | 6 = 14 and the appeared name with 8
// | 7 = 15. The last row shows that --verbose, which echoes the log to stderr, does not bring the
// system log back.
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
