// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Bounded iteration of the main context where a host runs the plug-in's
// notifications: the thread-default one, or one given (a host need not
// have the watch's context pushed while it iterates it).
#ifndef QUERY_STORAGE_MAIN_CONTEXT_H
#define QUERY_STORAGE_MAIN_CONTEXT_H

#include <functional>

#include <glib.h>

namespace query_storage::main_context {

// Iterates until done() holds or timeout_ms have passed; returns done().
// A timer source bounds the wait, so no sleep or polling is involved.
bool iterate_until(const std::function<bool()> &done, int timeout_ms);

// Dispatches whatever is ready now, without blocking.
void iterate_pending();

// The same for `context`, iterated from this thread.
bool iterate_until(GMainContext *context, const std::function<bool()> &done, int timeout_ms);
void iterate_pending(GMainContext *context);

} // namespace query_storage::main_context

#endif
