// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Loading the plug-in as the host query library does, and taking the
// records it hands out: dlopen(), the table found by its symbol name, and
// every answer of entry 6 copied out and released with free(), each text
// and then the array. storage-query, the tests' host stand-in, the
// benchmarks and the soak all load the plug-in through this.
#ifndef QUERY_STORAGE_PLUGIN_LOADER_H
#define QUERY_STORAGE_PLUGIN_LOADER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query_storage.h"

namespace query_storage::plugin_loader {

// A record copied out of the plug-in's array before it was freed.
struct Record {
    uint32_t index = 0;
    std::optional<std::string> text; // empty when the plug-in gave no text
    uint8_t flag = 0;

    bool operator==(const Record &other) const
    {
        return index == other.index && text == other.text && flag == other.flag;
    }
};

// One answer of entry 6.
struct Values {
    int result = 0;
    bool written = false; // *values_out was stored
    std::vector<Record> records;
};

// Copies count records out of the array, then frees every text and the
// array as the host does. The host owns the array whatever count is, so a
// written array is always freed.
std::vector<Record> take_records(storage_media_record *records, int count);

class Plugin {
public:
    // dlopen(path, RTLD_NOW | RTLD_LOCAL) and dlsym(plugin_api), and every
    // entry the host calls present. On failure nullptr and the reason, the
    // loader's own message included, in *why.
    static std::unique_ptr<Plugin> load(const std::string &path, std::string *why);
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    const query_plugin_api &api() const { return *api_; }
    void *handle() const { return handle_; }

    // Entry 6, the records taken out as above.
    Values values(int32_t type, int32_t timeout_ms) const;

private:
    Plugin(void *handle, const query_plugin_api *api) : handle_(handle), api_(api) {}

    void *handle_;
    const query_plugin_api *api_;
};

} // namespace query_storage::plugin_loader

#endif
