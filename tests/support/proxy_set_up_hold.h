// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Holds the plug-in's next proxy set-up on entry, until the test lets it
// go: interposed on GIO's g_dbus_proxy_new_for_bus_sync() (the executable's
// definition precedes GIO's in the dlopen()ed plug-in's lookup). A set-up
// that outlasts its round needs this now that the set-up asks the service
// for nothing it could answer late.
//
// Apart from interposers.h, and in test-fixture, because the benchmarks'
// bare client calls g_dbus_proxy_new_for_bus_sync() too: from test-support
// this definition, and the allocator's interposers with it, would be linked
// into the benchmarks in place of GIO's.
#ifndef QUERY_STORAGE_TEST_PROXY_SET_UP_HOLD_H
#define QUERY_STORAGE_TEST_PROXY_SET_UP_HOLD_H

namespace query_storage::test::set_up_hold {

// The next set-up of the plug-in's waits on entry until release(). Held
// so, it ends at once when its cancellable is cancelled, unless
// `ignore_cancellable`: then it runs to its end once released, as a set-up
// that does not look at its cancellable would.
void arm(bool ignore_cancellable);
// Waits (bounded) until the armed set-up has entered; false if it did not.
bool wait_until_entered();
void release();
// Waits (bounded) until the held set-up has returned; false if it did not.
bool wait_until_returned();
// Set-ups the plug-in has started in this process.
int set_ups();

} // namespace query_storage::test::set_up_hold


#endif
