// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-query --repeat: rounds one after another, following the service.
#include <string>

#include <gtest/gtest.h>

#include "tests/storage-query/storage_query_fixture.h"

namespace query_storage::test {
namespace {

// Rounds follow the service leaving and coming back with another list.
TEST_F(StorageQuery, RepeatFollowsTheServiceComingAndGoing)
{
    start_service(kThree);
    ToolProcess tool;
    // The interval only has to cover a notification after a synchronous
    // name change, so a round never sees the bus before the change.
    ASSERT_TRUE(start_query(tool, {"--json", "--repeat", "3", "--interval", "2000"}));

    const std::string head = R"({"format":1,"round":)";
    std::string line;
    ASSERT_TRUE(tool.read_line(line));
    EXPECT_EQ(line.rfind(head + R"(1,"rounds":3,"service":"com.vorn.Storage","present":true,)"
                                R"("mask":64,"count":3,"values":3,)", 0),
              0u)
        << line;

    ASSERT_TRUE(service.release_name());
    ASSERT_TRUE(tool.read_line(line));
    EXPECT_EQ(line, head + R"(2,"rounds":3,"service":"com.vorn.Storage","present":false,)"
                           R"("mask":2147483712,"count":-1,"values":-1,"storages":null,)"
                           R"("errors":[{"code":"service-absent","message":"com.vorn.Storage is not on the system bus"}]})");

    ASSERT_TRUE(service.serve({make_storage("back", false, 7)}));
    ASSERT_TRUE(service.own_name());
    ASSERT_TRUE(tool.read_line(line));
    EXPECT_EQ(line, head + R"(3,"rounds":3,"service":"com.vorn.Storage","present":true,)"
                           R"("mask":64,"count":1,"values":1,)"
                           R"("storages":[{"index":1,"flag":0,"text":"back"}],"errors":[]})");

    ToolRun run = tool.finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitQueryFailed); // round 2 failed
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "storage-query: round 2: com.vorn.Storage is not on the system bus\n");
}

TEST_F(StorageQuery, RepeatedTablesAreHeadedByTheirRound)
{
    start_service({make_storage("only", true, 0)});
    ToolRun run = query({"--repeat", "2", "--interval", "0"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string table = "service  com.vorn.Storage (on the bus)\n"
                              "mask     0x00000040 (storage media)\n"
                              "count    1\n"
                              "\n"
                              "index  flag  text\n"
                              "    1     1  only\n";
    EXPECT_EQ(run.out, "round 1 of 2\n" + table + "\nround 2 of 2\n" + table);
}

} // namespace
} // namespace query_storage::test
