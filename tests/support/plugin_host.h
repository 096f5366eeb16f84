// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The tests stand in for the host query library as the host itself would:
// the setting (setting.h) loads the plug-in through the shared loader and
// holds it; a test calls it through its plugin_api table alone, entry 6 by
// the loader's values(), which frees the records as the host does, and
// iterates the main context with support/main_context.h. What such a host
// passes and how long it waits are fixed here.
#ifndef QUERY_STORAGE_TEST_PLUGIN_HOST_H
#define QUERY_STORAGE_TEST_PLUGIN_HOST_H

#include <cstdint>

#include "support/plugin_loader.h"

namespace query_storage::test {

using plugin_loader::Record;
using plugin_loader::Values;

// Generous enough for valgrind and emulation; tests of the time-out itself
// pass their own.
constexpr int32_t kQueryTimeoutMs = 10000;
constexpr int kWaitTimeoutMs = 20000;

} // namespace query_storage::test

#endif
