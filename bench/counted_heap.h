// The heap as the memory benchmarks count it: every allocation of the program goes through a counter of
// the bytes held, whose peak a measurement reads. It replaces the global allocation functions, so one
// translation unit of a benchmark program includes it, and only one.
#pragma once
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

namespace vn::bench {

inline std::atomic<std::size_t> g_live{0}, g_peak{0};

inline void* counted(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    std::size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

inline void uncounted(void* p) {
    if (!p) return;
    g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

struct Sample {
    double ms = 0;
    double peak_mb = 0;
};

// The time `run` takes and the peak of heap bytes it holds beyond what was there when it began.
inline Sample measure(const std::function<void()>& run) {
    std::size_t base = g_live.load();
    g_peak.store(base);
    auto start = std::chrono::steady_clock::now();
    run();
    auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double, std::milli>(end - start).count(), double(g_peak.load() - base) / (1 << 20)};
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Rounds of A B B A; the medians of either side go to the counters.
inline void abba(benchmark::State& state, int rounds, const std::function<void()>& baseline,
                 const std::function<void()>& current) {
    std::vector<double> base_ms, base_mb, new_ms, new_mb;
    auto take = [](const std::function<void()>& f, std::vector<double>& ms, std::vector<double>& mb) {
        Sample s = measure(f);
        ms.push_back(s.ms);
        mb.push_back(s.peak_mb);
    };
    for (auto _ : state)
        for (int r = 0; r < rounds; ++r) {
            take(baseline, base_ms, base_mb);
            take(current, new_ms, new_mb);
            take(current, new_ms, new_mb);
            take(baseline, base_ms, base_mb);
        }
    state.counters["baseline_ms"] = median(base_ms);
    state.counters["new_ms"] = median(new_ms);
    state.counters["baseline_peak_MB"] = median(base_mb);
    state.counters["new_peak_MB"] = median(new_mb);
}

}  // namespace vn::bench

void* operator new(std::size_t n) { return vn::bench::counted(n); }
void* operator new[](std::size_t n) { return vn::bench::counted(n); }
void operator delete(void* p) noexcept { vn::bench::uncounted(p); }
void operator delete[](void* p) noexcept { vn::bench::uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { vn::bench::uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { vn::bench::uncounted(p); }
