// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The cached number of storages.
//
// Reading the cache is lock-free so that cached count and mask queries cost
// nothing. Every clear starts a new epoch; a count fetched before a clear is
// never stored after it, so a thread whose fetch raced with the service
// leaving the bus cannot bring a stale count back.
#ifndef QUERY_STORAGE_STORAGE_CACHE_H
#define QUERY_STORAGE_STORAGE_CACHE_H

#include <atomic>
#include <cstdint>

namespace query_storage {

// The count itself; constant-initialised, written only under the cache's
// lock. Visible here so that the read below inlines into the queries.
extern std::atomic<int> cached_nr_of_items;

// The cached count, or 0 when the cache is empty.
inline int storage_cache_get()
{
    return cached_nr_of_items.load(std::memory_order_relaxed);
}

// The current epoch; take it before the fetch whose count will be stored.
uint32_t storage_cache_epoch();

// Store a count fetched in `epoch`, unless the cache was cleared since then.
// A count of 0 is the empty value and so is never kept.
void storage_cache_put(uint32_t epoch, int count);

// Empty the cache and start a new epoch.
void storage_cache_clear();

} // namespace query_storage

#endif
