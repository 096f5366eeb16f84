// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The storage service the tests drive, storage-service-double, as a real
// separate process, through its control channel (its stdin and stdout; the
// protocol is in tests/service-double/control_channel.h).
#ifndef QUERY_STORAGE_TEST_SERVICE_PROCESS_H
#define QUERY_STORAGE_TEST_SERVICE_PROCESS_H

#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/child_process.h"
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

} // namespace query_storage::test

#endif
