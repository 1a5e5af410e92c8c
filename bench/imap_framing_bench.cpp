// An IMAP answer that arrives in small pieces: a FETCH of N one-byte literals, six bytes per read.
// BM_Framed is what the client does (the framer resumes where the last read stopped, the parser reads
// the whole answer once); BM_Reparsed, the baseline, parses the buffer from its start after every piece
// that brings a line end. The two alternate in one run (ABBA: framed, reparsed, reparsed, framed).
#include <benchmark/benchmark.h>

#include <string>

#include "bridge/imap/response.h"

namespace {

using namespace vn::bridge::imap;

std::string dripped_answer(int literals) {
    std::string a = "* 1 FETCH (UID 1 X (";
    for (int i = 0; i < literals; ++i) a += "{1}\r\nx";
    return a + "))\r\n";
}

constexpr std::size_t kPiece = 6;

void BM_Framed(benchmark::State& state) {
    const std::string answer = dripped_answer(int(state.range(0)));
    Limits limits;
    for (auto _ : state) {
        Framer framer(limits);
        std::size_t end = 0;
        for (std::size_t have = kPiece; end == 0; have += kPiece) {
            auto e = framer.scan(std::string_view(answer).substr(0, std::min(have, answer.size())));
            if (!e) state.SkipWithError("framer refused");
            end = e.value_or(1);
        }
        auto parsed = parse_response(std::string_view(answer).substr(0, end), limits);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Reparsed(benchmark::State& state) {
    const std::string answer = dripped_answer(int(state.range(0)));
    Limits limits;
    for (auto _ : state) {
        for (std::size_t have = kPiece;; have += kPiece) {
            auto p = parse_response(std::string_view(answer).substr(0, std::min(have, answer.size())), limits);
            if (!p || p->response) break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void args(benchmark::internal::Benchmark* b) { b->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond); }

BENCHMARK(BM_Framed)->Apply(args);
BENCHMARK(BM_Reparsed)->Apply(args);
BENCHMARK(BM_Reparsed)->Apply(args);
BENCHMARK(BM_Framed)->Apply(args);

}  // namespace
