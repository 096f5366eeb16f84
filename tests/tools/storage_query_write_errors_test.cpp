// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-query when its output cannot be written: a full device, a reader
// that went away.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/param_name.h"
#include "tests/tools/storage_query_fixture.h"

namespace query_storage::test {
namespace {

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
    setup.stdout_path = "/dev/full";
    ToolRun run = query_with(c.args, setup);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed);
    EXPECT_EQ(run.err, c.err);
}

const std::string kFull = "storage-query: write error: No space left on device\n";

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
    tool.close_stdout();
    ToolRun run = tool.finish();
    ASSERT_TRUE(run.exited) << "still writing to a closed pipe";
    EXPECT_EQ(run.status, kExitQueryFailed);
    EXPECT_EQ(run.err, "storage-query: write error: Broken pipe\n");
}

} // namespace
} // namespace query_storage::test
