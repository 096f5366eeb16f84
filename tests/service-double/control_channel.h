// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The control protocol of storage-service-double, the tests' storage
// service: one command per line on stdin, each answered by exactly one line
// on stdout. Read in the main loop, so delayed replies and bus traffic go on
// between commands. "Calls" are GetAllStoragesInfo calls; each setting
// applies to the calls received after its answer.
//
//   load PATH            -> ok N | error FILE:LINE: what is wrong
//   generate N LEN       -> ok N
//   delay MS             -> ok   (replies go out MS ms after their call)
//   delay MS after N     -> ok   (the next N calls answered at once, every
//                                 later one MS ms late)
//   hold-replies         -> ok   (replies are held, whatever the delay,
//                                 until send-held)
//   send-held            -> ok N (the N held replies go out, in the order of
//                                 their calls; the hold ends)
//   reply normal|error|wrong-type|none
//                        -> ok   (how calls are answered; the list and the
//                                 mode are those a call came with)
//   reply error-after N  -> ok   (N more normal replies, then errors)
//   getall-delay MS      -> ok   (org.freedesktop.DBus.Properties.GetAll,
//                                 which a client's proxy set-up waits for,
//                                 is answered MS ms after receipt; 0: at once)
//   release | own        -> ok | error ...   (the name com.vorn.Storage,
//                                 synchronous with the bus)
//   signal               -> ok | error ...   (PropertiesChanged of the
//                                 interface, no property changed; routed by
//                                 the bus when the answer comes)
//   bad-signal           -> ok | error ...   (the same with a body that is
//                                 not "(sa{sv}as)")
//   calls                -> calls N   (calls received)
//   getall-calls         -> getall-calls N   (Properties.GetAll received)
//   exit                 -> ok, then the service exits 0
//   anything else        -> error ...
//
// The end of stdin ends the service too (status 0), so that it never
// outlives the test that drives it; a reply it cannot write ends it with
// status 1 and "write error: ..." on stderr. Started with stdin closed, it
// exits with status 2 before it connects.
#ifndef QUERY_STORAGE_TESTS_SERVICE_CONTROL_CHANNEL_H
#define QUERY_STORAGE_TESTS_SERVICE_CONTROL_CHANNEL_H

#include <functional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "support/glib_ptr.h"
#include "tests/service-double/faults.h"
#include "tools/storage-service/storage_server.h"

namespace query_storage::service_double {

class ControlChannel {
public:
    // quit(status) is called on "exit" (0), end of input (0), a read error
    // or a reply that cannot be written (1); the channel reads nothing
    // further after it.
    ControlChannel(service::StorageServer &server, Faults &faults,
                   std::function<void(int)> quit);
    // Waits for the outstanding read to come back cancelled, so that no
    // callback can reach a destroyed channel.
    ~ControlChannel();
    ControlChannel(const ControlChannel &) = delete;
    ControlChannel &operator=(const ControlChannel &) = delete;

    // The reply line (without newline) to one command line.
    std::string execute(std::string_view line);

private:
    static void on_line(GObject *stream, GAsyncResult *result, gpointer self);
    void read_next();

    service::StorageServer &server_;
    Faults &faults_;
    std::function<void(int)> quit_;
    glib_ptr::Object<GDataInputStream> input_;
    glib_ptr::Object<GCancellable> cancellable_;
    bool reading_ = false;
    bool exit_requested_ = false;
};

} // namespace query_storage::service_double

#endif
