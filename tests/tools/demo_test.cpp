// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// scripts/demo against this build: what it prints, and that it leaves no
// process or file behind.
#include <cerrno>
#include <csignal>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/param_name.h"
#include "tests/support/paths.h"
#include "tests/support/tool_process.h"

namespace query_storage::test {
namespace {

const std::string kTable = "service  com.vorn.Storage (on the bus)\n"
                           "mask     0x00000040 (storage media)\n"
                           "count    4\n"
                           "\n"
                           "index  flag  text\n"
                           "    1     1  internal\n"
                           "    2     1  sd0\n"
                           "    3     0  usb0\n"
                           "    4     1  nfs0\n";

class DemoScript : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!target_emulator().empty())
            GTEST_SKIP() << "scripts/demo runs the build's programs on the build host; "
                            "the native suite runs it";
        // Whatever the script leaves running becomes our child, so that
        // no_process_left() can tell.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        tmp = make_temp_dir("query-storage-demo-test");
        // The policy check's unprivileged user must be able to enter it.
        ASSERT_EQ(chmod(tmp.c_str(), 0755), 0);
        elsewhere = make_temp_dir("query-storage-demo-elsewhere");
        // storage-query's lines would go here, not to the system log.
        ASSERT_TRUE(system_log.bind(elsewhere + "/log"));
    }
    void TearDown() override
    {
        remove_tree(tmp);
        remove_tree(elsewhere);
    }

    ToolProcess::Setup setup(const std::string &build = BUILD_DIR)
    {
        ToolProcess::Setup setup;
        setup.env = {{"QUERY_STORAGE_BUILD_DIR", build},
                     {"TMPDIR", tmp},
                     {"QUERY_STORAGE_SYSLOG_SOCKET", system_log.path()}};
        return setup;
    }

    ToolRun demo(const std::vector<std::string> &args, const std::string &build = BUILD_DIR,
                 ToolProcess::Env env = {})
    {
        std::vector<std::string> argv = {SOURCE_DIR "/scripts/demo"};
        argv.insert(argv.end(), args.begin(), args.end());
        ToolProcess::Setup with = setup(build);
        with.env.insert(with.env.end(), env.begin(), env.end());
        return run_tool_with(argv, with);
    }

    // Reaps what has ended; true when no descendant is still running.
    static bool no_process_left()
    {
        for (;;) {
            int status;
            pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid > 0)
                continue;
            return pid < 0 && errno == ECHILD;
        }
    }

    bool tmp_is_empty() const
    {
        g_autoptr(GDir) dir = g_dir_open(tmp.c_str(), 0, nullptr);
        return dir && !g_dir_read_name(dir);
    }

    // A build tree for scripts/demo to use: the folders, for the test to
    // fill.
    static void make_build(const std::string &dir, const std::vector<std::string> &subdirs)
    {
        for (const std::string &sub : subdirs)
            ASSERT_EQ(g_mkdir_with_parents((dir + "/" + sub).c_str(), 0755), 0) << sub;
    }

    static void write(const std::string &path, const std::string &text, int mode = 0644)
    {
        ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr)) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }

    std::string tmp;
    std::string elsewhere; // outside TMPDIR, which the demo must leave empty
    LogSocket system_log;
};

TEST_F(DemoScript, ShowsTheExampleStoragesAndCleansUp)
{
    ToolRun run = demo({});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "== using the build in " BUILD_DIR "\n"
                       "== starting a private bus and storage-service --list "
                       "tools/storage-service/example-storages.list\n"
                       "== storage-query\n" + kTable);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(no_process_left());
    EXPECT_TRUE(tmp_is_empty());
    // On the build machine the plug-in's lines stay out of the system log.
    EXPECT_EQ(system_log.take(), std::vector<std::string>{});
}

// Ctrl-C, which the terminal sends to the whole foreground job, stops a
// storage-query that is still running, and with it the demo.
TEST_F(DemoScript, InterruptStopsTheRunningQuery)
{
    // The build's programs, but a storage-query that goes on for 1000
    // rounds, 5 s apart.
    const std::string build = elsewhere + "/build";
    ASSERT_NO_FATAL_FAILURE(
        make_build(build, {"tools/storage-query", "tools/storage-service", "src"}));
    ASSERT_NO_FATAL_FAILURE(write(build + "/tools/storage-query/storage-query",
                                  "#!/bin/sh\nexec " BUILD_DIR
                                  "/tools/storage-query/storage-query \"$@\" --repeat 1000 "
                                  "--interval 5000\n",
                                  0755));
    ASSERT_EQ(symlink(BUILD_DIR "/tools/storage-service/storage-service",
                      (build + "/tools/storage-service/storage-service").c_str()),
              0);
    ASSERT_EQ(symlink(BUILD_DIR "/src/libquery-storage.so", (build + "/src/libquery-storage.so").c_str()),
              0);

    ToolProcess demo;
    ToolProcess::Setup job = setup(build);
    job.own_process_group = true;
    ASSERT_TRUE(demo.start_with({SOURCE_DIR "/scripts/demo"}, job));
    // The first round's table, to its last line: storage-query is running.
    std::string line;
    do {
        ASSERT_TRUE(demo.read_line(line));
    } while (line != "    4     1  nfs0");

    ASSERT_TRUE(demo.signal_group(SIGINT));
    ToolRun run = demo.finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 130);
    // Nothing more from it: not a second round, nor (the bus having had
    // the Ctrl-C too) the lost bus it would meet there.
    EXPECT_EQ(run.out.find("round 2"), std::string::npos) << "storage-query went on after Ctrl-C";
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(no_process_left());
    EXPECT_TRUE(tmp_is_empty());
}

// The negative control is part of the script: it fails unless the bus
// rejects GetAll without the Properties rule, and fails if the bus rejects
// anything with the shipped policy.
TEST_F(DemoScript, SystemPolicyCheckPasses)
{
    if (geteuid() != 0 && !g_file_test("/usr/share/dbus-1/system.conf", G_FILE_TEST_EXISTS))
        GTEST_SKIP() << "needs root or the system bus configuration installed";

    ToolRun run = demo({"--system-policy"});
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    std::string user = geteuid() == 0 ? "query-demo" : g_get_user_name();
    const std::string head =
        "== using the build in " BUILD_DIR "\n"
        "== policy check: a bus configured from /usr/share/dbus-1/system.conf, all as user " +
        user + "\n== without the Properties rule, the bus rejects GIO's GetAll (as expected):\n";
    const std::string tail =
        "== with data/com.vorn.Storage.conf: no rejection; storage-query as " + user + ":\n" +
        kTable + "== policy check passed\n";
    ASSERT_GT(run.out.size(), head.size() + tail.size());
    EXPECT_EQ(run.out.substr(0, head.size()), head);
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
    std::string rejection = run.out.substr(head.size(), run.out.size() - head.size() - tail.size());
    EXPECT_NE(rejection.find("Rejected send message"), std::string::npos) << rejection;
    EXPECT_NE(rejection.find("interface=\"org.freedesktop.DBus.Properties\" member=\"GetAll\""),
              std::string::npos)
        << rejection;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(no_process_left());
    EXPECT_TRUE(tmp_is_empty());
}

// A program that does not come up: the script says how it ended and what
// it wrote to stderr, rather than only that it was not ready.
struct StartFailureCase {
    const char *name;
    const char *service; // the build's storage-service, a shell script
    const char *bus;     // a dbus-daemon ahead of the real one in PATH, or nullptr
    const char *message; // what stderr must hold
};

class DemoStartFailure : public DemoScript, public ::testing::WithParamInterface<StartFailureCase>
{
protected:
    void SetUp() override
    {
        DemoScript::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        fake = elsewhere + "/build";
        make_build(fake, {"tools/storage-query", "tools/storage-service", "src", "bin"});
        write(fake + "/tools/storage-query/storage-query", "");
        write(fake + "/src/libquery-storage.so", "");
    }

    std::string fake;
};

TEST_P(DemoStartFailure, SaysHowTheProgramEndedAndShowsItsStderr)
{
    const StartFailureCase &c = GetParam();
    write(fake + "/tools/storage-service/storage-service", std::string("#!/bin/sh\n") + c.service + "\n", 0755);
    ToolProcess::Env env;
    if (c.bus) {
        write(fake + "/bin/dbus-daemon", std::string("#!/bin/sh\n") + c.bus + "\n", 0755);
        env.push_back({"PATH", fake + "/bin:" + g_getenv("PATH")});
    }

    ToolRun run = demo({}, fake, env);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "== using the build in " + fake + "\n"
                       "== starting a private bus and storage-service --list "
                       "tools/storage-service/example-storages.list\n");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(no_process_left());
    EXPECT_TRUE(tmp_is_empty());
}

INSTANTIATE_TEST_SUITE_P(
    , DemoStartFailure,
    ::testing::Values(
        StartFailureCase{"ServiceExits", "echo 'no list today' >&2; exit 3", nullptr,
                         "demo: storage-service exited with status 3 before it said it was "
                         "ready; its stderr:\n   no list today\n"},
        StartFailureCase{"ServiceKilled", "echo 'about to crash' >&2; kill -SEGV $$", nullptr,
                         "demo: storage-service was killed by SIGSEGV before it said it was "
                         "ready; its stderr:\n   about to crash\n"},
        StartFailureCase{"ServiceSaysSomethingElse", "echo 'not yet'; exec sleep 60", nullptr,
                         "demo: storage-service said \"not yet\" instead of ready; its "
                         "stderr:\n   (its stderr is empty)\n"},
        StartFailureCase{"BusExits", "exit 0", "echo 'cannot listen' >&2; exit 1",
                         "demo: dbus-daemon exited with status 1 before it printed its "
                         "address; its stderr:\n   cannot listen\n"}),
    param_name<StartFailureCase>);

} // namespace
} // namespace query_storage::test
