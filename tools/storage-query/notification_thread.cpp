// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tools/storage-query/notification_thread.h"

#include "support/main_context.h"

namespace query_storage::query {

NotificationThread::NotificationThread() : context_(g_main_context_new()) {}

NotificationThread::~NotificationThread()
{
    stop();
}

void NotificationThread::start(const query_plugin_api &api)
{
    waiter_.reset(g_main_context_ref_thread_default());
    // Pushing acquires the context: done before the thread owns it.
    g_main_context_push_thread_default(context_.get());
    api.init();
    g_main_context_pop_thread_default(context_.get());
    thread_ = g_thread_new("notifications", run, this);
}

gpointer NotificationThread::run(gpointer data)
{
    auto *self = static_cast<NotificationThread *>(data);
    while (!self->stopping_.load()) {
        g_main_context_iteration(self->context_.get(), TRUE);
        // Notifications run only in this thread: between two dispatches,
        // every one that has begun has returned.
        self->returned_.store(plugin_log::notifications());
        g_main_context_wakeup(self->waiter_.get());
    }
    return nullptr;
}

void NotificationThread::stop()
{
    if (!thread_)
        return;
    stopping_.store(true);
    g_main_context_wakeup(context_.get());
    g_thread_join(thread_);
    thread_ = nullptr;
}

void NotificationThread::finish(const query_plugin_api &api)
{
    api.exit();
    stop();
    main_context::iterate_pending(context_.get());
}

} // namespace query_storage::query
