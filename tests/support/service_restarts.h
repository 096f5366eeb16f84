// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The two ways the storage service leaves the bus and comes back, as test
// parameters: the process exits and a new one starts, or the running
// service releases its name and owns it again. The plug-in must not tell
// them apart.
#ifndef QUERY_STORAGE_TEST_SERVICE_RESTARTS_H
#define QUERY_STORAGE_TEST_SERVICE_RESTARTS_H

#include <ostream>

#include <gtest/gtest.h>

#include "tests/support/param_name.h"
#include "tests/support/service_process.h"

namespace query_storage::test {

struct Restart {
    const char *name;
    bool (*leave)(ServiceProcess &);
    bool (*come_back)(ServiceProcess &);
};

inline void PrintTo(const Restart &restart, std::ostream *out)
{
    *out << restart.name;
}

inline const Restart kRestarts[] = {
    {"ProcessRestarts", [](ServiceProcess &s) { return s.exit(); },
     [](ServiceProcess &s) { return s.start(); }},
    {"NameReleasedAndReowned", [](ServiceProcess &s) { return s.release_name(); },
     [](ServiceProcess &s) { return s.own_name(); }},
};

} // namespace query_storage::test

#endif
