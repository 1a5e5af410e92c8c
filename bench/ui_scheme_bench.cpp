// Serving an asset through the scheme against decoding its Brotli stream alone: the difference is the
// scheme's own cost (path handling, lookup, content type, headers, the task), which should stay a small
// fraction of the decode.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <functional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <brotli/decode.h>

#include "shell/asset_files.h"
#include "shell/asset_table.h"
#include "shell/ui_scheme.h"

namespace {

using namespace vn;
using namespace vn::shell;

const AssetEntry& largest_asset() {
    const AssetEntry* best = nullptr;
    for (const AssetEntry& e : asset_table().entries)
        if (!best || e.original_size > best->original_size) best = &e;
    return *best;
}

// An empty key names the largest asset.
const AssetEntry* asset_named(std::string_view key) {
    if (key.empty()) return &largest_asset();
    const AssetEntry* e = find_asset_entry(key);
    return e ? e : &largest_asset();
}

Bytes decode(const AssetEntry& e) {
    Bytes out(e.original_size);
    std::size_t size = out.size();
    BrotliDecoderDecompress(e.size, e.data, &size, out.data());
    return out;
}

// Drives one serve_ui_request to its answer on a local io_context (no thread hop).
std::size_t serve(asio::io_context& io, const std::string& uri) {
    std::size_t served = 0;
    platform::SchemeRequest request{"main", "GET", uri, {{"accept", "*/*"}, {"user-agent", "bench"}}, {}};
    asio::co_spawn(io, serve_ui_request(nullptr, std::move(request),
                                        [&](platform::SchemeResponse r) { served = r.body.size(); }),
                   asio::detached);
    io.run();
    io.restart();
    return served;
}

void BM_DecodeAlone(benchmark::State& s, std::string_view key) {
    const AssetEntry* e = asset_named(key);
    for (auto _ : s) benchmark::DoNotOptimize(decode(*e));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * e->original_size));
    s.SetLabel(std::string(e->key));
}

void BM_Serve(benchmark::State& s, std::string_view key) {
    const AssetEntry* e = asset_named(key);
    asio::io_context io;
    std::string uri = "https://varnelo-app-ui.localhost" + std::string(e->key);
    for (auto _ : s) benchmark::DoNotOptimize(serve(io, uri));
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * e->original_size));
    s.SetLabel(std::string(e->key));
}

// Both, interleaved, in one run: "overhead_pct" is the scheme's cost in percent of the decode.
void BM_SchemeOverhead(benchmark::State& s, std::string_view key) {
    const AssetEntry* e = asset_named(key);
    using clock = std::chrono::steady_clock;
    asio::io_context io;
    std::string uri = "https://varnelo-app-ui.localhost" + std::string(e->key);
    clock::duration served{}, decoded{};
    for (auto _ : s) {
        auto t0 = clock::now();
        benchmark::DoNotOptimize(serve(io, uri));
        auto t1 = clock::now();
        benchmark::DoNotOptimize(decode(*e));
        auto t2 = clock::now();
        served += t1 - t0;
        decoded += t2 - t1;
    }
    double serve_ns = std::chrono::duration<double, std::nano>(served).count();
    double decode_ns = std::chrono::duration<double, std::nano>(decoded).count();
    s.counters["serve_ns"] = benchmark::Counter(serve_ns, benchmark::Counter::kAvgIterations);
    s.counters["decode_ns"] = benchmark::Counter(decode_ns, benchmark::Counter::kAvgIterations);
    s.counters["overhead_pct"] = decode_ns > 0 ? 100.0 * (serve_ns - decode_ns) / decode_ns : 0;
    s.SetLabel(std::string(e->key));
}

// The floor under every served request: one task on an io_context, no work in it.
asio::awaitable<void> empty_task(std::function<void(int)> done) {
    done(1);
    co_return;
}

void BM_EmptyTask(benchmark::State& s) {
    asio::io_context io;
    for (auto _ : s) {
        int x = 0;
        asio::co_spawn(io, empty_task([&](int v) { x = v; }), asio::detached);
        io.run();
        io.restart();
        benchmark::DoNotOptimize(x);
    }
}

// The lookup with its decode, without the request around it.
void BM_FindAsset(benchmark::State& s) {
    std::string key(largest_asset().key);
    for (auto _ : s) benchmark::DoNotOptimize(find_asset(key));
}

BENCHMARK_CAPTURE(BM_DecodeAlone, largest, std::string_view());
BENCHMARK_CAPTURE(BM_Serve, largest, std::string_view());
BENCHMARK_CAPTURE(BM_Serve, script, std::string_view("/assets/index-BKR9Z44U.js"));
BENCHMARK_CAPTURE(BM_SchemeOverhead, largest, std::string_view());
BENCHMARK_CAPTURE(BM_SchemeOverhead, script, std::string_view("/assets/index-BKR9Z44U.js"));
BENCHMARK_CAPTURE(BM_SchemeOverhead, index, std::string_view("/index.html"));
BENCHMARK(BM_EmptyTask);
BENCHMARK(BM_FindAsset);

}  // namespace
