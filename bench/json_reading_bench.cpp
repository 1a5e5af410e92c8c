// Reading JSON beside the library's own reader: a hostile text of empty objects (the library builds a
// tree of some 30 times its size; ours stops at its bound) and a mail answer of the same size (both
// build it whole). A B B A rounds; the median time and the median peak of heap bytes beyond the text.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "counted_heap.h"

namespace {

using namespace vn;
using vn::bench::abba;

std::string repeated(std::string_view open, std::string_view item, std::string_view close, std::size_t bytes) {
    std::string text(open);
    while (text.size() < bytes) {
        if (text.size() > open.size()) text += ',';
        text += item;
    }
    return text + std::string(close);
}

constexpr std::size_t kTextBytes = std::size_t(16) << 20;

void reading(benchmark::State& state, const std::string& text) {
    auto library = [&] { benchmark::DoNotOptimize(json::parse(text, nullptr, false)); };
    auto ours = [&] { benchmark::DoNotOptimize(read_json(std::string_view(text))); };
    abba(state, 2, library, ours);
    state.counters["text_MB"] = double(text.size()) / (1 << 20);
}

void BM_JsonReading_EmptyObjects(benchmark::State& state) {
    static const std::string text = repeated(R"({"calls":[)", "{}", "]}", kTextBytes);
    reading(state, text);
}
BENCHMARK(BM_JsonReading_EmptyObjects)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_JsonReading_MailAnswer(benchmark::State& state) {
    static const std::string text = repeated(
        R"({"methodResponses":[["Email/get",{"list":[)",
        R"({"id":"M1a2b3c","threadId":"T9f8e7d","mailboxIds":{"inbox":true},"keywords":{"$seen":true},)"
        R"("from":[{"name":"Anna Beispiel","email":"anna@example.org"}],"subject":"Termin am Montag",)"
        R"("receivedAt":"2026-12-01T10:00:00Z","size":4711,"preview":"Hallo, wie besprochen"})",
        R"(]},"0"]]})", kTextBytes);
    reading(state, text);
}
BENCHMARK(BM_JsonReading_MailAnswer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
