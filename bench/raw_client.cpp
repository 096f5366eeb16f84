// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "bench/raw_client.h"

#include "contract/bus_contract.h"

namespace query_storage::bench {

using namespace bus_contract;

GDBusProxy *raw_proxy_new(GError **error)
{
    return g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                         kBusName, kObjectPath, kInterfaceName, nullptr, error);
}

// Adds to *check without clearing it, so the caller sets the starting value. A failed call leaves
// *check untouched, and its error text is freed here unread.
int raw_fetch(GDBusProxy *proxy, int32_t timeout_ms, uint32_t *check)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(proxy, kMethodName, nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                       nullptr, &error);
    if (!reply)
        return -1;
    // The iterator is allocated by g_variant_get() and freed on return, apart from the reply it
    // walks.
    g_autoptr(GVariantIter) list = nullptr;
    // The reply type, read as the matching g_variant_get() format.
    g_variant_get(reply, kReplyType, &list);
    gchar *s0, *s1, *s2, *s3;
    gboolean b0, b1, b2, b3, b4, b5, b6, b7;
    int got = 0;
    // Each pass frees the strings of the one before, so they must be neither freed nor kept here.
    // Leaving the loop early would leak the current four.
    while (g_variant_iter_loop(list, kElementType, &s0, &s1, &s2, &s3, &b0, &b1, &b2, &b3,
                               &b4, &b5, &b6, &b7)) {
        *check += uint8_t(s0[0]) + uint8_t(s1[0]) + uint8_t(s2[0]) + uint8_t(s3[0]) +
                  unsigned(b0 + b1 + b2 + b3 + b4 + b5 + b6 + b7);
        ++got;
    }
    return got;
}

} // namespace query_storage::bench
