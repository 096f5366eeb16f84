/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: The libquery-storage authors */
/*
 * A malloc-counting preload for storage-heap-bench: every allocation
 * function of the C library, counted by the bytes the allocator hands out
 * (malloc_usable_size) and passed on to the C library's own. The program
 * reads the live and peak counts through the three functions below, found
 * with dlsym(). Run with G_SLICE=always-malloc, so that GLib's slices are
 * allocations of their own and freeing one shows here.
 *
 *   LD_PRELOAD=libstorage-heap-count.so G_SLICE=always-malloc storage-heap-bench
 */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *old, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);

static atomic_size_t live_bytes;
static atomic_size_t peak_bytes;

static void *counted(void *p)
{
    if (p) {
        size_t now = atomic_fetch_add(&live_bytes, malloc_usable_size(p)) + malloc_usable_size(p);
        size_t peak = atomic_load(&peak_bytes);
        while (now > peak && !atomic_compare_exchange_weak(&peak_bytes, &peak, now))
            ;
    }
    return p;
}

static void uncount(void *p)
{
    if (p)
        atomic_fetch_sub(&live_bytes, malloc_usable_size(p));
}

/* The program's view. */
__attribute__((visibility("default"))) size_t storage_heap_live(void)
{
    return atomic_load(&live_bytes);
}

__attribute__((visibility("default"))) size_t storage_heap_peak(void)
{
    return atomic_load(&peak_bytes);
}

/* Starts a new peak from what is live now. */
__attribute__((visibility("default"))) void storage_heap_reset_peak(void)
{
    atomic_store(&peak_bytes, atomic_load(&live_bytes));
}

__attribute__((visibility("default"))) void *malloc(size_t size)
{
    return counted(__libc_malloc(size));
}

__attribute__((visibility("default"))) void *calloc(size_t count, size_t size)
{
    return counted(__libc_calloc(count, size));
}

__attribute__((visibility("default"))) void *realloc(void *old, size_t size)
{
    size_t old_size = old ? malloc_usable_size(old) : 0;
    void *p = __libc_realloc(old, size);
    /* A failed realloc leaves the old block; realloc(p, 0) frees it. */
    if (p || (old && size == 0)) {
        atomic_fetch_sub(&live_bytes, old_size);
        counted(p);
    }
    return p;
}

__attribute__((visibility("default"))) void free(void *p)
{
    uncount(p);
    __libc_free(p);
}

__attribute__((visibility("default"))) void *memalign(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}

__attribute__((visibility("default"))) void *aligned_alloc(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}

__attribute__((visibility("default"))) int posix_memalign(void **out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = counted(__libc_memalign(alignment, size));
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

__attribute__((visibility("default"))) void *valloc(size_t size)
{
    return counted(__libc_memalign((size_t)sysconf(_SC_PAGESIZE), size));
}
