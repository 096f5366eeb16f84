// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Where the tests find the programs and files they use. Each can be
// overridden from the environment (the cross build points the service the
// tests drive at the native build's binary).
#ifndef QUERY_STORAGE_TEST_PATHS_H
#define QUERY_STORAGE_TEST_PATHS_H

#include <string>

namespace query_storage::test {

std::string plugin_path();      // QUERY_STORAGE_PLUGIN
std::string service_path();     // QUERY_STORAGE_SERVICE: storage-service-double
// The sample storage-service, built for the target: run it through
// target_command() (process.h).
std::string sample_service_path(); // QUERY_STORAGE_SAMPLE_SERVICE
std::string dbus_daemon_path(); // QUERY_STORAGE_DBUS_DAEMON
std::string test_data_dir();    // QUERY_STORAGE_TEST_DATA

// A fresh directory under $TMPDIR (or /tmp); remove_tree() removes it.
std::string make_temp_dir(const char *prefix);
void remove_tree(const std::string &dir);

} // namespace query_storage::test

#endif
