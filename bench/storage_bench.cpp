// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The plug-in's cost against a bare GDBus client, in one process: a private
// bus, the tests' storage service (storage-service-double) and the plug-in
// loaded as the host loads it. The bare client ("raw") makes the same call through a proxy of its own
// and decodes every field of every element with g_variant_iter_loop.
//
// Plug-in and raw calls alternate within one loop, so that both sides see
// the same machine state and their ratio holds on a noisy machine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include "bench/raw_client.h"
#include "contract/bus_contract.h"
#include "contract/log_formats.h"
#include "support/glib_ptr.h"
#include "support/main_context.h"
#include "support/syslog_hook.h"
#include "tests/support/host.h"
#include "tests/support/interposers.h"

namespace query_storage::bench {
namespace {

using namespace bus_contract;
using namespace test;

// Strings of 16 to 32 bytes, as storage names and paths are.
constexpr int kTextLength = 24;

std::atomic<unsigned> appeared_lines{0};
std::atomic<unsigned> failed_call_lines{0};
std::atomic<unsigned> other_lines{0};

void count_line(int, const char *format, const char *)
{
    if (std::strcmp(format, QUERY_STORAGE_LOG_NAME_APPEARED) == 0)
        ++appeared_lines;
    else if (std::strcmp(format, QUERY_STORAGE_LOG_CALL_FAILED) == 0)
        ++failed_call_lines;
    else
        ++other_lines;
}

// Everything the benchmarks share, set up once in main(): the tests'
// setting, plus a proxy of the bare client's own.
struct BenchSetting : Setting {
    glib_ptr::Object<GDBusProxy> raw_proxy;
    int list_size = -1;

    bool start();
    void stop();
    bool serve(int n);
    bool prime_cache(int n);
};

BenchSetting *setting = nullptr;

bool BenchSetting::start()
{
    syslog_hook::set_sink(count_line);
    std::string why;
    if (!Setting::start(&why)) {
        std::fprintf(stderr, "bench: %s\n", why.c_str());
        return false;
    }
    if (!service.start())
        return false;
    if (alloc_fault::available())
        alloc_fault::watch_module_of(&api());
    init();
    // The line opens the appearance callback, which makes the proxy before
    // the iteration that ran it returns.
    if (!main_context::iterate_until([] { return appeared_lines.load() > 0; }, kWaitTimeoutMs)) {
        std::fprintf(stderr, "bench: the plug-in never saw the service\n");
        return false;
    }

    g_autoptr(GError) error = nullptr;
    raw_proxy.reset(raw_proxy_new(&error));
    if (!raw_proxy) {
        std::fprintf(stderr, "bench: raw proxy: %s\n", error->message);
        return false;
    }
    return true;
}

void BenchSetting::stop()
{
    raw_proxy.reset();
    Setting::stop();
}

bool BenchSetting::serve(int n)
{
    if (n == list_size)
        return true;
    if (!service.generate(n, kTextLength))
        return false;
    list_size = n;
    return true;
}

// Makes the plug-in's cache hold n, the length of the list now served.
bool BenchSetting::prime_cache(int n)
{
    if (!serve(n))
        return false;
    // A list of another length drops a stale count; the count then asks.
    int got = plugin->values(VOQ_STORAGE_MEDIA, kQueryTimeoutMs).result;
    if (got != n || api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs) != n)
        return false;
    int calls = service.calls();
    return api().get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs) == n &&
           service.calls() == calls;
}

double now_ns()
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

double mean(const std::vector<double> &values)
{
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0 : sum / double(values.size());
}

// One plug-in entry-6 call as the host makes it, freeing included; its
// latency in ns. *allocations gets the plug-in's own malloc/calloc calls.
double plugin_values(int expected, bool *ok, size_t *allocations)
{
    alloc_fault::reset_counts();
    double start = now_ns();
    storage_media_record *records = nullptr;
    int got = setting->api().get_values_sync(VOQ_STORAGE_MEDIA, &records, kQueryTimeoutMs);
    uint32_t check = 0;
    if (got >= 0) {
        for (int i = 0; i < got; ++i) {
            check += records[i].flag + (records[i].text ? uint8_t(records[i].text[0]) : 0u);
            std::free(records[i].text);
        }
        std::free(records);
    }
    double elapsed = now_ns() - start;
    *allocations += alloc_fault::plugin_allocations();
    benchmark::DoNotOptimize(check);
    if (got != expected)
        *ok = false;
    return elapsed;
}

// The raw call's latency in ns, freeing the reply included (it returns
// from raw_fetch before the clock stops).
double raw_values(int expected, bool *ok)
{
    uint32_t check = 0;
    double start = now_ns();
    int got = raw_fetch(setting->raw_proxy.get(), kQueryTimeoutMs, &check);
    double elapsed = now_ns() - start;
    benchmark::DoNotOptimize(check);
    if (got != expected)
        *ok = false;
    return elapsed;
}

// What the summary prints, kept from each benchmark's final run.
struct Paired {
    double plugin_median_ns = 0, raw_median_ns = 0;
    double plugin_mean_ns = 0, raw_mean_ns = 0;
    double ratio = 0; // median of the per-pair ratios plugin/raw
    double allocations_per_call = 0;
    double bus_calls_per_plugin_call = 0;
    size_t pairs = 0;
};
std::map<int, Paired> cached_results;
std::map<int, Paired> uncached_results;
double count_ns = 0, types_ns = 0;

// Records the paired samples as counters and for the summary.
Paired report(benchmark::State &state, const std::vector<double> &plugin,
              const std::vector<double> &raw, size_t allocations, double plugin_bus_calls)
{
    Paired p;
    std::vector<double> ratios(plugin.size());
    for (size_t i = 0; i < plugin.size(); ++i)
        ratios[i] = plugin[i] / raw[i];
    p.plugin_median_ns = median(plugin);
    p.raw_median_ns = median(raw);
    p.plugin_mean_ns = mean(plugin);
    p.raw_mean_ns = mean(raw);
    p.ratio = median(ratios);
    p.pairs = plugin.size();
    p.allocations_per_call = p.pairs ? double(allocations) / double(p.pairs) : 0;
    p.bus_calls_per_plugin_call = p.pairs ? plugin_bus_calls / double(p.pairs) : 0;

    state.counters["storages"] = double(state.range(0));
    state.counters["plugin_median_us"] = p.plugin_median_ns / 1e3;
    state.counters["raw_median_us"] = p.raw_median_ns / 1e3;
    state.counters["plugin_mean_us"] = p.plugin_mean_ns / 1e3;
    state.counters["raw_mean_us"] = p.raw_mean_ns / 1e3;
    state.counters["ratio"] = p.ratio;
    state.counters["ratio_of_medians"] =
        p.raw_median_ns > 0 ? p.plugin_median_ns / p.raw_median_ns : 0;
    state.counters["plugin_allocs_per_call"] = p.allocations_per_call;
    state.counters["plugin_bus_calls_per_call"] = p.bus_calls_per_plugin_call;
    return p;
}

// One pair: a plug-in call and a raw call, in the order given, so that
// neither side always runs second.
void time_pair(int n, bool plugin_first, std::vector<double> *plugin, std::vector<double> *raw,
               bool *ok, size_t *allocations)
{
    if (plugin_first) {
        plugin->push_back(plugin_values(n, ok, allocations));
        raw->push_back(raw_values(n, ok));
    } else {
        raw->push_back(raw_values(n, ok));
        plugin->push_back(plugin_values(n, ok, allocations));
    }
}

// Entry 6 with the count cached (one round trip), paired with the raw call.
void BM_ValuesCached(benchmark::State &state)
{
    const int n = int(state.range(0));
    if (!setting->prime_cache(n)) {
        state.SkipWithError("cannot serve the list or cache its count");
        return;
    }
    std::vector<double> plugin, raw;
    size_t allocations = 0;
    bool ok = true;
    bool plugin_first = false;
    int calls_before = setting->service.calls();
    for (auto _ : state) {
        plugin_first = !plugin_first;
        time_pair(n, plugin_first, &plugin, &raw, &ok, &allocations);
    }
    double plugin_calls = double(setting->service.calls() - calls_before) - double(raw.size());
    if (!ok) {
        state.SkipWithError("a call answered the wrong number of storages");
        return;
    }
    cached_results[n] = report(state, plugin, raw, allocations, plugin_calls);
}

// Entry 6 with the cache empty: it fetches the list, then the count. The
// cache is emptied the way it is in use, by a failed fetch: untimed, the
// service answers one call with an error, then the next three normally
// (two for the plug-in, one for the raw call).
void BM_ValuesUncached(benchmark::State &state)
{
    const int n = int(state.range(0));
    if (!setting->serve(n) || !setting->service.set_reply("error")) {
        state.SkipWithError("cannot set the service up");
        return;
    }
    std::vector<double> plugin, raw;
    size_t allocations = 0;
    bool ok = true;
    bool plugin_first = false;
    int calls_before = setting->service.calls();
    for (auto _ : state) {
        state.PauseTiming();
        storage_media_record *records = nullptr;
        if (setting->api().get_values_sync(VOQ_STORAGE_MEDIA, &records, kQueryTimeoutMs) !=
                -1 ||
            setting->service.command("reply error-after 3") != "ok")
            ok = false;
        state.ResumeTiming();

        plugin_first = !plugin_first;
        time_pair(n, plugin_first, &plugin, &raw, &ok, &allocations);
    }
    // Per iteration: the failing call, the raw call, and the plug-in's.
    double plugin_calls =
        double(setting->service.calls() - calls_before) - 2.0 * double(raw.size());
    if (!setting->service.set_reply("normal"))
        ok = false;
    if (!ok) {
        state.SkipWithError("a call did not answer as arranged");
        return;
    }
    uncached_results[n] = report(state, plugin, raw, allocations, plugin_calls);
}

// Entries 4 and 3 answered from the cache: no bus traffic at all.
template <bool kTypes>
void BM_Cached(benchmark::State &state)
{
    constexpr int n = 10;
    if (!setting->prime_cache(n)) {
        state.SkipWithError("cannot cache the count");
        return;
    }
    const query_plugin_api &api = setting->api();
    int calls_before = setting->service.calls();
    double start = now_ns();
    for (auto _ : state) {
        if constexpr (kTypes)
            benchmark::DoNotOptimize(api.get_types_sync(kQueryTimeoutMs));
        else
            benchmark::DoNotOptimize(api.get_nr_of_sync(VOQ_STORAGE_MEDIA, kQueryTimeoutMs));
    }
    double per_call = (now_ns() - start) / double(state.iterations());
    int bus_calls = setting->service.calls() - calls_before;
    if (bus_calls != 0) {
        state.SkipWithError("a cached query went to the bus");
        return;
    }
    state.counters["bus_calls"] = bus_calls;
    (kTypes ? types_ns : count_ns) = per_call;
}

void register_benchmarks()
{
    for (int n : {1, 10, 100, 1000, 10000}) {
        benchmark::RegisterBenchmark("values/cached", BM_ValuesCached)
            ->Arg(n)
            ->MinTime(2.0)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    for (int n : {0, 1, 10, 100, 1000, 10000}) {
        benchmark::RegisterBenchmark("values/uncached", BM_ValuesUncached)
            ->Arg(n)
            ->MinTime(1.0)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("count/cached", BM_Cached<false>)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("types/cached", BM_Cached<true>)->Unit(benchmark::kNanosecond);
}

void print_table(const char *title, const std::map<int, Paired> &results)
{
    if (results.empty())
        return;
    std::printf("\n%s\n", title);
    std::printf("%9s %12s %12s %13s %12s %10s %7s\n", "storages", "plugin(us)", "raw(us)",
                "ratio", "allocs/call", "bus/call", "pairs");
    for (const auto &[n, p] : results)
        std::printf("%9d %12.1f %12.1f %13.3f %12.2f %10.2f %7zu\n", n,
                    p.plugin_median_ns / 1e3, p.raw_median_ns / 1e3, p.ratio,
                    p.allocations_per_call, p.bus_calls_per_plugin_call, p.pairs);
}

void print_summary()
{
    std::printf("\nSummary: medians; ratio = median of paired plugin/raw latencies\n");
    print_table("entry 6, count cached (one round trip) vs raw call + full decode",
                cached_results);
    print_table("entry 6, cache empty (two round trips) vs one raw call + full decode",
                uncached_results);
    if (count_ns > 0)
        std::printf("\nentry 4 cached: %.2f ns/call\n", count_ns);
    if (types_ns > 0)
        std::printf("entry 3 cached: %.2f ns/call\n", types_ns);
    if (!alloc_fault::available())
        std::printf("(allocation counts unavailable in this build)\n");
    std::fflush(stdout);
}

} // namespace
} // namespace query_storage::bench

int main(int argc, char **argv)
{
    using namespace query_storage::bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    BenchSetting s;
    setting = &s;
    bool ready = s.start();
    int status = 1;
    if (ready) {
        register_benchmarks();
        benchmark::RunSpecifiedBenchmarks();
        print_summary();
        status = other_lines.load() == 0 ? 0 : 1;
        if (status)
            std::fprintf(stderr, "bench: the plug-in logged %u unexpected lines\n",
                         other_lines.load());
    }
    s.stop();
    setting = nullptr;
    benchmark::Shutdown();
    return status;
}
