// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-query when its output cannot be written: a full device, a reader
// that went away, a standard output closed when it started; and the other
// standard streams closed when it started.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/storage_query_fixture.h"

namespace query_storage::test {
namespace {

struct WriteErrorCase {
    const char *name;
    std::vector<std::string> args;
    std::string err; // stderr before the write error's line
};

class WriteError : public StorageQuery,
                   public ::testing::WithParamInterface<std::tuple<WriteErrorCase, UnwritableOutput>>
{
};

// Output nobody can read is a failure, said on stderr.
TEST_P(WriteError, FailsSayingWhy)
{
    const auto &[c, sink] = GetParam();
    start_service(kThree);
    ToolRun run = query_with(c.args, sink.setup);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed);
    EXPECT_EQ(run.err, c.err + "storage-query: write error: " + sink.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    StorageQuery, WriteError,
    ::testing::Combine(
        ::testing::Values(WriteErrorCase{"Table", {}, ""}, WriteErrorCase{"Json", {"--json"}, ""},
                          WriteErrorCase{"Help", {"--help"}, ""},
                          WriteErrorCase{"Version", {"--version"}, ""},
                          WriteErrorCase{"JsonFailure", {"--json", "--plugin", "/nonexistent.so"},
                                         "storage-query: cannot load the plug-in: "
                                         "/nonexistent.so: cannot open shared object file: No "
                                         "such file or directory\n"}),
        ::testing::ValuesIn(unwritable_outputs())),
    [](const ::testing::TestParamInfo<std::tuple<WriteErrorCase, UnwritableOutput>> &info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// Standard input or error closed at start takes nothing from the output:
// no descriptor the tool opens later is taken for either.
class OtherStreamClosed : public StorageQuery, public ::testing::WithParamInterface<int>
{
};

TEST_P(OtherStreamClosed, LeavesTheOutputWhole)
{
    ToolProcess::Setup setup;
    setup.closed_fds = {GetParam()};
    // The service absent: a failure, its message written to stderr.
    ToolRun run = query_with({"--json"}, setup);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed);
    EXPECT_EQ(run.out, R"({"format":1,"round":1,"rounds":1,"service":"com.vorn.Storage","present":false,)"
                       R"("mask":2147483712,"count":-1,"values":-1,"storages":null,)"
                       R"("errors":[{"code":"service-absent","message":"com.vorn.Storage is not on the system bus"}]})"
                       "\n");
    EXPECT_EQ(run.err, GetParam() == 2 ? ""
                                       : "storage-query: com.vorn.Storage is not on the system "
                                         "bus\n");
}

INSTANTIATE_TEST_SUITE_P(StorageQuery, OtherStreamClosed, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == 0 ? "Stdin" : "Stderr");
                         });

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
