// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// scripts/demo against this build: what it prints, and that whatever it
// started is gone when it ends, after success, failure or a signal.
#include <cerrno>
#include <csignal>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/paths.h"
#include "tests/support/plugin_test.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace query_storage::test {
namespace {

const std::string kStarting = "== starting a private bus and storage-service --list "
                              "tools/storage-service/example-storages.list\n";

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
        elsewhere = make_temp_dir("query-storage-demo-elsewhere");
        // storage-query's lines would go here, not to the system log.
        ASSERT_TRUE(system_log.bind(elsewhere + "/log"));
    }
    void TearDown() override
    {
        remove_tree(tmp);
        remove_tree(elsewhere);
    }

    // The demo as a shell job: a process group of its own, as a terminal
    // starts it.
    ToolProcess::Setup job(const std::string &build = QUERY_STORAGE_BUILD_DIR,
                           ToolProcess::Env env = {})
    {
        ToolProcess::Setup setup;
        setup.env = {{"QUERY_STORAGE_BUILD_DIR", build},
                     {"TMPDIR", tmp},
                     {"QUERY_STORAGE_SYSLOG_SOCKET", system_log.path()}};
        setup.env.insert(setup.env.end(), env.begin(), env.end());
        setup.own_process_group = true;
        return setup;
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

    static void write(const std::string &path, const std::string &text, int mode = 0644)
    {
        ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr)) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }

    // A build tree for scripts/demo, in `elsewhere`: each program a shell
    // script with the given body, or without one the build's own. A body
    // for `bus` puts a dbus-daemon ahead of the real one in PATH, in env.
    std::string fake_build(const char *service, const char *query, const char *bus,
                           ToolProcess::Env *env)
    {
        const std::string dir = elsewhere + "/build";
        const struct {
            const char *program;
            const char *body;
        } files[] = {{"tools/storage-service/storage-service", service},
                     {"tools/storage-query/storage-query", query},
                     {"src/libquery-storage.so", nullptr},
                     {"bin/dbus-daemon", bus}};
        for (const auto &file : files) {
            const std::string path = dir + "/" + file.program;
            g_autofree gchar *folder = g_path_get_dirname(path.c_str());
            EXPECT_EQ(g_mkdir_with_parents(folder, 0755), 0) << folder;
            if (file.body) {
                write(path, std::string("#!/bin/sh\n") + file.body + "\n", 0755);
            } else if (std::string(file.program) != "bin/dbus-daemon") {
                EXPECT_EQ(symlink((QUERY_STORAGE_BUILD_DIR "/" + std::string(file.program)).c_str(),
                                  path.c_str()),
                          0)
                    << path;
            }
        }
        if (bus)
            env->push_back({"PATH", dir + "/bin:" + g_getenv("PATH")});
        return dir;
    }

    std::string tmp;
    std::string elsewhere; // outside TMPDIR, which the demo must leave empty
    LogSocket system_log;
};

TEST_F(DemoScript, ShowsTheExampleStoragesAndCleansUp)
{
    ToolRun run = run_tool_with({QUERY_STORAGE_SOURCE_DIR "/scripts/demo"}, job());
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "== using the build in " QUERY_STORAGE_BUILD_DIR "\n" + kStarting +
                           "== storage-query\n" + kExampleListTable);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(no_process_left());
    EXPECT_TRUE(tmp_is_empty());
    // On the build machine the plug-in's lines stay out of the system log.
    EXPECT_EQ(system_log.take(), std::vector<std::string>{});
}

// Ctrl-C, which the terminal sends to the whole foreground job, or SIGTERM
// to the job or to the demo alone, while storage-query is still running:
// the demo stops it and everything else it started.
struct SignalCase {
    const char *name;
    int signal;
    bool to_group; // else to the demo's process alone
    int status;    // the demo's
};

class DemoSignal : public DemoScript, public ::testing::WithParamInterface<SignalCase>
{
};

TEST_P(DemoSignal, StopsTheRunningQueryAndAllElse)
{
    const SignalCase &c = GetParam();
    // The build's programs, but a storage-query that goes on for 1000
    // rounds, 5 s apart.
    ToolProcess::Env env;
    const std::string build =
        fake_build(nullptr,
                   "exec " QUERY_STORAGE_BUILD_DIR
                   "/tools/storage-query/storage-query \"$@\" --repeat 1000 --interval 5000",
                   nullptr, &env);
    ASSERT_FALSE(HasFailure());

    ToolProcess demo;
    ASSERT_TRUE(demo.start_with({QUERY_STORAGE_SOURCE_DIR "/scripts/demo"}, job(build, env)));
    // The first round's table, to its last line: storage-query is running.
    std::string line;
    do {
        ASSERT_TRUE(demo.read_line(line));
    } while (line != "    4     1  nfs0");

    ASSERT_TRUE(c.to_group ? demo.signal_group(c.signal) : demo.signal(c.signal));
    ToolRun run = demo.finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status);
    // Nothing more from it: not a second round, nor the lost bus it would
    // meet there (the bus is stopped with it).
    EXPECT_EQ(run.out.find("round 2"), std::string::npos) << "storage-query went on";
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(no_process_left());
    EXPECT_TRUE(tmp_is_empty());
}

INSTANTIATE_TEST_SUITE_P(, DemoSignal,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, true, 130},
                                           SignalCase{"Terminate", SIGTERM, true, 143},
                                           SignalCase{"TerminateTheDemo", SIGTERM, false, 143}),
                         param_name<SignalCase>);

// A program that fails, before the demo is up or in its last step: the
// demo fails, having stopped whatever it had started.
struct FailureCase {
    const char *name;
    const char *service; // a script in place of the build's program, or nullptr
    const char *query;   // likewise
    const char *bus;     // a dbus-daemon ahead of the real one in PATH, or nullptr
    std::string out;     // what the demo prints after "using the build"
    int status;          // the demo's
};

class DemoFailure : public DemoScript, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(DemoFailure, FailsAndLeavesNothingRunning)
{
    const FailureCase &c = GetParam();
    ToolProcess::Env env;
    const std::string build = fake_build(c.service, c.query, c.bus, &env);
    ASSERT_FALSE(HasFailure());

    ToolRun run = run_tool_with({QUERY_STORAGE_SOURCE_DIR "/scripts/demo"}, job(build, env));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "== using the build in " + build + "\n" + c.out);
    EXPECT_NE(run.err, "") << "no word of what went wrong";
    EXPECT_TRUE(no_process_left());
    EXPECT_TRUE(tmp_is_empty());
}

INSTANTIATE_TEST_SUITE_P(
    , DemoFailure,
    ::testing::Values(
        FailureCase{"ServiceExits", "echo 'no list today' >&2; exit 3", nullptr, nullptr,
                    kStarting, 1},
        FailureCase{"ServiceKilled", "echo 'about to crash' >&2; kill -SEGV $$", nullptr, nullptr,
                    kStarting, 1},
        // Still running when the demo gives up on it.
        FailureCase{"ServiceSaysSomethingElse", "echo 'not yet'; exec sleep 60", nullptr,
                    nullptr, kStarting, 1},
        FailureCase{"BusExits", nullptr, nullptr, "echo 'cannot listen' >&2; exit 1",
                    kStarting, 1},
        // With the bus and the service up; its status is the demo's.
        FailureCase{"QueryFails", nullptr, "echo 'no answer' >&2; exit 4", nullptr,
                    kStarting + "== storage-query\n", 4}),
    param_name<FailureCase>);

} // namespace
} // namespace query_storage::test
