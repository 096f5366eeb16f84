// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The fixture of storage-query's tests, one file per behaviour: a private
// bus, the sample service as each test starts it, and the program run
// against them with the real plug-in, as a user would run it. Every run
// logs to a socket of the test's, never to the machine's system log.
// QUERY_STORAGE_STORAGE_QUERY_PATH and QUERY_STORAGE_VERSION come from the build.
#ifndef QUERY_STORAGE_TEST_STORAGE_QUERY_FIXTURE_H
#define QUERY_STORAGE_TEST_STORAGE_QUERY_FIXTURE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bus.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace query_storage::test {

constexpr int kExitQueryFailed = 1;
constexpr int kExitUsage = 2;

// The first line of --version.
inline const std::string kVersionLine =
    "storage-query (libquery-storage) " QUERY_STORAGE_VERSION "\n";

// Three storages, one of them with a text the output must escape.
inline const std::vector<Storage> kThree = {make_storage("internal", true, 0),
                                            make_storage("sd\tcard \\1", false, 1),
                                            make_storage("usb0", true, 2)};

// Outside an anonymous namespace: the tests of every file share this one
// fixture class, as GoogleTest requires of the cases of one suite.
class StorageQuery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start());
        dir = make_temp_dir("query-storage-query-test");
        // Every run logs here, never to the machine's system log.
        ASSERT_TRUE(system_log.bind(dir + "/log"));
    }
    void TearDown() override { remove_tree(dir); }

    ToolRun query(const std::vector<std::string> &args, const ToolProcess::Env &env = {})
    {
        ToolProcess::Setup setup;
        setup.env = env;
        return query_with(args, setup);
    }
    ToolRun query_with(const std::vector<std::string> &args, ToolProcess::Setup setup,
                       int timeout_ms = kToolTimeoutMs)
    {
        return run_tool_with(target_command(QUERY_STORAGE_STORAGE_QUERY_PATH, args),
                             logging_here(setup), timeout_ms);
    }
    bool start_query(ToolProcess &tool, const std::vector<std::string> &args)
    {
        return tool.start_with(target_command(QUERY_STORAGE_STORAGE_QUERY_PATH, args),
                               logging_here({}));
    }
    ToolProcess::Setup logging_here(ToolProcess::Setup setup)
    {
        setup.env.emplace_back("QUERY_STORAGE_SYSLOG_SOCKET", system_log.path());
        return setup;
    }

    void start_service(const std::vector<Storage> &list)
    {
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(service.serve(list));
    }

    PrivateBus bus;
    ServiceProcess service;
    std::string dir;
    LogSocket system_log;
};

} // namespace query_storage::test

#endif
