// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The sample service's standard streams, and those of the tests' service
// where it shares the sample's code: output that cannot be written (a full
// device, a reader gone, a stream closed at start) is a failure said on
// stderr, whatever the output; a standard input closed at start is not
// read as an empty list.
#include <string>
#include <tuple>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/bus.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace query_storage::test {
namespace {

enum class Program { sample, double_ };

struct OutputCase {
    const char *name;
    Program program;
    std::vector<std::string> args; // LIST stands for a good list file
};

class Streams : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start());
        dir = make_temp_dir("query-storage-streams");
        list = dir + "/good.list";
        ASSERT_TRUE(g_file_set_contents(list.c_str(), "sd0\nusb0\n", -1, nullptr));
    }
    void TearDown() override { remove_tree(dir); }

    // The command line for program with args, LIST replaced.
    std::vector<std::string> command(Program program, const std::vector<std::string> &args)
    {
        std::vector<std::string> replaced;
        for (const std::string &arg : args)
            replaced.push_back(arg == "LIST" ? list : arg);
        // The tests' service is always the build machine's.
        if (program == Program::double_) {
            replaced.insert(replaced.begin(), service_path());
            return replaced;
        }
        return target_command(sample_service_path(), replaced);
    }

    PrivateBus bus;
    std::string dir;
    std::string list;
};

class WriteError : public Streams,
                   public ::testing::WithParamInterface<std::tuple<OutputCase, UnwritableOutput>>
{
};

TEST_P(WriteError, ExitsOneSayingWhy)
{
    const auto &[c, sink] = GetParam();
    ToolRun run = run_tool_with(command(c.program, c.args), sink.setup);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    const std::string program =
        c.program == Program::sample ? "storage-service" : "storage-service-double";
    EXPECT_EQ(run.err, program + ": write error: " + sink.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    StorageService, WriteError,
    ::testing::Combine(
        ::testing::Values(OutputCase{"Check", Program::sample, {"--check", "LIST"}},
                          OutputCase{"Help", Program::sample, {"--help"}},
                          OutputCase{"Version", Program::sample, {"--version"}},
                          // "ready", once it owns the name.
                          OutputCase{"Ready", Program::sample, {"--list", "LIST"}},
                          OutputCase{"ReadyOfTheTestsService", Program::double_, {}}),
        ::testing::ValuesIn(unwritable_outputs())),
    [](const ::testing::TestParamInfo<std::tuple<OutputCase, UnwritableOutput>> &info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// Reopened on /dev/null at start, a closed standard input would read as an
// empty list: it is refused instead.
TEST_F(Streams, ClosedStandardInputIsNoList)
{
    for (const char *option : {"--check", "--list"}) {
        SCOPED_TRACE(option);
        ToolProcess::Setup setup;
        setup.closed_fds = {0};
        ToolRun run = run_tool_with(command(Program::sample, {option, "-"}), setup);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "storage-service: <stdin>: cannot read: standard input is closed\n");
    }
}

} // namespace
} // namespace query_storage::test
