// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tools/storage-service/storage_list.h"

#include <cstring>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace query_storage::test {

using storage_list::List;
using storage_list::ParseError;
using storage_list::Storage;

namespace {

// A UTF-8 byte-order mark.
const std::string kBom = "\xEF\xBB\xBF";

// Flags left out are false: {true} sets the first and value-initialises the other seven, so a case
// spells out only what differs from the default.
Storage storage(std::array<std::string, 4> strings, std::array<bool, 8> flags = {})
{
    return Storage{std::move(strings), flags};
}

} // namespace

TEST(StorageList, ParsesEscapesOmittedFieldsAndSkippedLines)
{
    // A doubled backslash here is a single one in the list, so "\\t" is an escape inside a field
    // while "\t" is a real tab between fields. Eight lines give six storages, as the comment and
    // the blank line yield none.
    const std::string text =
        "# a comment\n"
        "\n"
        "usb0\n"                                              // text only
        "100%\\tfull %s %n\tlabel\\\\x\ta\\nb\n"              // escapes, % signs
        "\t\t\t\ttrue\n"                                      // empty first string
        "sd0\t\t\t\t1\t0\t1\r\n"                              // 1/0, CRLF
        "  \n"                                                // spaces are text
        "last";                                               // no final newline
    List list;
    ParseError error;
    ASSERT_TRUE(storage_list::parse(text, "t.list", &list, &error)) << error.to_string();

    const List expected = {
        storage({"usb0", "", "", ""}),
        storage({"100%\tfull %s %n", "label\\x", "a\nb", ""}),
        storage({"", "", "", ""}, {true}),
        storage({"sd0", "", "", ""}, {true, false, true}),
        storage({"  ", "", "", ""}),
        storage({"last", "", "", ""}),
    };
    EXPECT_EQ(list, expected);
}

TEST(StorageList, BadLinesNameFileLineAndReason)
{
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::size_t line;
        const char *reason;
    };
    // Comments and blank lines count towards the line number, so the bad usb0 line is number 3. A
    // field left out is false, but a tab with nothing after it makes an empty fifth field, which
    // is refused. Twelve fields are four strings and eight flags. The NUL case needs the s suffix:
    // built from a plain literal, the string would end at the NUL and hold just "a".
    const Case cases[] = {
        {"ok\nbad\\q\n", 2, "field 1: unknown escape \\q"},
        {"a\tb\\\n", 1, "field 2: backslash at end of field"},
        {"# c\n\nusb0\t\t\t\tyes\n", 3, "field 5: expected true, false, 1 or 0, not \"yes\""},
        {"usb0\t\t\t\t\n", 1, "field 5: expected true, false, 1 or 0, not \"\""},
        {"a\tb\tc\td\t1\t1\t1\t1\t1\t1\t1\t1\t1\n", 1, "13 fields, at most 12"},
        {"ok\n\nna\xC3me\n", 3, "not valid UTF-8"},
        {"a\0b\n"s, 1, "contains a NUL byte"},
    };
    for (const Case &c : cases) {
        // Starts with one storage, so a parse that clears the list, or appends the good lines
        // before the bad one, changes the size checked below.
        List list = {storage({"kept", "", "", ""})};
        ParseError error;
        EXPECT_FALSE(storage_list::parse(c.text, "t.list", &list, &error)) << c.text;
        EXPECT_EQ(error.to_string(), "t.list:" + std::to_string(c.line) + ": " + c.reason);
        EXPECT_EQ(list.size(), 1u) << "output touched on failure";
    }
}

TEST(StorageList, UnreadableFileIsReportedWithoutLine)
{
    List list;
    ParseError error;
    // No line was reached, so the message goes straight from the file's name to the reason,
    // without the number that parse errors carry.
    EXPECT_FALSE(storage_list::load_file("/nonexistent/x.list", &list, &error));
    EXPECT_EQ(error.to_string(), "/nonexistent/x.list: cannot open: No such file or directory");
}

TEST(StorageList, FormattedLinesParseBack)
{
    List list = storage_list::generate(5, 12);
    list.push_back(storage({"", "", "", ""}));                       // would be a blank line
    list.push_back(storage({"a\\b\tc\nd", "", "", "%x"}, {false, false, false, true}));
    list.push_back(storage({"#1 #2", "#", "", ""}));                   // would be a comment
    list.push_back(storage({"cr\r", "", "", ""}));                      // would be half a CRLF
    std::string text;
    // format_line() gives a line without its newline, so the caller adds it. The text's own tabs
    // and newlines have to come out escaped, or "a\b<tab>c<newline>d" would be split into more
    // fields and lines.
    for (const Storage &s : list)
        text += storage_list::format_line(s) + "\n";

    List parsed;
    ParseError error;
    ASSERT_TRUE(storage_list::parse(text, "t.list", &parsed, &error)) << error.to_string();
    EXPECT_EQ(parsed, list);
}

TEST(StorageList, GeneratePadsOrCutsAndAlternatesTheFlag)
{
    List list = storage_list::generate(3, 12);
    ASSERT_EQ(list.size(), 3u);
    // "storage-0" has 9 characters, so a length of 12 adds three x; lengths below 9 cut it, 3
    // giving "sto" and 0 an empty text.
    EXPECT_EQ(list[0].strings[0], "storage-0xxx");
    EXPECT_EQ(list[2].strings[0], "storage-2xxx");
    EXPECT_TRUE(list[0].flags[0]);
    EXPECT_FALSE(list[1].flags[0]);
    EXPECT_TRUE(list[2].flags[0]);
    EXPECT_NE(list[0].strings[1], list[1].strings[1]);

    EXPECT_EQ(storage_list::generate(1, 3)[0].strings[0], "sto");
    EXPECT_EQ(storage_list::generate(1, 0)[0].strings[0], "");
    EXPECT_EQ(storage_list::generate(1, 65536)[0].strings[0].size(), 65536u);
}

const char kTooBig[] = "the reply passes 33553408 bytes, more than a system bus carries (32 MiB "
                      "per message)";

TEST(StorageList, GenerateSizesAreChecked)
{
    struct Case {
        const char *n;
        const char *len;
        std::size_t want_n, want_len; // when accepted
        const char *why;              // when refused
    };
    // 33553408 is 1024 less than 32 MiB (33554432). Each number is held to its own range, and the
    // pair to the reply's size. 2 and 16777000 are both in range, but the first strings alone take
    // 33554000 bytes. A million storages pass the bound however short their texts: four string
    // lengths and eight booleans of 4 bytes make 48 bytes apiece.
    const Case cases[] = {
        {"10000", "64", 10000, 64, nullptr},
        {"0", "0", 0, 0, nullptr},
        {"300000", "0", 300000, 0, nullptr},
        {"1", "33553000", 1, 33553000, nullptr},
        {"", "1", 0, 0, "N must be a number from 0 to 1000000, not \"\""},
        {"-1", "1", 0, 0, "N must be a number from 0 to 1000000, not \"-1\""},
        {"1", " 1", 0, 0, "LEN must be a number from 0 to 33553408, not \" 1\""},
        {"1000001", "0", 0, 0, "N must be a number from 0 to 1000000, not \"1000001\""},
        {"1", "1073741824", 0, 0, "LEN must be a number from 0 to 33553408, not \"1073741824\""},
        // Past the reply's bound: by many small storages, or two long ones.
        {"1000000", "1", 0, 0, kTooBig},
        {"2", "16777000", 0, 0, kTooBig},
        {"99999999999999999999999", "1", 0, 0,
         "N must be a number from 0 to 1000000, not \"99999999999999999999999\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.n) + ":" + c.len);
        // A value no case expects. Starting from 0 would hide an accepted "0" that was never
        // stored, and a refusal that wrote 0.
        std::size_t n = 12345;
        std::size_t len = 12345;
        std::string why;
        const bool ok = storage_list::parse_generate_size(c.n, c.len, &n, &len, &why);
        if (c.why) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(why, c.why);
            EXPECT_EQ(n, 12345u) << "output touched on failure";
            EXPECT_EQ(len, 12345u) << "output touched on failure";
        } else {
            EXPECT_TRUE(ok) << why;
            EXPECT_EQ(n, c.want_n);
            EXPECT_EQ(len, c.want_len);
        }
    }
}

TEST(StorageList, ByteOrderMarkIsSkippedOnlyAtTheStart)
{
    // texts holds the first string of each storage expected. In the first case the mark has to go
    // before the line is judged, or the "#" would not be its first character and the comment would
    // become a storage.
    struct Case {
        std::string text;
        std::vector<std::string> texts;
    } cases[] = {
        {kBom + "# a comment, not a storage\nusb0\n", {"usb0"}},
        {kBom + "usb0", {"usb0"}},
        {kBom, {}},
        {kBom + kBom + "x\n", {kBom + "x"}},        // one mark only
        {"a\n" + kBom + "b\n", {"a", kBom + "b"}}, // later, it is text
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        List list;
        ParseError error;
        ASSERT_TRUE(storage_list::parse(c.text, "t.list", &list, &error)) << error.to_string();
        std::vector<std::string> texts;
        for (const Storage &s : list)
            texts.push_back(s.strings[0]);
        EXPECT_EQ(texts, c.texts);
    }
    // Lines are still counted from the first.
    List list;
    ParseError error;
    EXPECT_FALSE(storage_list::parse(kBom + "ok\nbad\\q\n", "t.list", &list, &error));
    EXPECT_EQ(error.to_string(), "t.list:2: field 1: unknown escape \\q");
}

// A whole file written from a list reads back as that list, also when the
// first text itself starts with a byte-order mark.
TEST(StorageList, WrittenTextParsesBack)
{
    // The parser drops a mark at the start of its input, so a first text that begins with one
    // survives only if the writer allows for that; in the second storage the mark needs no such
    // care. The last list puts a character with a meaning in the format at the start of each
    // field.
    const List lists[] = {
        {},
        {storage({kBom + "marked first", "", "", ""}, {true})},
        {storage({"plain", "", "", ""}), storage({kBom + "marked second", "", "", ""})},
        {storage({"#x", "\\", "\t", "\r"})},
    };
    for (const List &list : lists) {
        std::string text = storage_list::to_text(list);
        SCOPED_TRACE(text);
        List parsed;
        ParseError error;
        ASSERT_TRUE(storage_list::parse(text, "t.list", &parsed, &error)) << error.to_string();
        EXPECT_EQ(parsed, list);
    }
}

// The body GDBus writes for the reply, as the service builds it.
std::size_t gdbus_body_size(const List &list)
{
    g_autoptr(GVariantBuilder) builder =
        g_variant_builder_new(G_VARIANT_TYPE(bus_contract::kListType));
    for (const Storage &s : list) {
        const auto &f = s.flags;
        // The varargs call needs C strings. The flags are promoted from bool to int, which is what
        // GVariant reads for a boolean.
        g_variant_builder_add(builder, bus_contract::kElementType, s.strings[0].c_str(),
                              s.strings[1].c_str(), s.strings[2].c_str(), s.strings[3].c_str(),
                              f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
    }
    // A method call stands in for the reply, which could be made only from a call message. The
    // names are placeholders: they affect the header, and just the body's length is read.
    g_autoptr(GDBusMessage) message =
        g_dbus_message_new_method_call("com.example.T", "/t", "com.example.T", "M");
    // g_variant_new() ends the builder and returns a floating variant, which the message takes
    // over, so neither needs freeing by hand.
    g_dbus_message_set_body(message, g_variant_new(bus_contract::kReplyType, builder));
    gsize size = 0;
    g_autoptr(GError) error = nullptr;
    g_autofree guchar *blob =
        g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
    // The streamed text is evaluated only when the check fails, so error is not dereferenced while
    // it is null.
    EXPECT_TRUE(blob) << error->message;
    // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used in one that returns a
    // value.
    if (!blob)
        return 0;
    // The fixed header: byte order, type, flags, version, then the body's
    // length as a 32-bit number in that byte order.
    guint32 length = 0;
    std::memcpy(&length, blob + 4, sizeof length);
    return blob[0] == 'l' ? GUINT32_FROM_LE(length) : GUINT32_FROM_BE(length);
}

TEST(StorageList, ReplySizeIsWhatGdbusSends)
{
    std::vector<List> lists = {{}, {storage({"", "", "", ""})}};
    // A D-Bus string is a 4-byte length, its bytes and a NUL, and the next field starts at a
    // multiple of 4, a struct at a multiple of 8. Lengths 0 to 8 pass through each remainder, and
    // the second storage shows the padding between structs. The empty list above matters too: an
    // array's length is padded to its element's alignment even with no elements.
    for (std::size_t length = 0; length < 9; ++length) // every alignment of every field
        lists.push_back({storage({std::string(length, 'a'), std::string(length % 3, 'b'),
                                  std::string(length % 5, 'c'), std::string(length / 2, 'd')}),
                         storage({std::string(length, 'e'), "", "", ""}, {true})});
    lists.push_back(storage_list::generate(100, 13));
    for (const List &list : lists) {
        SCOPED_TRACE(storage_list::to_text(list));
        EXPECT_EQ(storage_list::reply_size(list), gdbus_body_size(list));
    }
}

// --generate's bound, counted without building the list, is the reply's.
TEST(StorageList, GenerateBoundIsTheReplySize)
{
    for (std::size_t n : {1, 7, 100}) {
        SCOPED_TRACE(n);
        auto size = [n](std::size_t len) {
            return storage_list::reply_size(storage_list::generate(n, len));
        };
        // The longest first string that fits, found from the lists
        // themselves, starting from an estimate.
        std::size_t len = (storage_list::kMaxReplyBytes - size(0)) / n;
        // Down first, in case the estimate is too long, then up. Afterwards len fits and len + 1
        // does not. The test for len > 0 keeps the unsigned value from wrapping.
        while (len > 0 && size(len) > storage_list::kMaxReplyBytes)
            --len;
        while (size(len + 1) <= storage_list::kMaxReplyBytes)
            ++len;

        std::size_t got_n = 0, got_len = 0;
        std::string why;
        // Accepting len and refusing len + 1 pins the bound to the byte: a count that ignored
        // padding, or rounded it differently, would fail one of the two.
        EXPECT_TRUE(storage_list::parse_generate_size(std::to_string(n), std::to_string(len),
                                                      &got_n, &got_len, &why))
            << why;
        EXPECT_FALSE(storage_list::parse_generate_size(std::to_string(n), std::to_string(len + 1),
                                                       &got_n, &got_len, &why));
    }
}

} // namespace query_storage::test
