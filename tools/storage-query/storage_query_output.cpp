// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tools/storage-query/storage_query_output.h"

#include <algorithm>
#include <cstdio>

#include <glib.h>

#include "contract/bus_contract.h"
#include "query_storage.h"
#include "support/text_escape.h"

namespace query_storage::query {

namespace {

// The format must take exactly one unsigned value. The 16-byte buffer fits the formats used here,
// the longest being 0x%08x with 10 characters and the NUL; snprintf would cut anything longer.
std::string hex_escape(const char *format, unsigned value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Width counts bytes, which equals columns for the ASCII digits and header passed in. The size
// test comes first because width - text.size() is unsigned and would wrap for a longer text, which
// is returned whole.
std::string pad_left(const std::string &text, size_t width)
{
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Negative values are failure codes and stay visible: -1 becomes "-1 (failed)", while 0 is an
// ordinary "0".
std::string failed_or(int value)
{
    return value < 0 ? std::to_string(value) + " (failed)" : std::to_string(value);
}

} // namespace

std::string describe_mask(uint32_t mask)
{
    std::string out;
    auto add = [&out](const std::string &part) { out += (out.empty() ? "" : ", ") + part; };
    if (mask & VOQ_STORAGE_MEDIA)
        add("storage media");
    if (mask & VOQ_TYPE_FAILED)
        add("count failed");
    // Bits without a name here are still reported, in hex, so a nonzero mask never reads as
    // "none".
    if (uint32_t other = mask & ~(VOQ_STORAGE_MEDIA | VOQ_TYPE_FAILED))
        add("other bits " + hex_escape("0x%x", other));
    return out.empty() ? "none" : out;
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    // The first callback gets each decoded character with its original bytes, the second each byte
    // that is not UTF-8, so the literal is valid whatever the input.
    text_escape::for_each_char(
        text,
        [&out](gunichar c, std::string_view bytes) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += hex_escape("\\u%04x", c);
                else
                    out += bytes;
            }
        },
        [&out](unsigned char) { out += "\\ufffd"; });
    return out + "\"";
}

std::string table_text(std::string_view text)
{
    // A text of nothing but spaces (of any width) and invisible formatting
    // characters, or none, would leave its cell looking empty: it is shown
    // between quotes, which no other text starts with, since escape()
    // writes a quote as \".
    std::string escaped = text_escape::escape(text);
    // The scan covers the escaped text, so a character that escape() spelled out in letters counts
    // as visible. For an empty text the callback never runs and the result is a pair of quotes.
    bool visible = false;
    text_escape::for_each_char(
        escaped,
        [&visible](gunichar c, std::string_view) {
            GUnicodeType type = g_unichar_type(c);
            visible = visible || (type != G_UNICODE_SPACE_SEPARATOR && type != G_UNICODE_FORMAT);
        },
        [](unsigned char) {});
    return visible ? escaped : "\"" + escaped + "\"";
}

// Unlike format_json(), this leaves out round.errors.
std::string format_table(const Round &round)
{
    const Answers &a = round.answers;
    std::string out;
    if (round.of > 1)
        out += "round " + std::to_string(round.number) + " of " + std::to_string(round.of) + "\n";
    out += std::string("service  ") + bus_contract::kBusName +
           (round.present ? " (on the bus)\n" : " (not on the bus)\n");
    out += "mask     " + hex_escape("0x%08x", a.mask) + " (" + describe_mask(a.mask) + ")\n";
    out += "count    " + failed_or(a.count) + "\n";

    // A failed values query ends the table here, with its code, so it cannot be mistaken for the
    // "none" of an empty list.
    if (a.values_result < 0)
        return out + "values   " + failed_or(a.values_result) + "\n";
    if (a.records.empty())
        return out + "values   none\n";

    // The column starts at the header's width and grows with the longest index: 123456 widens it
    // to 6.
    size_t index_width = 5; // "index"
    for (const Record &r : a.records)
        index_width = std::max(index_width, std::to_string(r.index).size());
    out += "\n" + pad_left("index", index_width) + "  flag  text\n";
    for (const Record &r : a.records) {
        out += pad_left(std::to_string(r.index), index_width) + "  " +
               pad_left(std::to_string(r.flag), 4) + "  " +
               (r.text ? table_text(*r.text) : std::string("(no text)")) + "\n";
    }
    return out;
}

std::string format_json(const Round &round)
{
    const Answers &a = round.answers;
    std::string out = "{\"format\":" + std::to_string(kJsonFormat) +
                      ",\"round\":" + std::to_string(round.number) +
                      ",\"rounds\":" + std::to_string(round.of) +
                      ",\"service\":" + json_string(bus_contract::kBusName) +
                      ",\"present\":" + (round.present ? "true" : "false") +
                      ",\"mask\":" + std::to_string(a.mask) +
                      ",\"count\":" + std::to_string(a.count) +
                      ",\"values\":" + std::to_string(a.values_result) + ",\"storages\":";
    if (a.values_result < 0) {
        out += "null";
    } else {
        out += "[";
        for (size_t i = 0; i < a.records.size(); ++i) {
            const Record &r = a.records[i];
            out += std::string(i ? "," : "") + "{\"index\":" + std::to_string(r.index) +
                   ",\"flag\":" + std::to_string(r.flag) +
                   ",\"text\":" + (r.text ? json_string(*r.text) : std::string("null")) + "}";
        }
        out += "]";
    }
    out += ",\"errors\":[";
    for (size_t i = 0; i < round.errors.size(); ++i) {
        out += std::string(i ? "," : "") + "{\"code\":" + json_string(round.errors[i].code) +
               ",\"message\":" + json_string(round.errors[i].message) + "}";
    }
    return out + "]}\n";
}

std::string pretty_json(std::string_view line)
{
    std::string out;
    int depth = 0;
    bool in_string = false;
    auto newline = [&out, &depth] { out += "\n" + std::string(size_t(2 * depth), ' '); };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < line.size())
                out += line[++i];
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            out += c;
            break;
        case '{':
        case '[':
            out += c;
            // An empty object or array stays on its line.
            if (i + 1 < line.size() && (line[i + 1] == '}' || line[i + 1] == ']')) {
                out += line[++i];
                break;
            }
            ++depth;
            newline();
            break;
        case '}':
        case ']':
            --depth;
            newline();
            out += c;
            break;
        case ',':
            out += c;
            newline();
            break;
        case ':':
            out += ": ";
            break;
        case '\n':
            break;
        default:
            out += c;
        }
    }
    return out + "\n";
}

std::string format_json_error(const char *code, const std::string &message)
{
    return "{\"format\":" + std::to_string(kJsonFormat) + ",\"error\":" + json_string(code) +
           ",\"message\":" + json_string(message) + "}\n";
}

} // namespace query_storage::query
