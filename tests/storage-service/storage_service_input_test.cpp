// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// What the sample service reads and what it says about it: a list is read
// to 32 MiB and no further, whatever the source (and so is one the tests'
// service loads over its control channel), and whatever a message quotes
// of the input is escaped.
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/bus.h"
#include "tests/support/paths.h"
#include "tests/support/plugin_test.h"
#include "tests/support/process.h"

namespace query_storage::test {
namespace {

// 32 MiB, the most read of a list, spelled out.
constexpr size_t kBound = 33554432;
// Comment lines of 64 bytes: the bound ends line 524288.
const std::string kCommentLine = "#" + std::string(62, 'x') + "\n";
constexpr size_t kLinesToTheBound = kBound / 64;

// Without the bound, a service reading an endless source grows until it
// aborts (or the machine gives out): under this limit, twice what the
// tests' service takes idle (its threads' stacks and heaps), that is soon.
constexpr size_t kAddressSpace = size_t(512) << 20;

enum class Source {
    file,           // --check FILE
    standard_input, // --check - with FILE on stdin
    fifo,           // --check FIFO, fed without end
    dev_zero,       // --check /dev/zero
    control_load,   // the tests' service: "load /dev/zero" on its control channel
};

struct BoundCase {
    const char *name;
    Source source;
    size_t size; // of FILE
    int status;
    std::string out; // NAME stands for what is read
    std::string err; // likewise
    // FILE ends in a line of 65 bytes whose newline is its last byte.
    bool ends_in_long_line = false;
};

std::string with_name(std::string text, const std::string &name)
{
    for (size_t at; (at = text.find("NAME")) != std::string::npos;)
        text.replace(at, 4, name);
    return text;
}

class InputBound : public ::testing::TestWithParam<BoundCase>
{
protected:
    void SetUp() override { dir = make_temp_dir("query-storage-input"); }
    void TearDown() override { remove_tree(dir); }

    // The limit where one can be set: AddressSanitizer and ThreadSanitizer
    // reserve terabytes of address space, and qemu-user reserves the
    // target's whole address space and does not pass a limit on to it.
    // Elsewhere the case runs without one: the bound still has to hold.
    static size_t address_space(bool emulated)
    {
#ifdef QUERY_STORAGE_SANITIZED
        const bool sanitized = true;
#else
        const bool sanitized = false;
#endif
        return sanitized || emulated ? 0 : kAddressSpace;
    }

    std::string dir;
};

TEST_P(InputBound, StopsReadingAtTheBound)
{
    const BoundCase &c = GetParam();
    ToolProcess::Setup setup;
    setup.address_space_limit = address_space(!target_emulator().empty());
    std::vector<std::string> command;
    std::string name;
    ToolProcess writer;
    PrivateBus bus;

    const std::string file = dir + "/input.list";
    if (c.source == Source::file || c.source == Source::standard_input) {
        std::string text;
        text.reserve(c.size);
        const std::string long_line = "#" + std::string(63, 'x') + "\n";
        const size_t last = c.ends_in_long_line ? long_line.size() : 0;
        while (text.size() + kCommentLine.size() + last <= c.size)
            text += kCommentLine;
        if (c.ends_in_long_line)
            text += long_line;
        text.resize(c.size, '#');
        ASSERT_TRUE(g_file_set_contents(file.c_str(), text.data(), gssize(text.size()), nullptr));
    }
    switch (c.source) {
    case Source::file:
        name = file;
        break;
    case Source::standard_input:
        setup.stdin_path = file;
        name = "-";
        break;
    case Source::fifo:
        name = dir + "/fifo";
        ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
        // The shell opens the FIFO, so that no wait of ours depends on the
        // service opening its end.
        ASSERT_TRUE(writer.start({"/bin/sh", "-c", "exec cat /dev/zero >\"$0\"", name}));
        break;
    case Source::dev_zero:
    case Source::control_load:
        name = "/dev/zero";
        break;
    }
    if (c.source == Source::control_load) {
        ASSERT_TRUE(bus.start());
        const std::string commands = dir + "/commands";
        const std::string line = "load " + name + "\n";
        ASSERT_TRUE(g_file_set_contents(commands.c_str(), line.c_str(), -1, nullptr));
        setup.stdin_path = commands;
        // The tests' service is always the build machine's.
        setup.address_space_limit = address_space(false);
        command = {service_path()};
    } else {
        command = target_command(sample_service_path(), {"--check", name});
    }

    ToolRun run = run_tool_with(command, setup);
    ASSERT_TRUE(run.exited);
    const std::string shown = name == "-" ? "<stdin>" : name;
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, with_name(c.out, shown));
    EXPECT_EQ(run.err, with_name(c.err, shown));
}

const std::string kPassed =
    "the file passes 33554432 bytes here, more than a list file may take (32 MiB)";
const std::string kPassedAtTheEnd =
    "storage-service: NAME:" + std::to_string(kLinesToTheBound + 1) + ": " + kPassed + "\n";

INSTANTIATE_TEST_SUITE_P(
    StorageService, InputBound,
    ::testing::Values(
        BoundCase{"FileAtTheBound", Source::file, kBound, 0, "NAME: 0 storages\n", ""},
        BoundCase{"FilePastTheBound", Source::file, kBound + 1, 2, "", kPassedAtTheEnd},
        // The bound passed by a line's newline: that line is named, not
        // the next one.
        BoundCase{"NewlinePastTheBound", Source::file, kBound + 1, 2, "",
                  "storage-service: NAME:" + std::to_string(kLinesToTheBound) + ": " + kPassed +
                      "\n",
                  true},
        BoundCase{"StandardInputPastTheBound", Source::standard_input, kBound + 1, 2, "",
                  kPassedAtTheEnd},
        BoundCase{"EndlessFifo", Source::fifo, 0, 2, "",
                  "storage-service: NAME:1: " + kPassed + "\n"},
        BoundCase{"DevZero", Source::dev_zero, 0, 2, "",
                  "storage-service: NAME:1: " + kPassed + "\n"},
        BoundCase{"ControlChannelLoad", Source::control_load, 0, 0,
                  "ready\nerror NAME:1: " + kPassed + "\n", ""}),
    param_name<BoundCase>);

struct QuotedCase {
    const char *name;
    const char *file;     // the list file's name
    std::string contents; // its contents
    std::string message;  // after "storage-service: FILE", FILE the directory's path
};

class QuotedInput : public ::testing::TestWithParam<QuotedCase>
{
protected:
    void SetUp() override { dir = make_temp_dir("query-storage-quoted"); }
    void TearDown() override { remove_tree(dir); }
    std::string dir;
};

// A list file, or its name, cannot recolour or rewrite the terminal the
// message goes to: what the message quotes of it is escaped.
TEST_P(QuotedInput, IsEscapedInTheMessage)
{
    const QuotedCase &c = GetParam();
    const std::string path = dir + "/" + c.file;
    ASSERT_TRUE(g_file_set_contents(path.c_str(), c.contents.data(), gssize(c.contents.size()),
                                    nullptr));
    ToolRun run = run_tool(target_command(sample_service_path(), {"--check", path}));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "storage-service: " + dir + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    StorageService, QuotedInput,
    ::testing::Values(
        QuotedCase{"EscapeSequenceInAValue", "a.list", "sd0\t\t\t\t\x1b[31mred\n",
                   "/a.list:1: field 5: expected true, false, 1 or 0, not \"\\x1b[31mred\""},
        QuotedCase{"QuoteInAValue", "a.list", "sd0\t\t\t\t\"yes\"\n",
                   "/a.list:1: field 5: expected true, false, 1 or 0, not \"\\\"yes\\\"\""},
        QuotedCase{"ReorderingInAValue", "a.list", "sd0\t\t\t\tno\xe2\x80\xae\xc2\x9b\n",
                   "/a.list:1: field 5: expected true, false, 1 or 0, not "
                   "\"no\\u202e\\u009b\""},
        QuotedCase{"ControlAfterABackslash", "a.list", "a\\\x1b[2J\n",
                   "/a.list:1: field 1: unknown escape \\\\x1b"},
        QuotedCase{"NewlineInTheFileName", "bad\nname.list", "ok\nbad\\q\n",
                   "/bad\\nname.list:2: field 1: unknown escape \\q"}),
    param_name<QuotedCase>);

} // namespace
} // namespace query_storage::test
