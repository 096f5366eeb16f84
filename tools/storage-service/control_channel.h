// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The test-control protocol of the sample storage service: one command per
// line on stdin, each answered by exactly one line on stdout. Read in the
// main loop, so delayed replies and bus traffic go on between commands.
//
//   load PATH            -> ok N | error FILE:LINE: what is wrong
//   generate N LEN       -> ok N
//   delay MS             -> ok   (replies go out MS ms after receipt)
//   reply normal|error|wrong-type|none
//                        -> ok   (how calls received from now are answered)
//   reply error-after N  -> ok   (N more normal replies, then errors)
//   getall-delay MS      -> ok   (org.freedesktop.DBus.Properties.GetAll,
//                                 which a client's proxy set-up waits for,
//                                 is answered MS ms after receipt; 0: at once)
//   release | own        -> ok | error ...   (synchronous with the bus)
//   signal               -> ok | error ...   (PropertiesChanged of the
//                                 interface, no property changed; routed by
//                                 the bus when the answer comes)
//   calls                -> calls N   (GetAllStoragesInfo calls received)
//   getall-calls         -> getall-calls N   (Properties.GetAll received)
//   exit                 -> ok, then the service exits 0
//   anything else        -> error ...
#ifndef QUERY_STORAGE_TOOLS_CONTROL_CHANNEL_H
#define QUERY_STORAGE_TOOLS_CONTROL_CHANNEL_H

#include <functional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "support/glib_ptr.h"
#include "tools/storage-service/storage_server.h"

namespace query_storage::service {

class ControlChannel {
public:
    // quit(status) is called on "exit" (0), end of input (0) or a read
    // error (1); the channel reads nothing further after it.
    ControlChannel(StorageServer *server, std::function<void(int)> quit);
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

    StorageServer *server_;
    std::function<void(int)> quit_;
    glib_ptr::Object<GDataInputStream> input_;
    glib_ptr::Object<GCancellable> cancellable_;
    bool reading_ = false;
    bool exit_requested_ = false;
};

} // namespace query_storage::service

#endif
