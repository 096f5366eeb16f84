// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// A stand-in for the host query library: loads the plug-in through the
// shared loader as the host does, calls it only through plugin_api,
// iterates the thread-default main context for it, and frees what it hands
// out the way the host does (each text, then the array).
#ifndef QUERY_STORAGE_TEST_PLUGIN_HOST_H
#define QUERY_STORAGE_TEST_PLUGIN_HOST_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "query_storage.h"
#include "support/plugin_loader.h"

namespace query_storage::test {

using plugin_loader::Record;
using plugin_loader::Values;

// Generous enough for valgrind and emulation; tests of the time-out itself
// pass their own.
constexpr int32_t kQueryTimeoutMs = 10000;
constexpr int kWaitTimeoutMs = 20000;

class PluginHost
{
public:
    // Loads the plug-in (paths.h's plugin_path() by default); false with
    // error() set on failure.
    bool load(const std::string &path);
    bool load();
    // dlclose(); the api is gone afterwards.
    void unload() { plugin_.reset(); }
    bool loaded() const { return plugin_ != nullptr; }
    const std::string &error() const { return error_; }

    const query_plugin_api &api() const { return plugin_->api(); }

    int init() { return api().init(); }
    void exit() { api().exit(); }
    uint32_t types(int32_t timeout_ms = kQueryTimeoutMs) { return api().get_types_sync(timeout_ms); }
    int count(int32_t type = VOQ_STORAGE_MEDIA, int32_t timeout_ms = kQueryTimeoutMs)
    {
        return api().get_nr_of_sync(type, timeout_ms);
    }
    // Calls entry 6, copies the records out, and frees them as the host does.
    Values values(int32_t type = VOQ_STORAGE_MEDIA, int32_t timeout_ms = kQueryTimeoutMs)
    {
        return plugin_->values(type, timeout_ms);
    }

    // Iterates the thread-default main context until done() holds or
    // timeout_ms have passed; returns done().
    bool iterate_until(const std::function<bool()> &done, int timeout_ms = kWaitTimeoutMs);
    // Dispatches whatever is ready now, without blocking.
    void iterate_pending();

private:
    std::unique_ptr<plugin_loader::Plugin> plugin_;
    std::string error_;
};

} // namespace query_storage::test

#endif
