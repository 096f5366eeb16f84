// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/interposers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <dlfcn.h>
#include <link.h>

#include "support/syslog_hook.h"

namespace query_storage::test {
namespace alloc_fault {

namespace {

std::atomic<uintptr_t> module_begin{0};
std::atomic<uintptr_t> module_end{0};
std::atomic<unsigned> malloc_countdown{0};
std::atomic<unsigned> calloc_countdown{0};
std::atomic<size_t> allocations{0};

[[maybe_unused]] bool from_plugin(const void *caller)
{
    auto address = reinterpret_cast<uintptr_t>(caller);
    return address >= module_begin.load(std::memory_order_relaxed) &&
           address < module_end.load(std::memory_order_relaxed);
}

// True when this allocation is the one armed to fail.
[[maybe_unused]] bool take_fault(std::atomic<unsigned> &countdown)
{
    unsigned left = countdown.load();
    while (left > 0) {
        if (countdown.compare_exchange_weak(left, left - 1))
            return left == 1;
    }
    return false;
}

} // namespace

#ifdef QUERY_STORAGE_SANITIZED
bool available()
{
    return false;
}
#else
bool available()
{
    return true;
}
#endif

bool watch_module_of(const void *address)
{
    Dl_info info;
    if (!dladdr(address, &info))
        return false;

    struct Range {
        uintptr_t base;
        uintptr_t begin;
        uintptr_t end;
    } range{reinterpret_cast<uintptr_t>(info.dli_fbase), 0, 0};

    // Finds the object whose loadable segments span the base dladdr gave.
    dl_iterate_phdr(
        [](struct dl_phdr_info *object, size_t, void *data) {
            auto *r = static_cast<Range *>(data);
            uintptr_t begin = UINTPTR_MAX, end = 0;
            for (int i = 0; i < object->dlpi_phnum; ++i) {
                const ElfW(Phdr) &segment = object->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD)
                    continue;
                uintptr_t b = object->dlpi_addr + segment.p_vaddr;
                begin = b < begin ? b : begin;
                end = b + segment.p_memsz > end ? b + segment.p_memsz : end;
            }
            if (r->base < begin || r->base >= end)
                return 0;
            r->begin = begin;
            r->end = end;
            return 1;
        },
        &range);

    if (range.end == 0)
        return false;
    module_begin.store(range.begin);
    module_end.store(range.end);
    return true;
}

bool in_watched_module(const void *address)
{
    return from_plugin(address);
}

void fail_nth_malloc(unsigned n)
{
    malloc_countdown.store(n);
}

void fail_nth_calloc(unsigned n)
{
    calloc_countdown.store(n);
}

size_t plugin_allocations()
{
    return allocations.load();
}

void reset_counts()
{
    allocations.store(0);
}

} // namespace alloc_fault
} // namespace query_storage::test

#ifndef QUERY_STORAGE_SANITIZED

extern "C" {

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);

__attribute__((visibility("default"))) void *malloc(size_t size)
{
    using namespace query_storage::test::alloc_fault;
    if (from_plugin(__builtin_return_address(0))) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        if (take_fault(malloc_countdown))
            return nullptr;
    }
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void *calloc(size_t count, size_t size)
{
    using namespace query_storage::test::alloc_fault;
    if (from_plugin(__builtin_return_address(0))) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        if (take_fault(calloc_countdown))
            return nullptr;
    }
    return __libc_calloc(count, size);
}

} // extern "C"

#endif

namespace query_storage::test {

namespace {

std::mutex capture_mutex;
std::vector<LogLine> captured;
std::function<void(const std::string &)> hook;

void record(int priority, const char *format, const char *text)
{
    if (hook)
        hook(format);
    std::lock_guard<std::mutex> lock(capture_mutex);
    captured.push_back({priority, format, text});
}

} // namespace

std::ostream &operator<<(std::ostream &out, const LogLine &line)
{
    return out << "{" << line.priority << ", \"" << line.format << "\", \"" << line.text << "\"}";
}

namespace syslog_capture {

void start()
{
    clear();
    syslog_hook::set_sink(record);
}

std::vector<LogLine> lines()
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    return captured;
}

void clear()
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    captured.clear();
}

size_t count(const std::string &format)
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    return size_t(std::count_if(captured.begin(), captured.end(),
                                [&](const LogLine &line) { return line.format == format; }));
}

void before_recording(std::function<void(const std::string &format)> new_hook)
{
    hook = std::move(new_hook);
}

} // namespace syslog_capture

} // namespace query_storage::test
