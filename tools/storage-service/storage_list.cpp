// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tools/storage-service/storage_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <glib.h>

#include "support/glib_ptr.h"
#include "support/text_escape.h"

namespace query_storage::storage_list {

namespace {

using bus_contract::kStringFields;
constexpr std::size_t kFields = kStringFields + bus_contract::kFlagFields;
// Quoted values in messages are cut so that a 64 KiB field cannot flood them.
constexpr std::size_t kQuoteMax = 32;
constexpr std::uint64_t kMaxGenerated = 1000000;
// What editors put in front of UTF-8 text to mark it as such.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::size_t align(std::size_t offset, std::size_t to)
{
    return (offset + to - 1) / to * to;
}

// One element of the reply in D-Bus's wire format, from its 8-aligned
// start: each string a 4-aligned length, its bytes and a NUL; each boolean
// 4 aligned bytes.
std::size_t element_size(const std::array<std::size_t, kStringFields> &string_lengths)
{
    std::size_t at = 0;
    for (std::size_t length : string_lengths)
        at = align(at, 4) + 4 + length + 1;
    for (std::size_t i = 0; i < bus_contract::kFlagFields; ++i)
        at = align(at, 4) + 4;
    return at;
}

std::size_t element_size(const Storage &storage)
{
    std::array<std::size_t, kStringFields> lengths;
    for (std::size_t i = 0; i < kStringFields; ++i)
        lengths[i] = storage.strings[i].size();
    return element_size(lengths);
}

// The body so far is `at` bytes; one more element makes it this long. The
// body starts with the array's 4-byte length, padded to the elements'
// 8-byte alignment (present even when the array is empty).
constexpr std::size_t kEmptyReplySize = 8;
std::size_t add_element(std::size_t at, std::size_t element)
{
    return align(at, 8) + element;
}

// Why a list is refused for its size; `where` says what passes the bound.
std::string too_big(const char *where)
{
    return std::string("the reply passes ") + std::to_string(kMaxReplyBytes) + " bytes" +
           where + ", more than a system bus carries (32 MiB per message)";
}

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first n bytes of text, backed up to a character boundary so that the
// message stays valid UTF-8.
std::string_view utf8_prefix(std::string_view text, std::size_t n)
{
    if (text.size() <= n)
        return text;
    while (n > 0 && is_continuation(text[n]))
        --n;
    return text.substr(0, n);
}

std::string quote(std::string_view value)
{
    std::string_view shown = utf8_prefix(value, kQuoteMax);
    return text_escape::quote(shown) + (shown.size() < value.size() ? "..." : "");
}

// Undoes \\, \t, \n, \r and \#; the only escapes, so that a stray backslash
// is caught rather than silently kept.
bool unescape(std::string_view field, std::string *out, std::string *why)
{
    out->clear();
    out->reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (++i == field.size()) {
            *why = "backslash at end of field";
            return false;
        }
        switch (field[i]) {
        case '\\': out->push_back('\\'); break;
        case 't': out->push_back('\t'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case '#': out->push_back('#'); break;
        default: {
            std::size_t len = 1;
            while (i + len < field.size() && is_continuation(field[i + len]))
                ++len;
            *why = "unknown escape \\" + text_escape::escape(field.substr(i, len));
            return false;
        }
        }
    }
    return true;
}

bool parse_flag(std::string_view field, bool *out)
{
    if (field == "true" || field == "1")
        *out = true;
    else if (field == "false" || field == "0")
        *out = false;
    else
        return false;
    return true;
}

bool parse_line(std::string_view line, Storage *out, std::string *why)
{
    if (line.find('\0') != std::string_view::npos) {
        *why = "contains a NUL byte";
        return false;
    }
    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) {
        *why = "not valid UTF-8";
        return false;
    }

    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos)
            break;
        start = tab + 1;
    }
    if (fields.size() > kFields) {
        *why = std::to_string(fields.size()) + " fields, at most " + std::to_string(kFields);
        return false;
    }

    Storage storage;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string field_why;
        bool ok = i < kStringFields
                      ? unescape(fields[i], &storage.strings[i], &field_why)
                      : parse_flag(fields[i], &storage.flags[i - kStringFields]);
        if (!ok) {
            if (field_why.empty())
                field_why = "expected true, false, 1 or 0, not " + quote(fields[i]);
            *why = "field " + std::to_string(i + 1) + ": " + field_why;
            return false;
        }
    }
    *out = std::move(storage);
    return true;
}

std::string escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        // A CR ending a line would be taken for half of a CRLF.
        case '\r': out += "\\r"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::string ParseError::to_string() const
{
    const std::string shown = text_escape::escape(file);
    if (line == 0)
        return shown + ": " + message;
    return shown + ":" + std::to_string(line) + ": " + message;
}

std::size_t reply_size(const List &list)
{
    std::size_t at = kEmptyReplySize;
    for (const Storage &storage : list)
        at = add_element(at, element_size(storage));
    return at;
}

bool parse(std::string_view text, const std::string &name, List *out, ParseError *error)
{
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    List list;
    std::size_t size = kEmptyReplySize;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;

        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;

        Storage storage;
        std::string why;
        if (!parse_line(line, &storage, &why)) {
            *error = ParseError{name, number, why};
            return false;
        }
        size = add_element(size, element_size(storage));
        if (size > kMaxReplyBytes) {
            *error = ParseError{name, number, too_big(" here")};
            return false;
        }
        list.push_back(std::move(storage));
    }
    *out = std::move(list);
    return true;
}

bool load_file(const std::string &path, List *out, ParseError *error)
{
    std::unique_ptr<std::FILE, glib_ptr::Free<std::fclose>> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        *error = ParseError{path, 0, std::string("cannot open: ") + g_strerror(errno)};
        return false;
    }
    return load_stream(file.get(), path, out, error);
}

bool load_stream(std::FILE *file, const std::string &name, List *out, ParseError *error)
{
    // One byte past the bound tells a file that passes it from one that
    // ends there; the text grows to that and no further.
    constexpr std::size_t kLimit = kMaxListBytes + 1;
    std::string text;
    char buffer[64 * 1024];
    std::size_t got;
    while (text.size() < kLimit &&
           (got = std::fread(buffer, 1, std::min(sizeof buffer, kLimit - text.size()), file)) >
               0) {
        if (text.capacity() < text.size() + got)
            text.reserve(std::min(kLimit, std::max(text.size() + got, 2 * text.capacity())));
        text.append(buffer, got);
    }
    if (std::ferror(file)) {
        *error = ParseError{name, 0, std::string("cannot read: ") + g_strerror(errno)};
        return false;
    }
    if (text.size() > kMaxListBytes) {
        const std::size_t line =
            1 + std::count(text.begin(), text.begin() + kMaxListBytes, '\n');
        *error = ParseError{name, line,
                            "the file passes " + std::to_string(kMaxListBytes) +
                                " bytes here, more than a list file may take (32 MiB)"};
        return false;
    }
    return parse(text, name, out, error);
}

std::string format_line(const Storage &storage)
{
    // Trailing fields at their defaults are left out, as a person would.
    std::size_t used = kFields;
    while (used > 1) {
        std::size_t i = used - 1;
        bool is_default = i < kStringFields ? storage.strings[i].empty()
                                            : !storage.flags[i - kStringFields];
        if (!is_default)
            break;
        --used;
    }

    std::string line;
    // A leading '#' would make the line a comment.
    if (!storage.strings[0].empty() && storage.strings[0].front() == '#')
        line = "\\";
    for (std::size_t i = 0; i < used; ++i) {
        if (i > 0)
            line.push_back('\t');
        if (i < kStringFields)
            line += escape(storage.strings[i]);
        else
            line += storage.flags[i - kStringFields] ? "true" : "false";
    }
    // An empty line would be skipped; two empty fields are the same storage.
    if (line.empty())
        line = "\t";
    return line;
}

std::string to_text(const List &list)
{
    std::string text;
    // A first text that starts with a byte-order mark would lose it to the
    // one the parser skips, so it gets one to lose.
    if (!list.empty() && list.front().strings[0].compare(0, kByteOrderMark.size(),
                                                         kByteOrderMark) == 0)
        text = kByteOrderMark;
    for (const Storage &storage : list)
        text += format_line(storage) + "\n";
    return text;
}

namespace {

// Element k of a generated list, its first string left empty.
Storage generated_element(std::size_t k)
{
    static const char *const kFilesystems[] = {"ext4", "vfat", "exfat"};
    Storage storage;
    storage.strings[1] = "Storage " + std::to_string(k);
    storage.strings[2] = "/media/storage-" + std::to_string(k);
    storage.strings[3] = kFilesystems[k % 3];
    storage.flags[0] = k % 2 == 0;
    for (std::size_t j = 1; j < storage.flags.size(); ++j)
        storage.flags[j] = ((k >> (j - 1)) & 1) != 0;
    return storage;
}

} // namespace

List generate(std::size_t n, std::size_t len)
{
    List list;
    list.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        Storage storage = generated_element(k);
        std::string name = "storage-" + std::to_string(k);
        name.resize(len, 'x');
        storage.strings[0] = std::move(name);
        list.push_back(std::move(storage));
    }
    return list;
}

bool parse_generate_size(std::string_view count, std::string_view length, std::size_t *n,
                         std::size_t *len, std::string *why)
{
    std::uint64_t count_value = 0;
    std::uint64_t length_value = 0;
    if (!parse_decimal(count, kMaxGenerated, &count_value)) {
        *why = "N must be a number from 0 to " + std::to_string(kMaxGenerated) + ", not " +
               quote(count);
        return false;
    }
    if (!parse_decimal(length, kMaxReplyBytes, &length_value)) {
        *why = "LEN must be a number from 0 to " + std::to_string(kMaxReplyBytes) +
               ", not " + quote(length);
        return false;
    }
    // Counted without building the list: a million elements of small
    // strings, their first string LEN bytes.
    std::size_t size = kEmptyReplySize;
    for (std::size_t k = 0; k < count_value && size <= kMaxReplyBytes; ++k) {
        Storage element = generated_element(k);
        std::array<std::size_t, kStringFields> lengths = {
            static_cast<std::size_t>(length_value), element.strings[1].size(),
            element.strings[2].size(), element.strings[3].size()};
        size = add_element(size, element_size(lengths));
    }
    if (size > kMaxReplyBytes) {
        *why = too_big("");
        return false;
    }
    *n = static_cast<std::size_t>(count_value);
    *len = static_cast<std::size_t>(length_value);
    return true;
}

bool parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t *out)
{
    if (text.empty())
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (digit > max || value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

} // namespace query_storage::storage_list
