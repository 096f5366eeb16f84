// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The list parser against any input: it either refuses the input naming a
// line of it, or accepts a list that, written out again, parses back to
// the same list and writes the same text a second time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/storage-service/storage_list.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "storage-list-fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace query_storage;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const storage_list::List untouched = {storage_list::Storage{}};

    storage_list::List list = untouched;
    storage_list::ParseError error;
    if (!storage_list::parse(text, "input", &list, &error)) {
        std::size_t lines = 1;
        for (char c : text)
            lines += c == '\n';
        if (error.line == 0 || error.line > lines || error.message.empty())
            fail("a refusal names no line of the input", error.to_string());
        if (!(list == untouched))
            fail("a refused input changed the list", error.to_string());
        return 0;
    }
    if (storage_list::reply_size(list) > storage_list::kMaxReplyBytes)
        fail("an accepted list is too big to send", std::to_string(list.size()));

    const std::string written = storage_list::to_text(list);
    storage_list::List again;
    if (!storage_list::parse(written, "written", &again, &error))
        fail("written text does not parse", error.to_string() + "\n" + written);
    if (!(again == list))
        fail("written text parses to another list", written);
    if (storage_list::to_text(again) != written)
        fail("writing is not stable", written);
    return 0;
}
