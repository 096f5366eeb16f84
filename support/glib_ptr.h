// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Owning pointers for GLib objects held as class members, where g_autoptr
// (locals only) does not reach. Each frees with GLib's own function.
#ifndef QUERY_STORAGE_GLIB_PTR_H
#define QUERY_STORAGE_GLIB_PTR_H

#include <memory>

#include <gio/gio.h>

namespace query_storage::glib_ptr {

// A deleter that calls free_function, e.g. Free<g_variant_unref>.
template <auto free_function>
struct Free {
    template <typename T>
    void operator()(T *pointer) const
    {
        free_function(pointer);
    }
};

template <typename T>
using Object = std::unique_ptr<T, Free<g_object_unref>>;
using Variant = std::unique_ptr<GVariant, Free<g_variant_unref>>;
using NodeInfo = std::unique_ptr<GDBusNodeInfo, Free<g_dbus_node_info_unref>>;
using MainLoop = std::unique_ptr<GMainLoop, Free<g_main_loop_unref>>;
using MainContext = std::unique_ptr<GMainContext, Free<g_main_context_unref>>;

// Detaches the source from its context as well as dropping our reference,
// so its callback can no longer run once the owner is gone.
inline void destroy_source(GSource *source)
{
    g_source_destroy(source);
    g_source_unref(source);
}
using Source = std::unique_ptr<GSource, Free<destroy_source>>;

// A source attached to the default context by id (g_unix_signal_add and
// friends), removed with its owner.
class SourceId {
public:
    explicit SourceId(guint id = 0) : id_(id) {}
    ~SourceId() { g_clear_handle_id(&id_, g_source_remove); }
    SourceId(const SourceId &) = delete;
    SourceId &operator=(const SourceId &) = delete;

private:
    guint id_;
};

} // namespace query_storage::glib_ptr

#endif
