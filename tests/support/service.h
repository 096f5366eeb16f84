// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The storage service as the tests drive it: storage-service-double, a
// real separate process, through its control channel (its stdin and
// stdout; the protocol is in tests/service-double/control_channel.h); the
// ways it leaves the bus and comes back; and what storage-query prints for
// the sample service's example list.
#ifndef QUERY_STORAGE_TEST_SERVICE_H
#define QUERY_STORAGE_TEST_SERVICE_H

#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/process.h"
#include "tools/storage-service/storage_list.h"

namespace query_storage::test {

// One element of the service's list: four strings, then eight booleans.
using Storage = storage_list::Storage;

// A storage whose used fields are text and flag; the ignored ones get
// values that differ from element to element.
Storage make_storage(const std::string &text, bool flag, int variant = 0);

class ServiceProcess
{
public:
    ServiceProcess() = default;
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;
    ~ServiceProcess();

    // Starts the service (storage-service-double with extra_args) and waits
    // until it owns its name. start() with no arguments starts it again as
    // the previous start did.
    bool start(const std::vector<std::string> &extra_args);
    bool start() { return start(extra_args_); }
    bool running() const { return child_.running(); }
    pid_t pid() const { return child_.pid(); }

    // Sends one control command and returns its one-line answer, or
    // "timeout" when none came within the bound.
    std::string command(const std::string &line);

    bool serve(const std::vector<Storage> &list);
    bool generate(int count, int length);
    // Replies go out ms late; with after, the next `after` calls are still
    // answered at once.
    bool set_delay(int ms, int after = 0);
    // Replies are held from now on until send_held(), which sends them and
    // ends the hold; it returns how many it sent, -1 if the service did not
    // say.
    bool hold_replies();
    int send_held();
    // Properties.GetAll, which the plug-in's proxy set-up waits for,
    // answered ms late.
    bool set_get_all_delay(int ms);
    // "normal", "error", "wrong-type" or "none"
    bool set_reply(const std::string &mode);
    bool release_name();
    bool own_name();
    // A PropertiesChanged signal, routed by the bus when this returns true.
    bool emit_signal();
    // GetAllStoragesInfo calls received so far, -1 if the service did not say.
    int calls();
    // Asks for the counter `name` ("calls", "getall-calls") until it
    // reaches n; false if the service did not say or timeout_ms passed.
    // The control channel answers while a delayed reply is still held.
    bool wait_for_counter(const std::string &name, int n, int timeout_ms);

    // Asks the service to exit and reaps it; false if it did not answer, or
    // did not end within the bound and was killed.
    bool exit();
    // SIGKILL, then reap.
    void kill_hard();

private:
    // Waits, bounded, for the process to end (killing it after the bound)
    // and closes the channel; false when it had to be killed.
    bool reap();
    int counter(const std::string &command_line, const std::string &head_word);

    // The control channel is its stdin and stdout.
    ChildProcess child_;
    std::vector<std::string> extra_args_;
    std::string list_dir_;
    int lists_written_ = 0;
};

// The list file text for a list (the format the service reads).
std::string format_list(const std::vector<Storage> &list);

// The two ways the storage service leaves the bus and comes back, as test
// parameters: the process exits and a new one starts, or the running
// service releases its name and owns it again. The plug-in must not tell
// them apart.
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

// What storage-query prints for tools/storage-service/example-storages.list,
// spelled out here on its own: the demo's tests and the bus-policy test
// both run the sample service on that list.
inline const std::string kExampleListTable = "service  com.vorn.Storage (on the bus)\n"
                                             "mask     0x00000040 (storage media)\n"
                                             "count    4\n"
                                             "\n"
                                             "index  flag  text\n"
                                             "    1     1  internal\n"
                                             "    2     1  sd0\n"
                                             "    3     0  usb0\n"
                                             "    4     1  nfs0\n";

} // namespace query_storage::test

#endif
