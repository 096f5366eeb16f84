// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Host threads querying without pause while the main thread dispatches the
// watch's notifications and the service leaves and comes back many times.
// Every answer must be one the contract allows; the tsan stage runs this
// under ThreadSanitizer, the sanitize and valgrind stages under theirs.
//
// QUERY_STORAGE_STRESS_RESTARTS sets the number of restarts; the build's
// default (QUERY_STORAGE_DEFAULT_RESTARTS) is 50, or 10 under memcheck.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/main_context.h"
#include "tests/support/paths.h"
#include "tests/support/plugin_test.h"
#include "tests/support/service.h"

namespace query_storage::test {
namespace {

constexpr int kThreads = 8;
constexpr size_t kMaxViolationsKept = 20;

int restarts()
{
    const char *value = std::getenv("QUERY_STORAGE_STRESS_RESTARTS");
    int n = value ? std::atoi(value) : 0;
    return n > 0 ? n : QUERY_STORAGE_DEFAULT_RESTARTS;
}

// Never empty, so 0 is never a right count and the one right count is its
// length.
std::vector<Storage> served_list()
{
    return {make_storage("internal", true, 0), make_storage("sd card", false, 1),
            make_storage("usb \xc3\xa9", true, 2), make_storage("", false, 3)};
}

// What is wrong with one answer; empty when the contract allows it.
std::string check_types(uint32_t mask)
{
    if (mask == 0x40u || mask == 0x80000040u)
        return {};
    return "types answered " + std::to_string(mask);
}

std::string check_count(int count, int n)
{
    if (count == -1 || count == n)
        return {};
    return "count answered " + std::to_string(count);
}

std::string check_values(const Values &v, const std::vector<Storage> &list)
{
    if (v.result == -1)
        return v.written ? "values failed but wrote the output" : "";
    if (v.result != int(list.size()) || !v.written)
        return "values answered " + std::to_string(v.result) +
               (v.written ? " and wrote the output" : " without writing the output");
    ::testing::AssertionResult match = records_match(v.records, list);
    return match ? "" : match.message();
}

// Lines with `format` logged before the first with `first`.
size_t logged_before(const std::vector<LogLine> &lines, const char *first, const char *format)
{
    size_t n = 0;
    for (const LogLine &line : lines) {
        if (line.format == first)
            break;
        if (line.format == format)
            ++n;
    }
    return n;
}

class RestartStress : public PluginTest, public ::testing::WithParamInterface<Restart>
{
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        if (HasFatalFailure())
            return;
        dir_ = make_temp_dir("query-storage-stress");
        list_path_ = dir_ + "/list";
        const std::string text = format_list(list_);
        ASSERT_TRUE(g_file_set_contents(list_path_.c_str(), text.data(), gssize(text.size()),
                                        nullptr));
    }

    // Every start of the service, the first and those of the restarts,
    // serves the list from the outset: a started service never answers an
    // empty list.
    void init_with_list_service()
    {
        ASSERT_TRUE(service.start({"--list", list_path_}));
        ASSERT_EQ(init(), 0);
        ASSERT_TRUE(wait_for_log(kAppeared));
    }

    void TearDown() override
    {
        stop_queries();
        PluginTest::TearDown();
        remove_tree(dir_);
    }

    // Host threads, each calling entries 3, 4 and 6 in turn until stopped.
    // Each loss line is held back until every thread has answered three
    // more queries, one of each entry: were the proxy gone before its loss
    // is logged, those queries would report it down first, every time.
    void start_queries()
    {
        context_ = g_main_context_ref_thread_default();
        syslog_capture::before_recording([this](const std::string &format) {
            if (format == kLost) {
                EXPECT_TRUE(wait_blocking_for_answers(3)) << "queries stalled";
            }
        });
        for (int t = 0; t < kThreads; ++t)
            threads_.emplace_back([this, t] { query_loop(t); });
    }

    void stop_queries()
    {
        stop_.store(true);
        for (std::thread &thread : threads_)
            thread.join();
        threads_.clear();
        syslog_capture::before_recording(nullptr);
        if (context_)
            g_main_context_unref(context_);
        context_ = nullptr;
    }

    // Iterates the main context until every thread has answered `n` more
    // queries, so that each one has queried in the state reached.
    bool wait_for_answers(unsigned n)
    {
        std::array<unsigned, kThreads> start;
        for (int t = 0; t < kThreads; ++t)
            start[t] = answers_[t].load();
        return main_context::iterate_until(
            [&] {
                for (int t = 0; t < kThreads; ++t)
                    if (answers_[t].load() < start[t] + n)
                        return false;
                return true;
            },
            kWaitTimeoutMs);
    }

    // The same without iterating: for the main thread while the plug-in's
    // notification runs in it.
    bool wait_blocking_for_answers(unsigned n)
    {
        std::array<unsigned, kThreads> start;
        for (int t = 0; t < kThreads; ++t)
            start[t] = answers_[t].load();
        std::unique_lock<std::mutex> lock(answered_mutex_);
        return answered_.wait_for(lock, std::chrono::milliseconds(kWaitTimeoutMs), [&] {
            for (int t = 0; t < kThreads; ++t)
                if (answers_[t].load() < start[t] + n)
                    return false;
            return true;
        });
    }

    std::vector<std::string> violations()
    {
        std::lock_guard<std::mutex> lock(violations_mutex_);
        return violations_;
    }

    unsigned failed_answers() const { return failed_.load(); }

    const std::vector<Storage> list_ = served_list();

private:
    void query_loop(int t)
    {
        const int n = int(list_.size());
        for (unsigned i = unsigned(t); !stop_.load(); ++i) {
            std::string wrong;
            bool failed = false;
            switch (i % 3) {
            case 0: {
                uint32_t mask = api().get_types_sync(kQueryTimeoutMs);
                failed = mask == 0x80000040u;
                wrong = check_types(mask);
                break;
            }
            case 1: {
                int count = api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
                failed = count == -1;
                wrong = check_count(count, n);
                break;
            }
            default: {
                Values v = plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
                failed = v.result == -1;
                wrong = check_values(v, list_);
                break;
            }
            }
            if (!wrong.empty()) {
                std::lock_guard<std::mutex> lock(violations_mutex_);
                if (violations_.size() < kMaxViolationsKept)
                    violations_.push_back("thread " + std::to_string(t) + ": " + wrong);
            }
            if (failed)
                failed_.fetch_add(1);
            {
                // Under the waiter's lock, so that no wake-up is lost.
                std::lock_guard<std::mutex> lock(answered_mutex_);
                answers_[t].fetch_add(1);
            }
            // The main thread may be waiting for this answer.
            answered_.notify_all();
            g_main_context_wakeup(context_);
        }
    }

    std::string dir_;
    std::string list_path_;
    std::vector<std::thread> threads_;
    // Set before the threads start and cleared after they end.
    GMainContext *context_ = nullptr;
    std::atomic<bool> stop_{false};
    std::array<std::atomic<unsigned>, kThreads> answers_{};
    std::mutex answered_mutex_;
    std::condition_variable answered_;
    std::atomic<unsigned> failed_{0};
    std::mutex violations_mutex_;
    std::vector<std::string> violations_;
};

TEST_P(RestartStress, EveryAnswerIsOneTheContractAllows)
{
    const Restart &restart = GetParam();
    const int n = restarts();
    init_with_list_service();
    start_queries();
    ASSERT_TRUE(wait_for_answers(2));
    // Restarts in which a query reported the proxy down before the loss
    // that took it was logged.
    std::vector<int> loss_logged_late;

    for (int k = 1; k <= n; ++k) {
        SCOPED_TRACE("restart " + std::to_string(k));
        // Cleared before each change, so that the lines of failing queries
        // do not pile up; the awaited line is logged after the clear.
        clear_log();
        ASSERT_TRUE(restart.leave(service));
        ASSERT_TRUE(wait_for_log(kLost));
        // Four answers each: the last three, one of each entry, began
        // after the change.
        ASSERT_TRUE(wait_for_answers(4));
        if (logged_before(log(), kLost, kProxyDown) > 0)
            loss_logged_late.push_back(k);
        clear_log();
        ASSERT_TRUE(restart.come_back(service));
        ASSERT_TRUE(wait_for_log(kAppeared));
        ASSERT_TRUE(wait_for_answers(4));
    }
    stop_queries();

    EXPECT_EQ(violations(), std::vector<std::string>{});
    EXPECT_EQ(loss_logged_late, std::vector<int>{});
    // Every loss was queried into, so failures were seen; and back on the
    // bus the plug-in answers in full.
    EXPECT_GT(failed_answers(), 0u);
    EXPECT_EQ(api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs), int(list_.size()));
    EXPECT_EQ(api().get_types_sync(kQueryTimeoutMs), 0x40u);
    Values v = plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs);
    EXPECT_EQ(check_values(v, list_), "");
    EXPECT_EQ(v.result, int(list_.size()));
}

INSTANTIATE_TEST_SUITE_P(
    , RestartStress,
    ::testing::ValuesIn(kRestarts), param_name<Restart>);

} // namespace
} // namespace query_storage::test
