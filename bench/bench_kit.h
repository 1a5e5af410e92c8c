// What the comparing benchmarks share: two sides run in turn within one benchmark, in the order
// A B B A A B …, so that a drifting machine weighs on both alike (each side's median is reported), and
// fixed incompressible content.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace vn::bench {

// The medians in microseconds of `ours` and `theirs`; every call must return true (else the run aborts).
inline std::pair<double, double> alternate_medians(benchmark::State& state, const std::function<bool()>& ours,
                                                   const std::function<bool()>& theirs) {
    const auto need = [](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "bench: %s\n", what);
            std::abort();
        }
    };
    need(ours() && theirs(), "first round failed");
    using clock = std::chrono::steady_clock;
    std::vector<double> a, b;
    const auto time = [](const std::function<bool()>& f, std::vector<double>& into) {
        const auto t0 = clock::now();
        const bool ok = f();
        into.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
        return ok;
    };
    std::size_t round = 0;
    for (auto _ : state) {
        const bool ours_first = round++ % 2 == 0;
        const bool ok = ours_first ? time(ours, a) && time(theirs, b) : time(theirs, b) && time(ours, a);
        need(ok, "a round failed");
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    return {median(a), median(b)};
}

// `size` bytes of a fixed xorshift sequence: incompressible content that is the same on every run.
inline std::vector<std::uint8_t> bench_content(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = 2463534242u;
    for (auto& v : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x);
    }
    return out;
}

}  // namespace vn::bench
