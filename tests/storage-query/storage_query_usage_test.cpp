// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-query's command line: bad usage, numbers, --help and --version.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/storage-query/storage_query_fixture.h"
#include "tests/support/plugin_test.h"

namespace query_storage::test {
namespace {

// One refused command line. message is the middle of what stderr must hold: the test puts
// "storage-query: " before it and the hint line after it. name goes into the test's name, so it
// must be unique among the cases and made of letters and digits.
struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

// StorageQuery is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second ::testing::Test base.
class BadUsage : public StorageQuery, public ::testing::WithParamInterface<UsageCase>
{
};

TEST_P(BadUsage, ExitsTwoWithAHint)
{
    const UsageCase &c = GetParam();
    // GLib's own messages untranslated, and in ASCII as the C locale wants.
    ToolRun run = query(c.args, {{"LC_ALL", "C"}});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_EQ(run.out, "");
    // Compared whole, so a stray warning or a second message fails too. For {"--bogus"} stderr
    // must be "storage-query: Unknown option --bogus", a newline, then the hint line and its
    // newline.
    EXPECT_EQ(run.err,
              "storage-query: " + std::string(c.message) + "\nTry 'storage-query --help'.\n");
}

// The number cases separate syntax from range. 0x3e8 and 1e3 would both be 1000, well inside the
// bounds, so their refusal is about the notation. 0s parses and then fails the check for a
// positive value. 2147484s is 2147484000 ms, 353 past 2147483647, and so out of range. When adding
// a case with a \x escape, keep a character that is no hex digit after it: C++ takes as many hex
// digits as follow, which is why "\x1b[2J" and "\x1bgus" work.
INSTANTIATE_TEST_SUITE_P(
    StorageQuery, BadUsage,
    ::testing::Values(
        UsageCase{"UnknownOption", {"--bogus"}, "Unknown option --bogus"},
        UsageCase{"Argument", {"extra"}, "unexpected argument \"extra\""},
        UsageCase{"NotANumber", {"--wait", "soon"},
                  "Cannot parse integer value \"soon\" for --wait"},
        UsageCase{"ZeroWait", {"--wait", "0"}, "--wait must be a positive number of ms"},
        UsageCase{"ZeroTimeout", {"--timeout", "0"},
                  "--timeout must be a positive number of ms, or -1"},
        UsageCase{"NoRounds", {"--repeat", "0"}, "--repeat must be at least 1"},
        UsageCase{"NegativeInterval", {"--interval", "-1"}, "--interval must not be negative"},
        UsageCase{"EmptyPlugin", {"--plugin", ""}, "--plugin needs a path"},
        UsageCase{"MissingValue", {"--timeout"}, "Missing argument for --timeout"},
        // Numbers are plain decimal: no C literals, signs or spaces.
        UsageCase{"HexNumber", {"--interval", "0x3e8"},
                  "Cannot parse integer value \"0x3e8\" for --interval"},
        UsageCase{"PlusSign", {"--repeat", "+2"},
                  "Cannot parse integer value \"+2\" for --repeat"},
        UsageCase{"LeadingSpace", {"--wait", " 5"},
                  "Cannot parse integer value \" 5\" for --wait"},
        UsageCase{"Exponent", {"--timeout", "1e3"},
                  "Cannot parse integer value \"1e3\" for --timeout"},
        UsageCase{"EmptyNumber", {"--repeat", ""},
                  "Cannot parse integer value \"\" for --repeat"},
        UsageCase{"OutOfRange", {"--wait", "99999999999"},
                  "Integer value \"99999999999\" for --wait out of range"},
        // --json's value is a style, pretty alone.
        UsageCase{"SwitchGivenAValue", {"--json=yes"}, "--json=yes: the style can be pretty only"},
        UsageCase{"OtherSwitchGivenAValue", {"--no-syslog=1"}, "--no-syslog takes no value"},
        // What a message quotes of its input is escaped.
        UsageCase{"ArgumentEscaped", {"a\"\x1b[2J"}, "unexpected argument \"a\\\"\\x1b[2J\""},
        UsageCase{"NumberEscaped", {"--wait", "1\x1b[2J"},
                  "Cannot parse integer value \"1\\x1b[2J\" for --wait"},
        UsageCase{"OptionEscaped", {"--bo\x1bgus"}, "Unknown option --bo\\x1bgus"},
        // After a "--" that ends the options, the first argument is named.
        UsageCase{"OptionAfterDashes", {"--", "--json"}, "unexpected argument \"--json\""},
        UsageCase{"DashesAfterDashes", {"--", "--", "x"}, "unexpected argument \"--\""},
        // --help and --version alike refuse an argument.
        UsageCase{"HelpWithArgument", {"--help", "extra"}, "unexpected argument \"extra\""},
        UsageCase{"VersionWithArgument", {"--version", "extra"},
                  "unexpected argument \"extra\""},
        // A value that is not in the locale's charset is named with its option.
        UsageCase{"NumberNotText", {"--wait", "\xff"},
                  "Cannot parse integer value \"\\xff\" for --wait"},
        // Seconds or milliseconds; the unit does not lift the bounds.
        UsageCase{"UnknownUnit", {"--wait", "5m"}, "Cannot parse integer value \"5m\" for --wait"},
        UsageCase{"UnitAlone", {"--timeout", "ms"},
                  "Cannot parse integer value \"ms\" for --timeout"},
        UsageCase{"ZeroSeconds", {"--wait", "0s"}, "--wait must be a positive number of ms"},
        UsageCase{"SecondsOutOfRange", {"--wait", "2147484s"},
                  "Integer value \"2147484s\" for --wait out of range"},
        UsageCase{"NotAnAddress", {"--address", "nowhere"},
                  "--address \"nowhere\": Address element \"nowhere\" does not contain a "
                  "colon (:)"},
        UsageCase{"EmptyAddress", {"--address", ""}, "--address needs a D-Bus address"},
        UsageCase{"UnknownJsonStyle", {"--json=ugly"}, "--json=ugly: the style can be pretty only"}),
    param_name<UsageCase>);

// 010 is ten rounds, not the eight a C literal would make.
TEST_F(StorageQuery, LeadingZerosAreDecimal)
{
    // No service is started here, so the exit status is left unchecked; a round that finds no
    // service still prints its JSON line. The interval "00" is zero, so the ten rounds run without
    // a pause.
    ToolRun run = query({"--repeat", "010", "--interval", "00", "--json"});
    ASSERT_TRUE(run.exited);
    size_t lines = 0;
    for (char c : run.out)
        lines += c == '\n';
    EXPECT_EQ(lines, 10u) << run.out;
    // The last round's line shows that the total and the numbering both read 010 as ten. The comma
    // after "rounds":10 keeps 100 from matching.
    EXPECT_NE(run.out.find(R"({"format":1,"round":10,"rounds":10,)"), std::string::npos) << run.out;
}

TEST_F(StorageQuery, HelpDocumentsEveryOptionAndTheExitStatus)
{
    ToolRun run = query({"--help"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // These are plain substrings, but two depend on layout: the set-up text spans a line break
    // with a five-space indent, and "  2  bad usage" includes its spacing. Rewrapping the help
    // text means changing them here as well.
    for (const char *text : {"--plugin=PATH", "--wait=MS", "--timeout=MS", "--repeat=N",
                             "--interval=MS", "--json[=pretty]", "--address=ADDRESS", "--verbose", "--no-syslog", "--version",
                             "--help", "Exit status:", "went away", "could not be written",
                             "did not finish answering the plug-in's\n     set-up",
                             "  2  bad usage"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << " missing from:\n" << run.out;
    }
}

// A unit multiplies up to the bound and no further; a value without one
// is milliseconds.
TEST_F(StorageQuery, TimesTakeSecondsOrMilliseconds)
{
    // 2147483s is 2147483000 ms, the most whole seconds that fit under 2147483647; one second more
    // is refused in BadUsage.
    for (const char *wait : {"2147483s", "2147483647ms", "2147483647", "1s"}) {
        // --version keeps the run short, as the longest of these waits is almost 25 days. The
        // other options cover -1, the one negative --timeout accepted, and a unit on a zero where
        // zero is allowed.
        ToolRun run = query({"--wait", wait, "--timeout", "-1", "--interval", "0ms", "--version"});
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0) << wait << ": " << run.err;
    }
}

TEST_F(StorageQuery, VersionNamesThePluginItWouldLoad)
{
    // A bare file name is shown with "./" before it, as dlopen() would look for a name without a
    // slash in the library search path. The option works on either side of --version. Neither
    // mine.so nor /a/b.so is created here, yet status 0 is expected: the path is reported without
    // a successful load.
    struct {
        std::vector<std::string> args;
        std::string plugin;
    } cases[] = {{{"--version"}, QUERY_STORAGE_BUILD_PLUGIN_PATH},
                 {{"--version", "--plugin", "mine.so"}, "./mine.so"},
                 {{"--plugin", "/a/b.so", "--version"}, "/a/b.so"}};
    for (const auto &c : cases) {
        ToolRun run = query(c.args);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, kVersionLine + "plug-in: " + c.plugin + "\n");
        EXPECT_EQ(run.err, "");
    }
}

} // namespace
} // namespace query_storage::test
