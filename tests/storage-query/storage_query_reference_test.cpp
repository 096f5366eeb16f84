// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The manual page as the reference: each JSON example in it is what the
// tool writes in that case (success and every error code); the help of
// both programs fits 80 columns; the C locale gets ASCII.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/storage-query/storage_query_fixture.h"
#include "tests/support/bus.h"
#include "tests/support/host.h"
#include "tests/support/paths.h"
#include "tests/support/plugin_test.h"

namespace query_storage::test {
namespace {

// The line after ".\" json-example: NAME" and ".EX", as it reads when set.
std::string page_example(const std::string &name)
{
    std::ifstream page(QUERY_STORAGE_SOURCE_DIR "/docs/man/storage-query.1");
    std::string line;
    while (std::getline(page, line)) {
        if (line != ".\\\" json-example: " + name)
            continue;
        if (!std::getline(page, line) || line != ".EX" || !std::getline(page, line))
            return "";
        std::string set;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '-' || line[i + 1] == 'e')) {
                set += line[i + 1] == '-' ? '-' : '\\';
                ++i;
            } else {
                set += line[i];
            }
        }
        return set + "\n";
    }
    return "";
}

// The address the page's no-bus example names.
const char kPageAddress[] = "unix:path=/run/dbus/system_bus_socket";

enum class Setting { service, no_service, error_reply, wrong_reply, slow_set_up, bus_lost,
                     absent_bus, hello_only };

struct ExampleCase {
    const char *name; // the example's, in the page
    Setting setting;
    std::vector<std::string> args; // besides --json
    int status;
};

class PageExample : public StorageQuery, public ::testing::WithParamInterface<ExampleCase>
{
};

TEST_P(PageExample, IsWhatTheToolWrites)
{
    const ExampleCase &c = GetParam();
    std::string expected = page_example(c.name);
    ASSERT_NE(expected, "") << "no json-example " << c.name << " in the page";
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const std::string socket = dir + "/other-bus";
    HelloOnlyBus hello_only;
    switch (c.setting) {
    case Setting::service:
        start_service({make_storage("internal", true), make_storage("sd0", false)});
        break;
    case Setting::no_service:
        break;
    case Setting::error_reply:
    case Setting::wrong_reply:
        start_service({make_storage("internal", true)});
        ASSERT_TRUE(service.set_reply(c.setting == Setting::error_reply ? "error" : "wrong-type"));
        break;
    case Setting::slow_set_up:
        // The name is owned; the bus then stops answering the set-up.
        ASSERT_TRUE(hello_only.start(socket, 0, "com.vorn.Storage"));
        args.push_back("--address=unix:path=" + socket);
        break;
    case Setting::bus_lost:
        start_service({make_storage("internal", true)});
        ASSERT_TRUE(service.hold_replies());
        break;
    case Setting::absent_bus:
        args.push_back("--address=unix:path=" + socket);
        expected.replace(expected.find(kPageAddress), sizeof kPageAddress - 1,
                         "unix:path=" + socket);
        break;
    case Setting::hello_only:
        ASSERT_TRUE(hello_only.start(socket));
        args.push_back("--address=unix:path=" + socket);
        break;
    }
    ToolRun run;
    if (c.setting == Setting::bus_lost) {
        ToolProcess tool;
        args.insert(args.end(), {"--timeout", "30s"});
        ASSERT_TRUE(start_query(tool, args));
        ASSERT_TRUE(service.wait_for_counter("calls", 1, kWaitTimeoutMs));
        bus.stop();
        run = tool.finish();
    } else {
        run = query(args);
    }
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    StorageQuery, PageExample,
    ::testing::Values(
        ExampleCase{"success", Setting::service, {}, 0},
        ExampleCase{"service-absent", Setting::no_service, {}, kExitQueryFailed},
        ExampleCase{"plugin-error", Setting::error_reply, {}, kExitQueryFailed},
        ExampleCase{"wrong-reply-type", Setting::wrong_reply, {"--verbose", "--no-syslog"},
                    kExitQueryFailed},
        ExampleCase{"no-plugin", Setting::no_service,
                    {"--plugin", "/nonexistent/libquery-storage.so"}, kExitUsage},
        ExampleCase{"no-bus", Setting::absent_bus, {}, kExitQueryFailed},
        ExampleCase{"no-notification", Setting::hello_only, {"--wait", "1s"}, kExitQueryFailed},
        ExampleCase{"set-up-timeout", Setting::slow_set_up, {"--wait", "1s", "--timeout", "500"},
                    kExitQueryFailed},
        ExampleCase{"bus-lost", Setting::bus_lost, {}, kExitQueryFailed}),
    [](const ::testing::TestParamInfo<ExampleCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name)
            ch = g_ascii_isalnum(ch) ? ch : '_';
        return name;
    });

// --address is the bus the plug-in watches: the tool finds the service on
// the fixture's bus with DBUS_SYSTEM_BUS_ADDRESS pointing elsewhere.
TEST_F(StorageQuery, AddressIsTheBusThePluginWatches)
{
    start_service({make_storage("internal", true)});
    ToolRun run = query({"--address=" + bus.address(), "--json"},
                        {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir + "/nowhere"}});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(R"("present":true,"mask":64,"count":1,)"), std::string::npos)
        << run.out;
}

struct HelpCase {
    const char *name;
    const char *locale;
};

class Help : public ::testing::TestWithParam<HelpCase>
{
};

// Within 80 columns in any locale; ASCII in the C locale, where the usage
// line's ellipsis is three dots.
TEST_P(Help, FitsEightyColumns)
{
    for (const std::string &program :
         {std::string(QUERY_STORAGE_STORAGE_QUERY_PATH), sample_service_path()}) {
        SCOPED_TRACE(program);
        ToolRun run = run_tool(target_command(program, {"--help"}),
                               ToolProcess::Env{{"LC_ALL", GetParam().locale}});
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0);
        std::istringstream lines(run.out);
        std::string line;
        size_t count = 0;
        while (std::getline(lines, line)) {
            ++count;
            EXPECT_LE(g_utf8_strlen(line.c_str(), -1), 80) << line;
        }
        EXPECT_GT(count, 10u);
        if (std::string(GetParam().locale) == "C") {
            for (unsigned char ch : run.out)
                EXPECT_LT(ch, 0x80) << run.out;
            EXPECT_NE(run.out.find("[OPTION...]"), std::string::npos) << run.out;
        } else {
            EXPECT_NE(run.out.find("[OPTION\xe2\x80\xa6]"), std::string::npos) << run.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StorageQuery, Help,
                         ::testing::Values(HelpCase{"C", "C"}, HelpCase{"Utf8", "C.UTF-8"}),
                         param_name<HelpCase>);

// In the C locale (an empty environment, as on a serial console) the table
// is ASCII, a text's other characters escaped; JSON stays UTF-8.
TEST_F(StorageQuery, CLocaleGetsAsciiTableAndUtf8Json)
{
    start_service({make_storage("caf\xc3\xa9 \xe2\x9c\x93", true)});
    ToolRun table = query({}, {{"LC_ALL", "C"}});
    ASSERT_TRUE(table.exited);
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("    1     1  caf\\u00e9 \\u2713\n"), std::string::npos) << table.out;
    ToolRun json = query({"--json"}, {{"LC_ALL", "C"}});
    ASSERT_TRUE(json.exited);
    EXPECT_NE(json.out.find("\"text\":\"caf\xc3\xa9 \xe2\x9c\x93\""), std::string::npos) << json.out;
}

} // namespace
} // namespace query_storage::test
