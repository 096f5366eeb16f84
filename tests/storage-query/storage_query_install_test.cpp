// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The tools component as cmake --install lays it out.
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/storage-query/storage_query_fixture.h"

namespace query_storage::test {
namespace {

// cmake --install of the tools and service components into a staging
// root (DESTDIR, as packagers do: the service's files below /etc and
// /lib go there too, never onto this machine): both programs in bin/
// (storage-service has a component of its own, whose package carries the
// service's bus policy), and the installed storage-query defaults to the
// installed plug-in.
TEST_F(StorageQuery, ToolsComponentInstallsBothPrograms)
{
    const std::string root = dir + "/root";
    ToolProcess::Setup staged;
    staged.env = {{"DESTDIR", root}};
    for (const char *component : {"tools", "service"}) {
        ToolRun install = run_tool_with({QUERY_STORAGE_CMAKE_COMMAND, "--install",
                                         QUERY_STORAGE_BUILD_DIR, "--component", component},
                                        staged);
        ASSERT_TRUE(install.exited);
        ASSERT_EQ(install.status, 0) << component << ": " << install.out << install.err;
    }
    for (const char *program : {"storage-query", "storage-service"}) {
        std::string path = root + QUERY_STORAGE_INSTALL_BINDIR "/" + program;
        EXPECT_TRUE(g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE)) << path;
    }
    ToolRun version = run_tool(
        target_command(root + QUERY_STORAGE_INSTALL_BINDIR "/storage-query", {"--version"}));
    ASSERT_TRUE(version.exited);
    EXPECT_EQ(version.out, kVersionLine + "plug-in: " QUERY_STORAGE_INSTALLED_PLUGIN_PATH "\n");
}

} // namespace
} // namespace query_storage::test
