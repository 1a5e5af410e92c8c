// Large inputs the program takes, beside the way they were read before: a calendar file of 33 MB whose
// text becomes an event, and a hand-over job's attachment of 149 MiB encoded as the event carries it.
// A B B A rounds; the median time and the median peak of heap bytes each side holds beyond what was
// there when it began (the event's own text, 33 MB and 199 MB, is what either must hold).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_kit.h"
#include "common/encoding.h"
#include "common/utf8.h"
#include "counted_heap.h"
#include "desktop/message_file.h"
#include "testkit.h"

namespace {

using namespace vn;
using vn::bench::abba;

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

void BM_CalendarFileEvent(benchmark::State& state) {
    test::TempDir dir;
    const auto file = dir / "termin.ics";
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    while (text.size() < 33'000'000) text += "BEGIN:VEVENT\r\nUID:1@example.test\r\nSUMMARY:Besprechung im Haus\r\nEND:VEVENT\r\n";
    text += "END:VCALENDAR\r\n";
    write_bytes(file, text);
    text = {};
    auto earlier = [&] {
        auto bytes = desktop::read_bounded_file(file, desktop::kMaxMessageFileBytes);
        json event{{"kind", "calendar"}, {"name", "termin.ics"}, {"text", utf8_repaired(std::string_view(*bytes))}};
        benchmark::DoNotOptimize(event);
    };
    auto now = [&] { benchmark::DoNotOptimize(desktop::read_message_file(file)); };
    abba(state, 2, earlier, now);
}
BENCHMARK(BM_CalendarFileEvent)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HandoverAttachmentEvent(benchmark::State& state) {
    test::TempDir dir;
    const auto file = dir / "0.bin";
    const auto content = vn::bench::bench_content(std::size_t(149) << 20);
    write_bytes(file, std::string(content.begin(), content.end()));
    const std::size_t bound = std::size_t(150) << 20;
    auto earlier = [&] {
        auto bytes = desktop::read_bounded_file(file, bound);
        json attachment{{"name", "a"}, {"base64", base64_encode(std::string_view(*bytes))}};
        benchmark::DoNotOptimize(attachment);
    };
    auto now = [&] {
        auto read = desktop::read_bounded_file_base64(file, bound);
        json attachment = json::object();
        attachment["name"] = "a";
        attachment["base64"] = std::move(read->base64);
        benchmark::DoNotOptimize(attachment);
    };
    abba(state, 2, earlier, now);
}
BENCHMARK(BM_HandoverAttachmentEvent)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
