// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The plug-in boundary: the query entries of plugin_api for storage media.
#ifndef QUERY_STORAGE_STORAGE_H
#define QUERY_STORAGE_STORAGE_H

#include <cstdint>

#include "query_storage.h"

namespace query_storage {

// Entry 3: VOQ_STORAGE_MEDIA when there are storages, 0 when there are
// none, VOQ_STORAGE_MEDIA | VOQ_TYPE_FAILED when the count failed.
extern "C" uint32_t storage_get_types_sync(int32_t timeout_ms);

// Entry 4: the number of storages (cached while the service stays on the
// bus), 0 for a type other than VOQ_STORAGE_MEDIA, -1 on failure.
extern "C" int storage_get_nr_of_sync(int32_t type, int32_t timeout_ms);

// Entry 5: ignores its arguments; 0.
extern "C" int storage_noop(...);

// Entry 6: one record per storage from a freshly fetched list, handed to
// the host in *values_out; returns their number, 0 for another type, -1 on
// failure (*values_out untouched).
extern "C" int storage_get_values_sync(int32_t type, storage_media_record **values_out,
                                       int32_t timeout_ms);

} // namespace query_storage

#endif
