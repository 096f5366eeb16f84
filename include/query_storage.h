/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: The libquery-storage authors */
/*
 * libquery-storage: the interface between the host query library and the
 * storage media plug-in.
 *
 * The host dlopen()s the plug-in, looks up the data symbol "plugin_api" and
 * calls its entries in table order (see query_plugin_api below). This header
 * compiles as C and as C++; every type in it has C layout.
 */
#ifndef QUERY_STORAGE_H
#define QUERY_STORAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Item types are single bits of a mask; the plug-in serves this one only. */
#define VOQ_STORAGE_MEDIA 64

/* Set in the mask of get_types_sync when the count could not be obtained. */
#define VOQ_TYPE_FAILED 0x80000000u

/*
 * One storage medium, as handed to the host by get_values_sync. The records
 * of one answer form one calloc()ed array; each non-null text is a separate
 * malloc()ed copy. The host owns both: it frees every non-null text, then
 * the array, with free().
 */
typedef struct storage_media_record {
    uint32_t index; /* 1-based position in the service's list */
    char *text;     /* copy of the storage's first string; NULL if out of memory */
    uint8_t flag;   /* 1 when the storage's first boolean is true, else 0 */
} storage_media_record;

/* Entry 5 takes whatever the host passes: "(...)" in C++ and C23, where "()" takes nothing. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 202311L)
typedef int (*query_plugin_noop_fn)(...);
#else
typedef int (*query_plugin_noop_fn)();
#endif

/*
 * The exported entry table. Call init first, from a thread whose
 * thread-default GLib main context the host keeps iterating; call exit once
 * at the end. The query entries block for at most timeout_ms per D-Bus round
 * trip; -1, and every value below it, asks for the bus library's default
 * (25 s).
 */
typedef struct query_plugin_api {
    /* 1: start watching the storage service; always 0 */
    int (*init)(void);
    /* 2: stop watching and drop the connection to the service */
    void (*exit)(void);
    /* 3: 0, VOQ_STORAGE_MEDIA, or VOQ_STORAGE_MEDIA | VOQ_TYPE_FAILED */
    uint32_t (*get_types_sync)(int32_t timeout_ms);
    /* 4: number of storages; 0 for another type; -1 on failure */
    int (*get_nr_of_sync)(int32_t type, int32_t timeout_ms);
    /* 5: does nothing; always 0 */
    query_plugin_noop_fn noop;
    /* 6: records into *values_out; returns their number, 0 for another
     * type, -1 on failure (then *values_out is untouched) */
    int (*get_values_sync)(int32_t type, storage_media_record **values_out,
                           int32_t timeout_ms);
    /* 7: unused by this plug-in; always NULL, never called */
    void *reserved;
} query_plugin_api;

/* The name under which the host finds the table with dlsym(). */
#define QUERY_PLUGIN_API_SYMBOL "plugin_api"

#ifdef __cplusplus
}
#endif

#endif /* QUERY_STORAGE_H */
