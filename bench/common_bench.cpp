/*
 * Times SHA-256 over 1 KiB, with the input built outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include "common/sha256.h"

static void BM_Sha256_1KiB(benchmark::State& s) {
    std::string d(1024, 'x');
    for (auto _ : s) benchmark::DoNotOptimize(vn::sha256(d));
}
BENCHMARK(BM_Sha256_1KiB);
