// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// A GLib mutex held for the rest of a scope: the plug-in's one lock
// primitive. GMutex needs no constructor, no destructor and nothing from the
// C++ runtime, so the library's only run-time needs stay libc and GLib.
#ifndef QUERY_STORAGE_SCOPED_LOCK_H
#define QUERY_STORAGE_SCOPED_LOCK_H

#include <glib.h>

// GLib's mutex is built on futexes in an uninstrumented library, so
// ThreadSanitizer cannot see it order anything; in such builds the lock
// tells it what it does.
#if defined(__SANITIZE_THREAD__)
#define QUERY_STORAGE_TSAN_LOCK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUERY_STORAGE_TSAN_LOCK 1
#endif
#endif

#ifdef QUERY_STORAGE_TSAN_LOCK
#include <sanitizer/tsan_interface.h>
#endif

namespace query_storage {

class ScopedLock
{
public:
    explicit ScopedLock(GMutex *mutex) : mutex_(mutex)
    {
#ifdef QUERY_STORAGE_TSAN_LOCK
        __tsan_mutex_pre_lock(mutex_, 0);
#endif
        g_mutex_lock(mutex_);
#ifdef QUERY_STORAGE_TSAN_LOCK
        __tsan_mutex_post_lock(mutex_, 0, 0);
#endif
    }

    ~ScopedLock()
    {
#ifdef QUERY_STORAGE_TSAN_LOCK
        __tsan_mutex_pre_unlock(mutex_, 0);
#endif
        g_mutex_unlock(mutex_);
#ifdef QUERY_STORAGE_TSAN_LOCK
        __tsan_mutex_post_unlock(mutex_, 0);
#endif
    }

    // Waits on `cond` (released meanwhile, held again on return) until it
    // is signalled or the monotonic time reaches `deadline`; false then.
    bool wait_until(GCond *cond, gint64 deadline)
    {
#ifdef QUERY_STORAGE_TSAN_LOCK
        __tsan_mutex_pre_unlock(mutex_, 0);
        __tsan_mutex_post_unlock(mutex_, 0);
#endif
        bool signalled = g_cond_wait_until(cond, mutex_, deadline);
#ifdef QUERY_STORAGE_TSAN_LOCK
        __tsan_mutex_pre_lock(mutex_, 0);
        __tsan_mutex_post_lock(mutex_, 0, 0);
#endif
        return signalled;
    }

    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    GMutex *mutex_;
};

} // namespace query_storage

#endif
