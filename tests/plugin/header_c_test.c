/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: The libquery-storage authors */
/* The public header as a C host includes it. */
#include "query_storage.h"

#include <stddef.h>

typedef char record_index_first[offsetof(storage_media_record, index) == 0 ? 1 : -1];
typedef char table_has_seven_entries[sizeof(query_plugin_api) == 7 * sizeof(void *) ? 1 : -1];

int header_c_test_types(const query_plugin_api *api);
int header_c_test_types(const query_plugin_api *api)
{
    return (int)api->get_types_sync(-1) + api->noop(1, "ignored", 2.0);
}
