// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-service, the sample service, as a program run as a user runs it:
// a list file it cannot use stops it before it ever reaches the bus;
// --check reads a list without one; what it serves, the name it owns, and
// why it stops. It takes no test-control commands: that is the tests' own
// service (tests/service-double/).
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "contract/bus_contract.h"
#include "tests/support/bus.h"
#include "tests/support/host.h"
#include "tests/support/paths.h"
#include "tests/support/plugin_test.h"
#include "tests/support/process.h"
#include "tools/storage-service/storage_list.h"

namespace query_storage::test {
namespace {

// The longest first string a list of one storage may have: its reply is
// then exactly at the bound (33553408 bytes). Spelled out from the wire
// format: 8 bytes of array length and padding; eight booleans of 4 bytes;
// three empty strings, each a length, a NUL and padding to 4 (8 bytes);
// the text's length and NUL (the bound leaves it no padding).
constexpr std::size_t kLongestText = 33553408 - 8 - 8 * 4 - 3 * 8 - (4 + 1);
static_assert(kLongestText == 33553339);

const std::string kTooBigMessage = "the reply passes 33553408 bytes here, more than a system "
                                   "bus carries (32 MiB per message)";

// List contents in a table: "{long:N}" stands for N bytes of text, built
// when the case runs rather than in every process of the suite.
std::string expand(std::string contents)
{
    const std::string mark = "{long:";
    std::size_t at = contents.find(mark);
    if (at == std::string::npos)
        return contents;
    std::size_t end = contents.find('}', at);
    std::size_t n = std::stoul(contents.substr(at + mark.size(), end - at - mark.size()));
    return contents.replace(at, end + 1 - at, std::string(n, 'x'));
}

const std::string kLongest = "{long:" + std::to_string(kLongestText) + "}";
const std::string kTooLong = "{long:" + std::to_string(kLongestText + 1) + "}";

// The command line that runs the sample service with args, as built for the
// target.
std::vector<std::string> sample(const std::vector<std::string> &args)
{
    return target_command(sample_service_path(), args);
}

// A run with no bus: DBUS_SYSTEM_BUS_ADDRESS pointing nowhere.
ToolProcess::Env no_bus(const std::string &dir)
{
    return {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"}};
}

// A table's case in a fresh directory of its own, named from prefix.
template <typename P>
class TempDirTest : public ::testing::TestWithParam<P>
{
protected:
    explicit TempDirTest(const char *prefix) : prefix_(prefix) {}
    void SetUp() override { dir = make_temp_dir(prefix_); }
    void TearDown() override { remove_tree(dir); }
    std::string dir;

private:
    const char *prefix_;
};

struct BadListCase {
    const char *name;
    std::optional<std::string> contents; // none: no such file
    std::string message;                 // after "FILE"
};

class BadListFile : public TempDirTest<BadListCase>
{
protected:
    BadListFile() : TempDirTest("query-storage-lists") {}
};

TEST_P(BadListFile, ExitsTwoNamingFileAndLine)
{
    const BadListCase &c = GetParam();
    std::string path = dir + "/bad.list";
    if (c.contents) {
        const std::string contents = expand(*c.contents);
        ASSERT_TRUE(g_file_set_contents(path.c_str(), contents.data(), gssize(contents.size()),
                                        nullptr));
    }

    // No bus is needed: a bad list must stop the service before it connects.
    ToolRun run = run_tool(sample({"--list", path}), no_bus(dir));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "storage-service: " + path + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    StorageService, BadListFile,
    ::testing::Values(
        BadListCase{"BadFlag", "# comment\nsd0\nusb0\t\t\t\tyes\n",
                    ":3: field 5: expected true, false, 1 or 0, not \"yes\""},
        BadListCase{"TooManyFields", "a\tb\tc\td\t1\t1\t1\t1\t1\t1\t1\t1\t1\n",
                    ":1: 13 fields, at most 12"},
        BadListCase{"NotUtf8", "ok\n\nbad\xff\n", ":3: not valid UTF-8"},
        BadListCase{"Missing", std::nullopt, ": cannot open: No such file or directory"},
        // Refused when read, not when the first call would kill the service.
        BadListCase{"TooBigToSend", "# one byte past the bound\n" + kTooLong + "\n",
                    ":2: " + kTooBigMessage}),
    param_name<BadListCase>);

struct CheckCase {
    const char *name;
    std::string contents;
    bool from_stdin; // --check - with the contents on standard input
    int status;
    std::string out; // FILE stands for the file's name
    std::string err; // FILE likewise
};

class CheckList : public TempDirTest<CheckCase>
{
protected:
    CheckList() : TempDirTest("query-storage-check") {}
};

std::string with_name(std::string text, const std::string &name)
{
    for (size_t at; (at = text.find("FILE")) != std::string::npos;)
        text.replace(at, 4, name);
    return text;
}

// --check reads the list and says what is wrong or how much it holds,
// without a bus.
TEST_P(CheckList, ReportsWithoutABus)
{
    const CheckCase &c = GetParam();
    const std::string path = dir + "/check.list";
    const std::string contents = expand(c.contents);
    ASSERT_TRUE(g_file_set_contents(path.c_str(), contents.data(), gssize(contents.size()),
                                    nullptr));
    ToolProcess::Setup setup;
    setup.env = no_bus(dir);
    if (c.from_stdin)
        setup.stdin_path = path;
    ToolRun run = run_tool_with(sample({"--check", c.from_stdin ? "-" : path}), setup);
    ASSERT_TRUE(run.exited);
    const std::string name = c.from_stdin ? "<stdin>" : path;
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, with_name(c.out, name));
    EXPECT_EQ(run.err, with_name(c.err, name));
}

INSTANTIATE_TEST_SUITE_P(
    StorageService, CheckList,
    ::testing::Values(
        CheckCase{"Good", "# two\nsd0\t\t\t\ttrue\nusb0\n", false, 0, "FILE: 2 storages\n", ""},
        CheckCase{"OneStorage", "usb0", false, 0, "FILE: 1 storage\n", ""},
        CheckCase{"Empty", "", false, 0, "FILE: 0 storages\n", ""},
        CheckCase{"Bad", "ok\nbad\\q\n", false, 2, "",
                  "storage-service: FILE:2: field 1: unknown escape \\q\n"},
        // A byte-order mark is skipped: the comment after it stays one.
        CheckCase{"ByteOrderMark", "\xEF\xBB\xBF# comment\nusb0\n", false, 0, "FILE: 1 storage\n",
                  ""},
        CheckCase{"AtTheBound", kLongest, false, 0, "FILE: 1 storage\n", ""},
        CheckCase{"PastTheBound", kTooLong, false, 2, "",
                  "storage-service: FILE:1: " + kTooBigMessage + "\n"},
        CheckCase{"GoodFromStdin", "a\nb\nc\n", true, 0, "FILE: 3 storages\n", ""},
        CheckCase{"BadFromStdin", "a\n\nb\tc\td\te\tyes\n", true, 2, "",
                  "storage-service: FILE:3: field 5: expected true, false, 1 or 0, not \"yes\"\n"}),
    param_name<CheckCase>);

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    std::string message;
};

class ServiceUsage : public ::testing::TestWithParam<UsageCase>
{
};

TEST_P(ServiceUsage, ExitsTwoWithAHint)
{
    const UsageCase &c = GetParam();
    ToolRun run = run_tool(sample(c.args), ToolProcess::Env{{"LC_ALL", "C"}});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "storage-service: " + c.message + "\nTry 'storage-service --help'.\n");
}

INSTANTIATE_TEST_SUITE_P(
    StorageService, ServiceUsage,
    ::testing::Values(
        UsageCase{"GenerateTooBig", {"--generate", "1000:40000"},
                  "--generate: the reply passes 33553408 bytes, more than a system bus carries "
                  "(32 MiB per message)"},
        UsageCase{"CheckAndList", {"--check", "a.list", "--list", "b.list"},
                  "--check cannot be combined with --list or --generate"},
        UsageCase{"SwitchGivenAValue", {"--version=yes"}, "--version takes no value"},
        UsageCase{"ZeroWait", {"--wait", "0"}, "--wait must be a positive number of ms"},
        // What a message quotes of its input is escaped.
        UsageCase{"ArgumentEscaped", {"a\"\x1b[2J"}, "unexpected argument \"a\\\"\\x1b[2J\""},
        // The test-control channel is the tests' service's alone.
        UsageCase{"NoControlChannel", {"--control"}, "Unknown option --control"},
        UsageCase{"OptionAfterDashes", {"--", "--list"}, "unexpected argument \"--list\""},
        UsageCase{"HelpWithArgument", {"--help", "extra"}, "unexpected argument \"extra\""},
        UsageCase{"NumberNotText", {"--wait", "\xff"},
                  "Cannot parse integer value \"\\xff\" for --wait"},
        UsageCase{"GenerateNotText", {"--generate", "\xff"}, "--generate expects N:LEN"},
        UsageCase{"NotAnAddress", {"--address", "nowhere"},
                  "--address \"nowhere\": Address element \"nowhere\" does not contain a "
                  "colon (:)"}),
    param_name<UsageCase>);

struct LocaleCase {
    const char *name;
    const char *file;    // a list file to create in the test's directory, or nullptr
    const char *contents;
    std::vector<std::string> args; // FILE stands for that file's path
    std::string expected;          // in stdout or stderr; FILE likewise
};

class Locale : public TempDirTest<LocaleCase>
{
protected:
    Locale() : TempDirTest("query-storage-locale") {}
};

// In a UTF-8 locale every message keeps its characters; GLib would print
// each one outside ASCII as '?' in the C locale a program starts in.
TEST_P(Locale, MessagesKeepTheirCharacters)
{
    const LocaleCase &c = GetParam();
    const std::string path = c.file ? dir + "/" + c.file : "";
    if (c.file) {
        ASSERT_TRUE(g_file_set_contents(path.c_str(), c.contents, -1, nullptr));
    }
    std::vector<std::string> args;
    for (const std::string &arg : c.args)
        args.push_back(with_name(arg, path));
    ToolRun run = run_tool(sample(args), ToolProcess::Env{{"LC_ALL", "C.UTF-8"}});
    ASSERT_TRUE(run.exited);
    EXPECT_NE((run.out + run.err).find(with_name(c.expected, path)), std::string::npos)
        << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    StorageService, Locale,
    ::testing::Values(
        LocaleCase{"FileNameAndEscape", "donn\xc3\xa9" "es.list", "caf\\\xc3\xa9\n", {"--check", "FILE"},
                   "storage-service: FILE:1: field 1: unknown escape \\\xc3\xa9\n"},
        LocaleCase{"Help", nullptr, nullptr, {"--help"}, "[OPTION\xe2\x80\xa6]"}),
    param_name<LocaleCase>);

TEST(StorageService, VersionIsTheProjects)
{
    ToolRun run = run_tool(sample({"--version"}));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "storage-service (libquery-storage) " QUERY_STORAGE_VERSION "\n");
    EXPECT_EQ(run.err, "");
}

TEST(StorageService, HelpDocumentsTheExitStatusAndAnEmptyList)
{
    ToolRun run = run_tool(sample({"--help"}), ToolProcess::Env{{"LC_ALL", "C"}});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    for (const char *text :
         {"--list=FILE", "--generate=N:LEN", "--check=FILE", "--wait=MS", "(default 5000)",
          "--version", "-h, --help", "  0  stopped by SIGTERM or SIGINT; --check: the list is good",
          "serves an empty list", "FILE may be - for standard input", "Exit status:",
          "  1  the system bus cannot be reached (within --wait) or went away,\n"
          "     the name is owned by another connection or the bus policy does\n"
          "     not let it be owned, or the output could not be written",
          "  2  bad usage"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << " missing from:\n" << run.out;
    }
    EXPECT_EQ(run.out.find("control"), std::string::npos) << run.out;
}

// The service on a private bus, as a program, asked by a plain GDBus call.
class ServiceOnBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start());
        dir = make_temp_dir("query-storage-service");
    }
    void TearDown() override { remove_tree(dir); }

    bool start(ToolProcess &service, const std::vector<std::string> &args,
               ToolProcess::Setup setup = {})
    {
        std::string line;
        return service.start_with(sample(args), setup) && service.read_line(line) &&
               line == "ready";
    }

    // The first strings of the list the service serves.
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusConnection) connection =
            g_dbus_connection_new_for_address_sync(bus.address().c_str(),
                                                   GDBusConnectionFlags(
                                                       G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
        EXPECT_TRUE(connection) << error->message;
        if (!connection)
            return out;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            connection, bus_contract::kBusName, bus_contract::kObjectPath,
            bus_contract::kInterfaceName, bus_contract::kMethodName, nullptr,
            G_VARIANT_TYPE(bus_contract::kReplyType), G_DBUS_CALL_FLAGS_NONE, kWaitTimeoutMs,
            nullptr, &error);
        EXPECT_TRUE(reply) << error->message;
        if (!reply)
            return out;
        g_autoptr(GVariant) list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            g_autoptr(GVariant) element = g_variant_get_child_value(list, i);
            g_autoptr(GVariant) text = g_variant_get_child_value(element, 0);
            out.emplace_back(g_variant_get_string(text, nullptr));
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        return out;
    }

    PrivateBus bus;
    std::string dir;
};

TEST_F(ServiceOnBus, WithoutAListServesAnEmptyOne)
{
    ToolProcess service;
    ASSERT_TRUE(start(service, {}));
    EXPECT_EQ(texts(), std::vector<std::string>{});
}

TEST_F(ServiceOnBus, ServesAListFromStandardInput)
{
    const std::string path = dir + "/in.list";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "# from stdin\nsd0\nusb0\t\t\t\ttrue\n", -1,
                                    nullptr));
    ToolProcess service;
    ToolProcess::Setup setup;
    setup.stdin_path = path;
    ASSERT_TRUE(start(service, {"--list", "-"}, setup));
    EXPECT_EQ(texts(), (std::vector<std::string>{"sd0", "usb0"}));
}

// --address is the bus it serves on, whatever DBUS_SYSTEM_BUS_ADDRESS says.
TEST_F(ServiceOnBus, AddressIsTheBusItServesOn)
{
    const std::string path = dir + "/one.list";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "sd0\n", -1, nullptr));
    ToolProcess service;
    ToolProcess::Setup setup;
    setup.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir + "/nowhere"}};
    ASSERT_TRUE(start(service, {"--address=" + bus.address(), "--wait", "5s", "--list", path},
                      setup));
    EXPECT_EQ(texts(), std::vector<std::string>{"sd0"});
}

// The bound is not too tight: a list right at it crosses a bus with the
// stock limits (32 MiB per message).
TEST_F(ServiceOnBus, ListAtTheBoundIsServed)
{
    const std::string path = dir + "/big.list";
    const std::string text = expand(kLongest);
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), gssize(text.size()), nullptr));
    ToolProcess service;
    ASSERT_TRUE(start(service, {"--list", path}));
    std::vector<std::string> served = texts();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].size(), kLongestText);
}

TEST_F(ServiceOnBus, NameOwnedByAnotherExitsOne)
{
    ToolProcess first;
    ASSERT_TRUE(start(first, {}));
    ToolRun second = run_tool(sample({}));
    ASSERT_TRUE(second.exited);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "storage-service: com.vorn.Storage already has another owner on the bus\n");
}

// SIGTERM and SIGINT are how a user stops it: status 0, nothing said.
class ServiceStopped : public ServiceOnBus, public ::testing::WithParamInterface<int>
{
};

TEST_P(ServiceStopped, BySignalExitsZero)
{
    ToolProcess service;
    ToolProcess::Setup setup;
    setup.own_process_group = true;
    ASSERT_TRUE(start(service, {}, setup));
    ASSERT_TRUE(service.signal_group(GetParam()));
    ToolRun run = service.finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(StorageService, ServiceStopped, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// A bus that takes the connection and then says nothing, or answers only
// Hello, holds the service no longer than --wait, for each answer it needs.
enum class MuteBus { silent, hello_only };

struct MuteBusCase {
    const char *name;
    MuteBus bus;
    std::string message; // after "storage-service: "; ADDRESS stands for the bus's address
};

class MuteBusAtStart : public TempDirTest<MuteBusCase>
{
protected:
    MuteBusAtStart() : TempDirTest("query-storage-mute-bus") {}
};

TEST_P(MuteBusAtStart, ExitsOneWithinTheWait)
{
    const MuteBusCase &c = GetParam();
    const std::string socket = dir + "/bus";
    SilentSocket silent;
    HelloOnlyBus hello_only;
    if (c.bus == MuteBus::silent) {
        ASSERT_TRUE(silent.listen_at(socket));
    } else {
        ASSERT_TRUE(hello_only.start(socket));
    }
    std::string message = c.message;
    if (size_t at = message.find("ADDRESS"); at != std::string::npos)
        message.replace(at, 7, "unix:path=" + socket);
    // Far less than GIO's 25 s for a call: a run held by one has not ended.
    ToolRun run = run_tool(sample({"--wait", "1000"}),
                           {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket}}, 15000);
    ASSERT_TRUE(run.exited) << "still waiting for the bus";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "storage-service: " + message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    StorageService, MuteBusAtStart,
    ::testing::Values(MuteBusCase{"NeverAnswers", MuteBus::silent,
                                  "cannot connect to the system bus at ADDRESS: the bus did not "
                                  "answer within 1000 ms"},
                      MuteBusCase{"AnswersOnlyHello", MuteBus::hello_only,
                                  "the bus did not answer RequestName for com.vorn.Storage "
                                  "within 1000 ms"}),
    param_name<MuteBusCase>);

TEST_F(ServiceOnBus, LosingTheBusExitsOne)
{
    ToolProcess service;
    ASSERT_TRUE(start(service, {}));
    bus.stop();
    ToolRun run = service.finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("storage-service: lost the bus connection", 0), 0u) << run.err;
}

} // namespace
} // namespace query_storage::test
