// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// What the GoogleTest cases share: the common fixture of a plug-in test
// (the setting of host.h with the syslog capture on; the storage service
// is started by each test as it needs), records compared as an assertion,
// and the names of parameterised cases.
#ifndef QUERY_STORAGE_TEST_PLUGIN_TEST_H
#define QUERY_STORAGE_TEST_PLUGIN_TEST_H

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host.h"
#include "tests/support/interposers.h"
#include "tests/support/service.h"

namespace query_storage::test {

// For INSTANTIATE_TEST_SUITE_P: the case is called after its parameter,
// which carries the name in a member `name`, as every parameter type of the
// suite does.
template <typename Param>
std::string param_name(const ::testing::TestParamInfo<Param> &info)
{
    return info.param.name;
}

// records_mismatch() as an assertion: the records of an answer are exactly
// those of a list; on a mismatch the failure says what differs.
::testing::AssertionResult records_match(const std::vector<Record> &records,
                                         const std::vector<Storage> &list);

class PluginTest : public ::testing::Test, public Setting
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Iterates the main context until `format` has been logged `n` times.
    bool wait_for_log(const char *format, size_t n = 1);
    // The same iterating `context`, which need not be thread-default.
    bool wait_for_log(GMainContext *context, const char *format, size_t n = 1);
    // entry 1, then waits for the first notification (service absent).
    void init_absent();
    // Starts the service, entry 1, and waits until the proxy exists.
    void init_with_service(const std::vector<Storage> &list = {});
    // Queries answer as for a service never seen: entries 4 and 6 -1 (no
    // records written), entry 3 the failure mask, and no line logged.
    void expect_never_seen_answers();
    // Returns once every notification the bus has sent this process so far
    // has been dispatched: a round trip to the bus, then the pending sources.
    void bus_barrier();
    // The same for notifications that go to `context`.
    void bus_barrier(GMainContext *context);
    // The round trip alone: what the bus sent before it is then queued for
    // dispatch in its context, but not dispatched.
    void bus_round_trip();
    // The match rules the bus holds for this process's system-bus
    // connection, which the plug-in shares: every signal subscription of
    // the watch and the proxy holds one. -1 if the bus did not say.
    int match_rules();
    // Lines logged so far; clear_log() forgets them.
    std::vector<LogLine> log() const { return syslog_capture::lines(); }
    void clear_log() { syslog_capture::clear(); }
};

} // namespace query_storage::test

#endif
