// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The plug-in's client of the storage service on the system bus
// (bus_contract.h): the bus-name watch, the proxy held while the service is
// there, and the one method call.
#ifndef QUERY_STORAGE_SERVICE_CLIENT_H
#define QUERY_STORAGE_SERVICE_CLIENT_H

#include <cstdint>

#include <glib.h>

namespace query_storage {

// Entry 1: start a round: watch the service's name; notifications arrive
// in the calling thread's thread-default main context, whichever thread
// iterates it. A round starts as a fresh load does (nothing seen, nothing
// cached); while a round is on it does nothing. Always 0.
extern "C" int storage_init(void);

// Entry 2: end the round: stop watching, drop the proxy, cancel a proxy
// set-up in progress. Returns once no notification of the round runs in
// another thread, or after a bound if one is held up outside the plug-in
// (the host's syslog, say); from then on the round's notifications log
// nothing more and change nothing. It does not wait for a notification it
// is called from. Outside a round it does nothing.
extern "C" void storage_exit(void);

// Calls GetAllStoragesInfo, bounded by timeout_ms (below -1: as -1, GIO's
// default), and returns the reply's array of "(ssssbbbbbbbb)" elements
// (already type-checked, at most INT_MAX of them), or NULL when there is no
// proxy, the call fails or the reply is not such a list. The caller owns
// the array and drops it with g_variant_unref().
GVariant *fetch_storage_list(int32_t timeout_ms);

} // namespace query_storage

#endif
