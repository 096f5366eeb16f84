// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Which plug-in storage-query loads: unusable ones, --plugin paths, and the
// default of the build tree's program against that of a copy elsewhere.
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "tests/storage-query/storage_query_fixture.h"
#include "tests/support/plugin_test.h"

namespace query_storage::test {
namespace {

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
                   QUERY_STORAGE_SOURCE_DIR "/tools/storage-service/example-storages.list",
                   {"storage-query: cannot load the plug-in: " QUERY_STORAGE_SOURCE_DIR
                    "/tools/storage-service/example-storages.list: ",
                    "invalid ELF header\n"}},
        PluginCase{"WithoutPluginApi",
                   QUERY_STORAGE_NOT_A_PLUGIN_PATH,
                   {"storage-query: " QUERY_STORAGE_NOT_A_PLUGIN_PATH " is not a storage plug-in: ",
                    "undefined symbol: plugin_api\n"}},
        // The path, part of the loader's message, is escaped.
        PluginCase{"PathWithControls",
                   "/no\nne\x1b[2J.so",
                   {"storage-query: cannot load the plug-in: /no\\nne\\x1b[2J.so: ",
                    "cannot open shared object file: No such file or directory\n"}}),
    param_name<PluginCase>);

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
    setup.working_directory = c.in_plugin_directory ? std::string(plugin_dir) : dir;
    ToolRun run = query_with({"--plugin", c.plugin, "--json"}, setup);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    StorageQuery, PluginPath,
    ::testing::Values(
        PluginPathCase{"InTheWorkingDirectory", true, "libquery-storage.so", 0, ""},
        PluginPathCase{"NotLookedUpOnTheLibraryPath", false, "libgio-2.0.so.0", kExitUsage,
                       "storage-query: cannot load the plug-in: ./libgio-2.0.so.0: cannot open "
                       "shared object file: No such file or directory\n"}),
    param_name<PluginPathCase>);

// Only the build tree's executable loads the build's plug-in; the same
// program anywhere else (installed, or copied) defaults to the installed one.
TEST_F(StorageQuery, CopyOutsideTheBuildTreeLoadsTheInstalledPlugin)
{
    const std::string copy = dir + "/storage-query";
    g_autoptr(GFile) from = g_file_new_for_path(QUERY_STORAGE_STORAGE_QUERY_PATH);
    g_autoptr(GFile) to = g_file_new_for_path(copy.c_str());
    ASSERT_TRUE(g_file_copy(from, to, G_FILE_COPY_NONE, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(g_chmod(copy.c_str(), 0755), 0);

    ToolRun version = run_tool(target_command(copy, {"--version"}));
    ASSERT_TRUE(version.exited);
    EXPECT_EQ(version.out, kVersionLine + "plug-in: " QUERY_STORAGE_INSTALLED_PLUGIN_PATH "\n");

    if (g_file_test(QUERY_STORAGE_INSTALLED_PLUGIN_PATH, G_FILE_TEST_EXISTS))
        GTEST_SKIP() << QUERY_STORAGE_INSTALLED_PLUGIN_PATH
            " is installed on this machine: a load cannot "
            "tell which plug-in it took";
    ToolRun run = run_tool(target_command(copy, {"--no-syslog"}));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_EQ(run.err,
              "storage-query: cannot load the plug-in: " QUERY_STORAGE_INSTALLED_PLUGIN_PATH
              ": cannot open shared object file: No such file or directory\n");
}

} // namespace
} // namespace query_storage::test
