// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/host.h"

#include <chrono>
#include <sstream>

#include "support/main_context.h"
#include "tests/support/paths.h"

namespace query_storage::test {

bool Setting::start(std::string *why)
{
    if (!bus.start()) {
        *why = "the private bus did not start";
        return false;
    }
    // The plug-in shares GIO's cached system-bus connection. Holding it with
    // exit-on-close off means that stopping the private bus at the end
    // cannot raise SIGTERM in this process.
    g_autoptr(GError) error = nullptr;
    system_bus_.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
    if (!system_bus_) {
        *why = std::string("system bus: ") + error->message;
        return false;
    }
    g_dbus_connection_set_exit_on_close(system_bus_.get(), FALSE);

    plugin = plugin_loader::Plugin::load(plugin_path(), why);
    return plugin != nullptr;
}

int Setting::init()
{
    initialised = true;
    return api().init();
}

int Setting::init_in(GMainContext *context)
{
    g_main_context_push_thread_default(context);
    const int result = init();
    g_main_context_pop_thread_default(context);
    return result;
}

void Setting::exit()
{
    api().exit();
    initialised = false;
}

void Setting::stop()
{
    if (initialised && plugin)
        api().exit();
    initialised = false;
    main_context::iterate_pending();
    if (service.running())
        service.exit();
    bus.stop();
    system_bus_.reset();
}

namespace {

constexpr size_t kShown = 64;

std::string shown(const std::string &text)
{
    return "\"" + text.substr(0, kShown) + (text.size() > kShown ? "...\"" : "\"") + " (" +
           std::to_string(text.size()) + " bytes)";
}

} // namespace

std::string records_mismatch(const std::vector<Record> &records,
                             const std::vector<Storage> &list)
{
    std::ostringstream why;
    if (records.size() != list.size()) {
        why << records.size() << " records for " << list.size() << " storages";
        return why.str();
    }
    for (size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        const Storage &s = list[i];
        const uint8_t flag = s.flags[0] ? 1 : 0;
        if (r.index != i + 1 || r.text != s.strings[0] || r.flag != flag) {
            why << "record " << i << ": index " << r.index << ", flag " << int(r.flag)
                << ", text " << (r.text ? shown(*r.text) : std::string("null"))
                << "; expected index " << i + 1 << ", flag " << int(flag) << ", text "
                << shown(s.strings[0]);
            return why.str();
        }
    }
    return std::string();
}

LoopThread::LoopThread(GMainContext *context, bool push) : context_(context)
{
    thread_ = std::thread([this, push] {
        if (push)
            g_main_context_push_thread_default(context_);
        while (!stop_.load())
            g_main_context_iteration(context_, TRUE);
        main_context::iterate_pending(context_);
        if (push)
            g_main_context_pop_thread_default(context_);
    });
}

bool LoopThread::run(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = std::move(fn);
        done_ = false;
    }
    // Only `this` passes through GLib, whose own locking the thread
    // sanitizer cannot see; the call itself is handed over under mutex_.
    g_main_context_invoke(context_, &LoopThread::dispatch, this);
    std::unique_lock<std::mutex> lock(mutex_);
    return done_cv_.wait_for(lock, std::chrono::milliseconds(kWaitTimeoutMs),
                             [this] { return done_; });
}

void LoopThread::stop()
{
    if (!thread_.joinable())
        return;
    stop_.store(true);
    g_main_context_wakeup(context_);
    thread_.join();
}

gboolean LoopThread::dispatch(gpointer data)
{
    auto *self = static_cast<LoopThread *>(data);
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        fn = std::move(self->pending_);
    }
    if (fn)
        fn();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->done_ = true;
    self->done_cv_.notify_all();
    return G_SOURCE_REMOVE;
}

} // namespace query_storage::test
