// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Interposes malloc and calloc in the test executable to fail or count the
// allocations that the plug-in itself makes (its own code, not GLib's).
//
// Not available in sanitizer builds: the sanitizers own the allocator.
#ifndef QUERY_STORAGE_TEST_ALLOC_FAULT_H
#define QUERY_STORAGE_TEST_ALLOC_FAULT_H

#include <cstddef>

namespace query_storage::test {
namespace alloc_fault {

// False in builds where the allocator cannot be interposed.
bool available();

// From now on, calls whose return address lies in the loaded object that
// contains `address` count as the plug-in's.
bool watch_module_of(const void *address);

// Whether `address` (a return address) lies in the watched object: other
// interposers use it to tell the plug-in's calls from the rest.
bool in_watched_module(const void *address);

// Makes the n-th (1-based) malloc or calloc made by the plug-in from now on
// fail; 0 disarms.
void fail_nth_malloc(unsigned n);
void fail_nth_calloc(unsigned n);

// malloc and calloc calls made by the plug-in since the last reset.
size_t plugin_allocations();
void reset_counts();

} // namespace alloc_fault
} // namespace query_storage::test

#endif
