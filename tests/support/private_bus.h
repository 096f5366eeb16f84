// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// A private dbus-daemon for one test process, standing in for the system
// bus: start() points DBUS_SYSTEM_BUS_ADDRESS at it, so the plug-in and the
// service find it as GIO's system bus.
#ifndef QUERY_STORAGE_TEST_PRIVATE_BUS_H
#define QUERY_STORAGE_TEST_PRIVATE_BUS_H

#include <string>

#include <sys/types.h>

#include "tests/support/child_process.h"

namespace query_storage::test {

class PrivateBus
{
public:
    PrivateBus() = default;
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    ~PrivateBus();

    // Starts the daemon and sets DBUS_SYSTEM_BUS_ADDRESS; false on failure
    // (the reason goes to stderr).
    bool start();
    // Stops the daemon: SIGTERM, SIGKILL if it has not ended grace_ms
    // later, then reaps it.
    static constexpr int kStopGraceMs = 5000;
    void stop(int grace_ms = kStopGraceMs);

    // The daemon's, or -1 when none runs.
    pid_t pid() const { return daemon_.pid(); }
    const std::string &address() const { return address_; }
    const std::string &directory() const { return directory_; }

    // Makes the bus refuse StartServiceByName, a call GIO's proxy set-up
    // makes and does not forgive when refused, or lifts the refusal. The
    // configuration is reloaded before this returns.
    bool refuse_start_service(bool refuse);

private:
    bool write_config();
    bool reload_config();

    std::string directory_;
    std::string config_path_;
    std::string extra_path_;
    std::string address_;
    ChildProcess daemon_;
    // What the daemon writes to stderr passes through this on to ours.
    ChildProcess stderr_filter_;
};

} // namespace query_storage::test

#endif
