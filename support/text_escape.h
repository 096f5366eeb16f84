// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// How the programs show text that is not their own (a storage's text, a
// line of a list file, a file name, an argument) where it may reach a
// terminal: on one line, with nothing in it that a terminal would act on or
// that would reorder or hide what is around it. storage-query's table and
// the messages of both programs use this one function; the escapes are
// listed in docs/storage-query.md.
#ifndef QUERY_STORAGE_TEXT_ESCAPE_H
#define QUERY_STORAGE_TEXT_ESCAPE_H

#include <string>
#include <string_view>

#include <glib.h>

namespace query_storage::text_escape {

// Text with these written as escapes, all else as it is: a backslash as
// \\, a double quote as \", TAB, LF and CR as \t, \n and \r, the other C0
// controls and DEL as \xNN, each byte that is not part of valid UTF-8 as
// \xNN, and as \uXXXX the C1 controls (U+0080 to U+009F), the line and
// paragraph separators (U+2028, U+2029) and the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069).
std::string escape(std::string_view text);

// escape(text) between double quotes, for a value quoted in a message.
std::string quote(std::string_view text);

// Text as the locale's terminal can show it: unchanged where the locale's
// charset is UTF-8; else ASCII, with the typographic quotes and the
// ellipsis GLib's messages use as " ' and ..., any other character as
// \uXXXX (\UXXXXXXXX past U+FFFF) and a byte that is not UTF-8 as \xNN.
// Needs setlocale() to have run.
std::string for_locale(std::string_view text);

// Walks text as UTF-8, calling on_char(code point, its bytes) for each
// valid character and on_bad(byte) for each byte that starts none.
template <typename OnChar, typename OnBad>
void for_each_char(std::string_view text, OnChar on_char, OnBad on_bad)
{
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x80) {
            on_char(gunichar(byte), std::string_view(p, 1));
            ++p;
            continue;
        }
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == gunichar(-1) || c == gunichar(-2)) {
            on_bad(byte);
            ++p;
            continue;
        }
        auto length = static_cast<size_t>(g_utf8_skip[byte]);
        on_char(c, std::string_view(p, length));
        p += length;
    }
}

} // namespace query_storage::text_escape

#endif
