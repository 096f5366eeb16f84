// storage-service as a program: a list file it cannot use stops it before
// it ever reaches the bus.
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "paths.h"
#include "param_name.h"
#include "tool_process.h"

using namespace test_support;

namespace {

struct BadListCase {
    const char *name;
    const char *contents; // nullptr: no such file
    const char *message;  // after "FILE"
};

class BadListFile : public ::testing::TestWithParam<BadListCase>
{
protected:
    void SetUp() override { dir = make_temp_dir("query-storage-lists"); }
    void TearDown() override { remove_tree(dir); }
    std::string dir;
};

TEST_P(BadListFile, ExitsTwoNamingFileAndLine)
{
    const BadListCase &c = GetParam();
    std::string path = dir + "/bad.list";
    if (c.contents) {
        ASSERT_TRUE(g_file_set_contents(path.c_str(), c.contents, -1, nullptr));
    }

    // No bus is needed: a bad list must stop the service before it connects.
    ToolRun run = run_tool({service_path(), "--list", path},
                           {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"}});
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
        BadListCase{"Missing", nullptr, ": cannot open: No such file or directory"}),
    param_name<BadListCase>);

} // namespace
