// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The plug-in's system log lines: the formats it passes to syslog() and the
// name that fills the first conversion of all but one of them. The plug-in
// logs with them; storage-query and the soak tell lines apart by them (the
// format pointer's text, as the syslog hook hands it on).
//
// Macros rather than constants: only a string literal lets the compiler
// check each call's arguments against its format.
#ifndef QUERY_STORAGE_LOG_FORMATS_H
#define QUERY_STORAGE_LOG_FORMATS_H

// The first argument of every line but the proxy set-up failure.
#define QUERY_STORAGE_LOG_PLUGIN_NAME "libquery-storage"

// LOG_DEBUG: the service's name got an owner (plug-in name, bus name).
#define QUERY_STORAGE_LOG_NAME_APPEARED "%s: Name %s appeared"
// LOG_INFO: the name had no owner when the watch started (plug-in, bus name).
#define QUERY_STORAGE_LOG_NO_NAME "%s: No name: %s"
// LOG_WARNING: the name lost its owner after it had appeared (plug-in, bus name).
#define QUERY_STORAGE_LOG_LOST_NAME "%s: Lost name: %s"
// LOG_ERR: the proxy could not be made (the error's message; no plug-in name).
#define QUERY_STORAGE_LOG_PROXY_FAILED "error when setting up dbus proxy: %s"
// LOG_ERR: a query found no proxy after the name had appeared (plug-in).
#define QUERY_STORAGE_LOG_PROXY_DOWN "%s: DBUS proxy down"
// LOG_ERR: the method call failed (plug-in, the error's message).
#define QUERY_STORAGE_LOG_CALL_FAILED "%s: DBus call failed: %s"
// LOG_ERR: no memory for the record array (plug-in, the entry's name).
#define QUERY_STORAGE_LOG_OUT_OF_MEMORY "%s, %s: Out of memory"

#endif
