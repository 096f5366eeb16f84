// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The bare GDBus client the benchmarks measure the plug-in against ("raw"):
// the same call through a proxy of its own, and a full decode of the reply.
#ifndef QUERY_STORAGE_BENCH_RAW_CLIENT_H
#define QUERY_STORAGE_BENCH_RAW_CLIENT_H

#include <cstdint>

#include <gio/gio.h>

namespace query_storage::bench {

// A proxy made exactly as the plug-in makes its own (system bus, flags
// none, the same name, path and interface); nullptr and *error on failure.
GDBusProxy *raw_proxy_new(GError **error);

// GetAllStoragesInfo through proxy, then every field of every element read
// with g_variant_iter_loop, then the reply freed: the number of elements,
// or -1 when the call failed. *check sums what was read, so that the
// decode cannot be left out.
int raw_fetch(GDBusProxy *proxy, int32_t timeout_ms, uint32_t *check);

} // namespace query_storage::bench

#endif
