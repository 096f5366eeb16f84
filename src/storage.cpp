// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "src/storage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <glib.h>
#include <syslog.h>

#include "contract/bus_contract.h"
#include "contract/log_formats.h"
#include "src/storage_cache.h"
#include "src/service_client.h"

namespace query_storage {

// The host reads records and the table through its own copy of the header:
// pin their layout for both data models the plug-in is built for.
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(storage_media_record) == 12, "ILP32 record layout");
static_assert(offsetof(storage_media_record, text) == 4, "ILP32 record layout");
static_assert(offsetof(storage_media_record, flag) == 8, "ILP32 record layout");
static_assert(sizeof(query_plugin_api) == 28, "ILP32 table layout");
static_assert(offsetof(query_plugin_api, get_values_sync) == 20, "ILP32 table layout");
#else
static_assert(sizeof(storage_media_record) == 24, "LP64 record layout");
static_assert(offsetof(storage_media_record, text) == 8, "LP64 record layout");
static_assert(offsetof(storage_media_record, flag) == 16, "LP64 record layout");
static_assert(sizeof(query_plugin_api) == 56, "LP64 table layout");
static_assert(offsetof(query_plugin_api, get_values_sync) == 40, "LP64 table layout");
#endif
static_assert(offsetof(storage_media_record, index) == 0, "record layout");
static_assert(offsetof(query_plugin_api, init) == 0, "table layout");
static_assert(offsetof(query_plugin_api, reserved) == 6 * sizeof(void *), "table layout");

namespace {

// Fills records[0..n) from the list's n elements. The reply's type was
// checked as a whole, so each element needs only its two used fields read,
// and those without a type check of their own.
void fill_records(GVariant *list, gsize n, storage_media_record *records)
{
    for (gsize k = 0; k < n; ++k) {
        g_autoptr(GVariant) element = g_variant_get_child_value(list, k);
        g_autoptr(GVariant) text_value = g_variant_get_child_value(element, bus_contract::kTextField);
        g_autoptr(GVariant) flag_value = g_variant_get_child_value(element, bus_contract::kFlagField);

        storage_media_record &record = records[k];
        record.index = static_cast<uint32_t>(k + 1);
        // A boolean is one byte, true when not zero (g_variant_get_boolean
        // less its type check).
        const auto *flag = static_cast<const guchar *>(g_variant_get_data(flag_value));
        record.flag = flag && *flag ? 1 : 0;

        gsize length = 0;
        const gchar *text = g_variant_get_string(text_value, &length);
        // Out of memory for one text leaves it null; the record still counts.
        if (auto *copy = static_cast<char *>(std::malloc(length + 1))) {
            std::memcpy(copy, text, length + 1);
            record.text = copy;
        }
    }
}

// The count when the cache is empty: asked of the service, then cached.
// Kept out of line so that the cached path saves no registers.
__attribute__((noinline)) int fetch_count(int32_t timeout_ms)
{
    uint32_t epoch = storage_cache_epoch();
    g_autoptr(GVariant) list = fetch_storage_list(timeout_ms);
    if (!list)
        return -1;

    int count = static_cast<int>(g_variant_n_children(list));
    storage_cache_put(epoch, count);
    return count;
}

// The mask when the cache is empty, out of line like fetch_count.
__attribute__((noinline)) uint32_t types_from_service(int32_t timeout_ms)
{
    int count = fetch_count(timeout_ms);
    if (count == 0)
        return 0;
    if (count > 0)
        return VOQ_STORAGE_MEDIA;
    return VOQ_STORAGE_MEDIA | VOQ_TYPE_FAILED;
}

} // namespace

extern "C" int storage_get_nr_of_sync(int32_t type, int32_t timeout_ms)
{
    // Laid out for the common case: the one type, answered from the cache.
    if (G_UNLIKELY(type != VOQ_STORAGE_MEDIA))
        return 0;

    int cached = storage_cache_get();
    if (G_LIKELY(cached != 0))
        return cached;
    return fetch_count(timeout_ms);
}

extern "C" uint32_t storage_get_types_sync(int32_t timeout_ms)
{
    // As the mask of storage_get_nr_of_sync(VOQ_STORAGE_MEDIA, timeout_ms); a
    // cached count is never negative, so it alone gives the answer.
    if (G_LIKELY(storage_cache_get() != 0))
        return VOQ_STORAGE_MEDIA;
    return types_from_service(timeout_ms);
}

extern "C" int storage_noop(...)
{
    return 0;
}

extern "C" int storage_get_values_sync(int32_t type, storage_media_record **values_out,
                                       int32_t timeout_ms)
{
    if (type != VOQ_STORAGE_MEDIA)
        return 0;

    g_autoptr(GVariant) list = fetch_storage_list(timeout_ms);
    if (!list) {
        storage_cache_clear();
        return -1;
    }

    const gsize n = g_variant_n_children(list);
    const int nr_of_items = static_cast<int>(n);

    // Fill the records and drop the reply before the count below: when the
    // count is not cached it fetches a second reply, and only one reply's
    // worth of memory should be live at a time.
    //
    // An empty list still gets a real allocation, so the host always has
    // something to free and calloc(0) is never mistaken for out of memory.
    const size_t slots = nr_of_items > 0 ? static_cast<size_t>(nr_of_items) : 1;
    auto *records = static_cast<storage_media_record *>(std::calloc(slots, sizeof(storage_media_record)));
    if (records)
        fill_records(list, n, records);
    g_clear_pointer(&list, g_variant_unref);

    // The contract asks for this count after the fetch, whether or not the
    // records could be allocated: from the cache, or by a second round trip
    // bounded by the same timeout_ms, which then fills the cache that
    // entries 3 and 4 answer from. Keep it.
    //
    // The answer always comes from the list just fetched. A count that
    // disagrees with it (a cached count of an earlier list, or a second
    // fetch that saw a list of another length) is stale: drop it so the
    // next count asks the service. A failed second fetch leaves the cache
    // empty and does not spoil the good list already in hand.
    if (storage_get_nr_of_sync(VOQ_STORAGE_MEDIA, timeout_ms) != nr_of_items)
        storage_cache_clear();

    if (!records) {
        syslog(LOG_ERR, QUERY_STORAGE_LOG_OUT_OF_MEMORY, QUERY_STORAGE_LOG_PLUGIN_NAME, "storage_get_values_sync");
        return -1;
    }
    *values_out = records;
    return nr_of_items;
}

} // namespace query_storage

extern "C" {

// The one exported symbol; constant-initialised, complete at load time.
__attribute__((visibility("default"))) extern const query_plugin_api plugin_api;

const query_plugin_api plugin_api = {
    query_storage::storage_init,
    query_storage::storage_exit,
    query_storage::storage_get_types_sync,
    query_storage::storage_get_nr_of_sync,
    query_storage::storage_noop,
    query_storage::storage_get_values_sync,
    nullptr,
};

} // extern "C"
