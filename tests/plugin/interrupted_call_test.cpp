// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Calls that do not end with a reply: the service killed while it holds the
// call, and a service that never answers.
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/plugin_test.h"

namespace query_storage::test {
namespace {

// One query entry, its answer as text (so that a helper thread can hand it
// back whole), and that answer when its one fetch fails.
struct Entry {
    const char *name;
    std::string (*call)(const plugin_loader::Plugin &plugin, int32_t timeout_ms);
    const char *failed;
};

void PrintTo(const Entry &entry, std::ostream *out)
{
    *out << entry.name;
}

std::string count_answer(const plugin_loader::Plugin &plugin, int32_t timeout_ms)
{
    return "count " + std::to_string(plugin.api().get_nr_of_sync(VOQ_STORAGE_MEDIA, timeout_ms));
}

std::string types_answer(const plugin_loader::Plugin &plugin, int32_t timeout_ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "types 0x%x",
                  unsigned(plugin.api().get_types_sync(timeout_ms)));
    return text;
}

std::string values_answer(const plugin_loader::Plugin &plugin, int32_t timeout_ms)
{
    Values v = plugin.values(VOQ_STORAGE_MEDIA, timeout_ms);
    return "values " + std::to_string(v.result) + (v.written ? " written" : " unwritten");
}

// With the cache empty each entry makes exactly one fetch before failing.
const Entry kEntries[] = {
    {"Count", count_answer, "count -1"},
    {"Types", types_answer, "types 0x80000040"},
    {"Values", values_answer, "values -1 unwritten"},
};

class ServiceKilled : public PluginTest, public ::testing::WithParamInterface<Entry>
{
};

// SIGKILL while the service sits on the call: the call fails at once with
// one line, the loss follows, and a new service process is used normally.
TEST_P(ServiceKilled, DuringACallTheCallFailsOnceAndANewServiceIsUsed)
{
    const std::vector<Storage> list = {make_storage("a", true), make_storage("b", false, 1)};
    init_with_service(list);
    ASSERT_TRUE(service.set_delay(2000));
    clear_log();

    const Entry &entry = GetParam();
    const plugin_loader::Plugin *loaded = plugin.get();
    // The query blocks, so it runs in a thread of its own; it ends by itself
    // within kQueryTimeoutMs whatever happens here.
    std::future<std::string> answer = std::async(
        std::launch::async, [loaded, &entry] { return entry.call(*loaded, kQueryTimeoutMs); });
    // `calls` counts on receipt.
    ASSERT_TRUE(service.wait_for_counter("calls", 1, kWaitTimeoutMs));
    service.kill_hard();
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kWaitTimeoutMs)),
              std::future_status::ready);
    EXPECT_EQ(answer.get(), entry.failed);
    EXPECT_EQ(log(), std::vector<LogLine>{kNoReplyLine});

    ASSERT_TRUE(wait_for_log(kLost));
    bus_barrier();
    EXPECT_EQ(log(), (std::vector<LogLine>{kNoReplyLine, kLostLine}));
    clear_log();

    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.serve(list));
    ASSERT_TRUE(wait_for_log(kAppeared));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 2);
    Values v = plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
    ASSERT_EQ(v.result, 2);
    ASSERT_EQ(v.records.size(), 2u);
    EXPECT_EQ(v.records[0].text, "a");
    EXPECT_EQ(v.records[1].text, "b");
    EXPECT_EQ(v.records[1].flag, 0);
    EXPECT_EQ(service.calls(), 2);
    EXPECT_EQ(syslog_capture::count(kCallFailed), 0u);
}

INSTANTIATE_TEST_SUITE_P(, ServiceKilled, ::testing::ValuesIn(kEntries), param_name<Entry>);

class ServiceHangs : public PluginTest, public ::testing::WithParamInterface<Entry>
{
};

// A service that never answers: the entry gives up after timeout_ms and
// not much later. The bound is the behaviour under test; the slack is wide
// enough for valgrind and emulation.
TEST_P(ServiceHangs, TheTimeOutIsHonoured)
{
    constexpr int32_t kTimeoutMs = 500;
    constexpr int kSlackMs = 1500;
    init_with_service({make_storage("a", true)});
    ASSERT_TRUE(service.set_reply("none"));
    clear_log();

    const auto start = std::chrono::steady_clock::now();
    std::string answer = GetParam().call(*plugin, kTimeoutMs);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    EXPECT_EQ(answer, GetParam().failed);
    EXPECT_GE(elapsed, kTimeoutMs);
    EXPECT_LE(elapsed, kTimeoutMs + kSlackMs);
    EXPECT_EQ(log(), std::vector<LogLine>{kTimeoutLine});
    // The call did reach the service: the wait was the plug-in's.
    EXPECT_EQ(service.calls(), 1);

    ASSERT_TRUE(service.set_reply("normal"));
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), 1);
}

INSTANTIATE_TEST_SUITE_P(, ServiceHangs, ::testing::ValuesIn(kEntries), param_name<Entry>);

} // namespace
} // namespace query_storage::test
