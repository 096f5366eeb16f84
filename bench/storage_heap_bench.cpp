// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The plug-in's memory against the bare GDBus client's, in the benchmarks'
// setting (a private bus, the tests' storage service, the plug-in loaded as
// the host loads it):
//
// - Under the counting preload (heap_count.c, with G_SLICE=always-malloc):
//   the heap the process holds after entry 1, and the peak heap of one
//   entry-6 call, count cached and not, and of one raw call, at each size.
// - Always: what the C library's allocator holds after one large entry-6
//   call, and after malloc_trim(0). Run without the preload and without
//   G_SLICE for GLib's default allocator.
//
//   storage-heap-bench [--sizes N,N,...] [--repetitions R]
//
// One line per figure, "key value ...", for scripts/bench to print.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <malloc.h>

#include <gio/gio.h>

#include "bench/raw_client.h"
#include "contract/log_formats.h"
#include "support/glib_ptr.h"
#include "support/main_context.h"
#include "support/syslog_hook.h"
#include "tests/support/host.h"

namespace query_storage::bench {
namespace {

using namespace test;

// As storage-bench serves them.
constexpr int kTextLength = 24;

std::atomic<unsigned> appeared_lines{0};
std::atomic<unsigned> unexpected_lines{0};

void count_line(int, const char *format, const char *)
{
    if (std::strcmp(format, QUERY_STORAGE_LOG_NAME_APPEARED) == 0)
        ++appeared_lines;
    else if (std::strcmp(format, QUERY_STORAGE_LOG_CALL_FAILED) != 0)
        ++unexpected_lines;
}

// The preload's counters, when it is there.
struct HeapCounter {
    size_t (*live)() = nullptr;
    size_t (*peak)() = nullptr;
    void (*reset_peak)() = nullptr;

    bool find()
    {
        live = reinterpret_cast<size_t (*)()>(dlsym(RTLD_DEFAULT, "storage_heap_live"));
        peak = reinterpret_cast<size_t (*)()>(dlsym(RTLD_DEFAULT, "storage_heap_peak"));
        reset_peak = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "storage_heap_reset_peak"));
        return live && peak && reset_peak;
    }

    // The counts are only worth reading if allocations reach the preload,
    // not an allocator linked into the program.
    bool sees_allocations() const
    {
        size_t before = live();
        void *p = g_malloc(1 << 20);
        size_t during = live();
        g_free(p);
        return p && during >= before + (1 << 20) && live() == before;
    }
};

HeapCounter heap;

// The resident set, in bytes, from /proc/self/status; under qemu-user the
// emulator's own.
long rss_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6) * 1024;
    }
    return -1;
}

// Resident bytes of the mappings of the plug-in's file.
long plugin_rss_bytes()
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool in_plugin = false;
    long total = 0;
    bool found = false;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
            in_plugin = line.find("libquery-storage.so") != std::string::npos;
            found = found || in_plugin;
        } else if (in_plugin && line.rfind("Rss:", 0) == 0) {
            total += std::atol(line.c_str() + 4) * 1024;
        }
    }
    return found ? total : -1;
}

// What the allocator holds from the system (all arenas and mmapped
// blocks), and how much of it the program has not freed.
struct Held {
    size_t held;
    size_t in_use;
};

Held allocator_held()
{
    struct mallinfo2 m = mallinfo2();
    return {m.arena + m.hblkhd, m.uordblks + m.hblkhd};
}

struct HeapSetting : Setting {
    glib_ptr::Object<GDBusProxy> raw_proxy;

    bool start()
    {
        syslog_hook::set_sink(count_line);
        std::string why;
        if (!Setting::start(&why)) {
            std::fprintf(stderr, "heap-bench: %s\n", why.c_str());
            return false;
        }
        if (!service.start())
            return false;
        return true;
    }

    // Entry 1, then the proxy: the appearance line opens the callback that
    // makes it, before the iteration that ran it returns.
    bool init_and_wait()
    {
        init();
        if (!main_context::iterate_until([] { return appeared_lines.load() > 0; },
                                         kWaitTimeoutMs)) {
            std::fprintf(stderr, "heap-bench: the plug-in never saw the service\n");
            return false;
        }
        g_autoptr(GError) error = nullptr;
        raw_proxy.reset(raw_proxy_new(&error));
        if (!raw_proxy) {
            std::fprintf(stderr, "heap-bench: raw proxy: %s\n", error->message);
            return false;
        }
        return true;
    }

    // Entry 6 as the host makes it, records freed; its answer.
    int values()
    {
        storage_media_record *records = nullptr;
        int got = api().get_values_sync(VOQ_STORAGE_MEDIA, &records, kQueryTimeoutMs);
        for (int i = 0; i < got; ++i)
            std::free(records[i].text);
        if (got >= 0)
            std::free(records);
        return got;
    }

    int raw()
    {
        uint32_t check = 0;
        return raw_fetch(raw_proxy.get(), kQueryTimeoutMs, &check);
    }

    // The cache emptied as it is in use, by a failed fetch.
    bool empty_cache()
    {
        return service.set_reply("error") && values() == -1 && service.set_reply("normal");
    }

    bool fill_cache(int n)
    {
        return values() == n && api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs) == n;
    }
};

enum class Side { Raw, Cached, Uncached };
const char *const kSideName[] = {"raw", "cached", "uncached"};

// The peak heap of one call on `side` above what was live before it.
bool peak_of(HeapSetting &s, Side side, int n, size_t *peak)
{
    if (side == Side::Cached && !s.fill_cache(n))
        return false;
    if (side == Side::Uncached && !s.empty_cache())
        return false;
    size_t before = heap.live();
    heap.reset_peak();
    int got = side == Side::Raw ? s.raw() : s.values();
    *peak = heap.peak() - before;
    return got == n;
}

std::vector<int> parse_sizes(const char *text)
{
    std::vector<int> sizes;
    for (const char *p = text; *p;) {
        char *end = nullptr;
        long n = std::strtol(p, &end, 10);
        if (end == p || n < 1 || n > 10000000)
            return {};
        sizes.push_back(int(n));
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',')
            return {};
    }
    return sizes;
}

size_t median(std::vector<size_t> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int run(int argc, char **argv)
{
    std::vector<int> sizes = {1000, 10000, 100000};
    int repetitions = 3;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--sizes" && i + 1 < argc) {
            sizes = parse_sizes(argv[++i]);
        } else if (arg == "--repetitions" && i + 1 < argc) {
            repetitions = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: storage-heap-bench [--sizes N,N,...] [--repetitions R]\n");
            return 2;
        }
    }
    if (sizes.empty() || repetitions < 1) {
        std::fprintf(stderr, "heap-bench: sizes from 1, repetitions from 1\n");
        return 2;
    }

    const bool counting = heap.find();
    if (counting && !heap.sees_allocations()) {
        std::fprintf(stderr, "heap-bench: the counting preload does not see this program's "
                             "allocations (an allocator linked in shadows it)\n");
        return 1;
    }
    const char *slice = std::getenv("G_SLICE");
    std::printf("allocator %s, G_SLICE=%s\n", counting ? "counted by the preload" : "the C library's",
                slice ? slice : "(unset)");

    HeapSetting s;
    if (!s.start())
        return 1;
    const size_t live_loaded = counting ? heap.live() : 0;
    const long rss_loaded = rss_bytes();
    const Held held_loaded = allocator_held();
    if (!s.init_and_wait())
        return 1;
    std::printf("footprint plugin_mapping_rss %ld\n", plugin_rss_bytes());
    std::printf("footprint entry1_rss_growth %ld\n", rss_bytes() - rss_loaded);
    std::printf("footprint entry1_allocator_in_use_growth %zd\n",
                ssize_t(allocator_held().in_use - held_loaded.in_use));
    if (counting)
        std::printf("footprint entry1_heap_growth %zd\n", ssize_t(heap.live() - live_loaded));

    int status = 0;
    for (int n : sizes) {
        if (!s.service.generate(n, kTextLength)) {
            std::fprintf(stderr, "heap-bench: cannot serve %d storages\n", n);
            return 1;
        }
        // The first call at a size grows what GIO keeps for reading a
        // message; measured once, then out of the peaks.
        const size_t live_before = counting ? heap.live() : 0;
        const Held held_before = allocator_held();
        const long rss_before = rss_bytes();
        if (!s.empty_cache() || s.values() != n) {
            std::fprintf(stderr, "heap-bench: entry 6 did not answer %d\n", n);
            return 1;
        }
        const Held held_after = allocator_held();
        std::printf("retained %d after_first_call held %zu in_use %zu rss_growth %ld\n", n,
                    held_after.held - held_before.held, held_after.in_use - held_before.in_use,
                    rss_bytes() - rss_before);
        if (counting)
            std::printf("retained %d after_first_call heap %zd\n", n,
                        ssize_t(heap.live() - live_before));
        malloc_trim(0);
        const Held held_trimmed = allocator_held();
        std::printf("retained %d after_malloc_trim held %zd in_use %zd rss_growth %ld\n", n,
                    ssize_t(held_trimmed.held - held_before.held),
                    ssize_t(held_trimmed.in_use - held_before.in_use), rss_bytes() - rss_before);
        if (!counting)
            continue;

        std::vector<size_t> peaks[3];
        for (int r = 0; r < repetitions; ++r) {
            for (Side side : {Side::Raw, Side::Cached, Side::Uncached}) {
                size_t peak = 0;
                if (!peak_of(s, side, n, &peak)) {
                    std::fprintf(stderr, "heap-bench: %s at %d did not answer as arranged\n",
                                 kSideName[int(side)], n);
                    return 1;
                }
                peaks[int(side)].push_back(peak);
            }
        }
        const double raw = double(median(peaks[0]));
        for (Side side : {Side::Raw, Side::Cached, Side::Uncached}) {
            const size_t m = median(peaks[int(side)]);
            std::printf("peak %d %s bytes %zu per_storage %.1f ratio %.3f (of %d: %zu to %zu)\n", n,
                        kSideName[int(side)], m, double(m) / n, double(m) / raw, repetitions,
                        *std::min_element(peaks[int(side)].begin(), peaks[int(side)].end()),
                        *std::max_element(peaks[int(side)].begin(), peaks[int(side)].end()));
        }
    }
    if (unexpected_lines.load() != 0) {
        std::fprintf(stderr, "heap-bench: the plug-in logged %u unexpected lines\n",
                     unexpected_lines.load());
        status = 1;
    }
    std::fflush(stdout);
    return status;
}

} // namespace
} // namespace query_storage::bench

int main(int argc, char **argv)
{
    return query_storage::bench::run(argc, argv);
}
