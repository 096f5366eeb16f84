// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "src/storage_cache.h"

#include <glib.h>

#include "src/scoped_lock.h"

namespace query_storage {

// All three are constant-initialised: the library runs no constructor.
std::atomic<int> cached_nr_of_items{0};

namespace {

GMutex cache_mutex; // a static GMutex needs no g_mutex_init()
uint32_t cache_epoch = 0; // guarded by cache_mutex

} // namespace

uint32_t storage_cache_epoch()
{
    ScopedLock lock(&cache_mutex);
    return cache_epoch;
}

void storage_cache_put(uint32_t epoch, int count)
{
    ScopedLock lock(&cache_mutex);
    if (epoch == cache_epoch)
        cached_nr_of_items.store(count, std::memory_order_relaxed);
}

void storage_cache_clear()
{
    ScopedLock lock(&cache_mutex);
    ++cache_epoch;
    cached_nr_of_items.store(0, std::memory_order_relaxed);
}

} // namespace query_storage
