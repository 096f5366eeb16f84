// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-query's output: the table and the JSON of a run against the
// service, and the formatting of what no service can send (bytes that are
// not UTF-8, records without text, indexes wider than the column title).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/storage-query/storage_query_fixture.h"
#include "tests/support/plugin_test.h"
#include "tools/storage-query/storage_query_output.h"

namespace query_storage::test {
namespace {

// Texts that JSON and the table must both escape, and some they must not.
const std::vector<Storage> kAwkward = {
    make_storage("q\"uote", true, 0),   make_storage("back\\slash", false, 1),
    make_storage("tab\tline\nend", true, 2), make_storage("ctl\x01\x1f\x7f", false, 3),
    make_storage("caf\xc3\xa9 \xe2\x9c\x93", true, 4), make_storage("", false, 5),
};

// One run of the program against a served list, with the exact text it must write to stdout. The
// list is held by pointer and read only in the test body, so it has to point at a list that
// outlives the cases, as the namespace-scope ones here do.
struct OutputCase {
    const char *name;
    const std::vector<Storage> *list;
    std::vector<std::string> args;
    // Compared as a C string, so an expected text cannot hold a NUL byte.
    const char *expected;
};

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test beside the one StorageQuery already derives from. Each case gets a bus,
// directory and log socket of its own from SetUp().
class Output : public StorageQuery, public ::testing::WithParamInterface<OutputCase>
{
};

// The whole of stdout is compared, not a part of it, so a change of spacing, key order or final
// newline in either format fails here.
TEST_P(Output, IsExactlyAsExpected)
{
    const OutputCase &c = GetParam();
    // The service has to be there before the program runs: without it a query ends with
    // kExitQueryFailed and other output.
    start_service(*c.list);
    ToolRun run = query(c.args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
    // A successful run without --verbose leaves stderr empty, as the plug-in's log lines go to the
    // fixture's socket instead.
    EXPECT_EQ(run.err, "");
}

// A service that is present with nothing to list: count and values are 0 and storages is [],
// unlike an absent service, which gives -1 and null.
const std::vector<Storage> kNone;
// A text with what JSON's structure is made of, which pretty-printing
// leaves alone inside a string.
const std::vector<Storage> kOne = {make_storage("a, \"b\": [c]", true)};

// Indexes count from 1 whatever the last argument of make_storage(), and true and false become
// flag 1 and 0. The mask is hexadecimal in the table and decimal in JSON: 0x00000040 is 64. Raw
// strings hold escapes as the program prints them; lines with UTF-8 bytes use ordinary literals,
// since a raw string would keep \xc3 as four characters.
INSTANTIATE_TEST_SUITE_P(
    StorageQuery, Output,
    ::testing::Values(
        OutputCase{"Table", &kThree, {}, R"(service  com.vorn.Storage (on the bus)
mask     0x00000040 (storage media)
count    3

index  flag  text
    1     1  internal
    2     0  sd\tcard \\1
    3     1  usb0
)"},
        OutputCase{"Json", &kThree, {"--json"},
                   R"({"format":1,"round":1,"rounds":1,"service":"com.vorn.Storage","present":true,)"
                   R"("mask":64,"count":3,"values":3,"storages":[)"
                   R"({"index":1,"flag":1,"text":"internal"},)"
                   R"({"index":2,"flag":0,"text":"sd\tcard \\1"},)"
                   R"({"index":3,"flag":1,"text":"usb0"}],"errors":[]})"
                   "\n"},
        OutputCase{"TableOfAnEmptyList", &kNone, {}, R"(service  com.vorn.Storage (on the bus)
mask     0x00000000 (none)
count    0
values   none
)"},
        OutputCase{"JsonOfAnEmptyList", &kNone, {"--json"},
                   R"({"format":1,"round":1,"rounds":1,"service":"com.vorn.Storage","present":true,)"
                   R"("mask":0,"count":0,"values":0,"storages":[],"errors":[]})"
                   "\n"},
        OutputCase{"JsonPretty", &kOne, {"--json=pretty"}, R"({
  "format": 1,
  "round": 1,
  "rounds": 1,
  "service": "com.vorn.Storage",
  "present": true,
  "mask": 64,
  "count": 1,
  "values": 1,
  "storages": [
    {
      "index": 1,
      "flag": 1,
      "text": "a, \"b\": [c]"
    }
  ],
  "errors": []
}
)"},
        OutputCase{"TableEscapes", &kAwkward, {}, "service  com.vorn.Storage (on the bus)\n"
                                                  "mask     0x00000040 (storage media)\n"
                                                  "count    6\n"
                                                  "\n"
                                                  "index  flag  text\n"
                                                  "    1     1  q\\\"uote\n"
                                                  "    2     0  back\\\\slash\n"
                                                  "    3     1  tab\\tline\\nend\n"
                                                  "    4     0  ctl\\x01\\x1f\\x7f\n"
                                                  "    5     1  caf\xc3\xa9 \xe2\x9c\x93\n"
                                                  "    6     0  \"\"\n"},
        OutputCase{"JsonEscapes", &kAwkward, {"--json"},
                   R"({"format":1,"round":1,"rounds":1,"service":"com.vorn.Storage","present":true,)"
                   R"("mask":64,"count":6,"values":6,"storages":[)"
                   R"({"index":1,"flag":1,"text":"q\"uote"},)"
                   R"({"index":2,"flag":0,"text":"back\\slash"},)"
                   R"({"index":3,"flag":1,"text":"tab\tline\nend"},)"
                   R"({"index":4,"flag":0,"text":"ctl\u0001\u001f\u007f"},)"
                   "{\"index\":5,\"flag\":1,\"text\":\"caf\xc3\xa9 \xe2\x9c\x93\"},"
                   R"({"index":6,"flag":0,"text":""}],"errors":[]})"
                   "\n"}),
    param_name<OutputCase>);

// The formatting alone, given what no service can send.
using namespace query;

TEST(StorageQueryOutput, NonUtf8BytesAreReplacedInJsonAndEscapedInTheTable)
{
    const struct {
        std::string text, json, table;
    } cases[] = {
        {"ok", R"("ok")", "ok"},
        {"bad\xff", R"("bad\ufffd")", "bad\\xff"},
        {"cut\xc3", R"("cut\ufffd")", "cut\\xc3"},
        {"\xc0\xaf overlong", R"("\ufffd\ufffd overlong")", "\\xc0\\xaf overlong"},
        {"\xed\xa0\x80 surrogate", R"("\ufffd\ufffd\ufffd surrogate")",
         "\\xed\\xa0\\x80 surrogate"},
        {"\xc2\x85 C1", "\"\xc2\x85 C1\"", "\\u0085 C1"},
        {"\b\f\r\x1b", R"("\b\f\r\u001b")", "\\x08\\x0c\\r\\x1b"},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\"",
         "\xe2\x82\xac\xf0\x9f\x98\x80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_string(c.text), c.json);
        EXPECT_EQ(table_text(c.text), c.table);
    }
}

// Characters that would move, reorder or hide the text around them on a
// terminal are escaped, and a text that would look empty is quoted.
TEST(StorageQueryOutput, TableShowsEveryTextVisiblyAndInPlace)
{
    // Quotes appear only when nothing in the text would be seen: three spaces are quoted, " a " is
    // not, and a tab is already visible as \t. Some literals are split because a hex escape takes
    // all hex digits that follow: "\xa8b" would be one escape, not a byte and a "b".
    const struct {
        std::string text, table;
    } cases[] = {
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"}, // line, paragraph separators
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", // embeddings, overrides
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", // isolates
         "\\u2066\\u2067\\u2068\\u2069"},
        {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", "\\u061c\\u200e\\u200f"}, // marks
        {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},                             // C1, both ends
        {"say \"hi\"", "say \\\"hi\\\""},
        {"", "\"\""},
        {"   ", "\"   \""},
        {"\xc2\xa0\xe3\x80\x80", "\"\xc2\xa0\xe3\x80\x80\""}, // no-break, ideographic spaces
        {"\xe2\x80\x8b", "\"\xe2\x80\x8b\""},                 // a zero-width space
        {" a ", " a "},
        {"\t", "\\t"},
        {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(table_text(c.text), c.table);
    }
}

TEST(StorageQueryOutput, TableWidensTheIndexColumnAndMarksMissingTexts)
{
    // Filled by hand, without a bus or plug-in, because served indexes simply count up from 1.
    Round round;
    round.present = true;
    round.answers.mask = 0x40;
    round.answers.count = 2;
    round.answers.values_result = 2;
    // The order is index, text, flag, while the table prints the flag before the text. The index
    // 1234567 has 7 digits against the 5 letters of the title, so the title gets 2 spaces in front
    // and the 7 gets 6. A missing text reads (no text), which keeps it apart from an empty one,
    // shown as "".
    round.answers.records = {{7, std::string("seven"), 1}, {1234567, std::nullopt, 0}};
    EXPECT_EQ(format_table(round), "service  com.vorn.Storage (on the bus)\n"
                                   "mask     0x00000040 (storage media)\n"
                                   "count    2\n"
                                   "\n"
                                   "  index  flag  text\n"
                                   "      7     1  seven\n"
                                   "1234567     0  (no text)\n");
    // Just this record is looked for: a missing text is null in JSON, not an empty string.
    EXPECT_NE(format_json(round).find(R"({"index":1234567,"flag":0,"text":null})"),
              std::string::npos);
}

TEST(StorageQueryOutput, MaskIsDescribedBitByBit)
{
    EXPECT_EQ(describe_mask(0), "none");
    EXPECT_EQ(describe_mask(0x40), "storage media");
    // The top bit together with 0x40; an absent service gives the same mask, 2147483712 in JSON.
    EXPECT_EQ(describe_mask(0x80000040), "storage media, count failed");
    // Bits without a name are gathered into one hexadecimal rest: 0x41 without 0x40 leaves 0x1.
    EXPECT_EQ(describe_mask(0x41), "storage media, other bits 0x1");
}

} // namespace
} // namespace query_storage::test
