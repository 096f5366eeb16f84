// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-query when its output cannot be written: a full device, a reader
// that went away, a standard output closed when it started; and the other
// standard streams closed when it started.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/storage-query/storage_query_fixture.h"
#include "tests/support/bus.h"
#include "tests/support/host.h"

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

// Our child running storage-query (itself, or the emulator running it),
// not the fixture's bus daemon.
std::string child_fd_dir()
{
    g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
    const std::string parent = std::to_string(getpid());
    for (const char *name; proc && (name = g_dir_read_name(proc));) {
        g_autofree gchar *stat = nullptr;
        const std::string dir = std::string("/proc/") + name;
        if (!g_file_get_contents((dir + "/stat").c_str(), &stat, nullptr, nullptr))
            continue;
        // "PID (COMM) STATE PPID ...", COMM possibly holding spaces.
        const char *after = std::strrchr(stat, ')');
        char state = 0;
        long ppid = 0;
        if (!after || std::sscanf(after + 1, " %c %ld", &state, &ppid) != 2 ||
            std::to_string(ppid) != parent)
            continue;
        gchar *cmdline = nullptr;
        gsize length = 0;
        if (!g_file_get_contents((dir + "/cmdline").c_str(), &cmdline, &length, nullptr))
            continue;
        g_autofree gchar *owned = cmdline;
        if (std::string(cmdline, length).find(QUERY_STORAGE_STORAGE_QUERY_PATH) !=
            std::string::npos)
            return dir + "/fd";
    }
    return "";
}

// Descriptor 2 closed at start is /dev/null while the tool runs, and the
// bus connection, which the tool opens meanwhile, has not taken it: it
// would be written into at the end.
TEST_F(StorageQuery, ClosedStderrIsDevNullWhileItRuns)
{
    SilentSocket silent;
    const std::string socket = dir + "/silent-bus";
    ASSERT_TRUE(silent.listen_at(socket));
    ToolProcess tool;
    ToolProcess::Setup setup = logging_here({});
    setup.closed_fds = {2};
    ASSERT_TRUE(tool.start_with(target_command(QUERY_STORAGE_STORAGE_QUERY_PATH,
                                               {"--address=unix:path=" + socket, "--wait", "20s"}),
                                setup));
    // Until the tool has its bus socket, bounded.
    std::string fds;
    bool connected = false;
    const gint64 deadline = g_get_monotonic_time() + gint64(kWaitTimeoutMs) * 1000;
    while (!connected && g_get_monotonic_time() < deadline) {
        fds = fds.empty() ? child_fd_dir() : fds;
        g_autoptr(GDir) entries = fds.empty() ? nullptr : g_dir_open(fds.c_str(), 0, nullptr);
        for (const char *fd; entries && (fd = g_dir_read_name(entries));) {
            g_autofree gchar *target = g_file_read_link((fds + "/" + fd).c_str(), nullptr);
            connected = connected || (target && g_str_has_prefix(target, "socket:"));
        }
        if (!connected)
            g_usleep(10000); // polling /proc, bounded by the deadline
    }
    ASSERT_TRUE(connected) << "no socket in " << fds;
    g_autofree gchar *stderr_target = g_file_read_link((fds + "/2").c_str(), nullptr);
    EXPECT_STREQ(stderr_target, "/dev/null");
    tool.signal(SIGTERM);
    tool.finish();
}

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
