// Composing a mail with text, HTML and a 1 MiB attachment, against base64 of the same bytes in 76-character
// lines alone: the composer's own cost (headers, structure, the encoding choice of the texts) should be a
// small share of the encoding it cannot avoid.
#include <benchmark/benchmark.h>

#include "secure/composer/compose.h"
#include "secure/composer/transfer_encoding.h"

namespace {

const vn::Bytes& attachment() {
    static const vn::Bytes bytes = [] {
        vn::Bytes b(1 << 20);
        std::uint32_t x = 2463534242u;
        for (auto& v : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = std::uint8_t(x);
        }
        return b;
    }();
    return bytes;
}

void ComposeWithOneMebibyteAttachment(benchmark::State& state) {
    vn::secure::AttachmentBlobs blobs{{"blob", attachment()}};
    std::string text;
    for (int i = 0; i < 40; ++i) text += "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen, anbei der Bericht f\xc3\xbcr das Quartal.\n";
    vn::json email = {
        {"from", {{{"email", "anna@example.org"}, {"name", "Anna \xc3\x96zt\xc3\xbcrk"}}}},
        {"to", {{{"email", "bob@example.org"}, {"name", "Bob"}}}},
        {"subject", "Quartalsbericht f\xc3\xbcr das dritte Quartal"},
        {"textBody", {{{"partId", "t"}}}},
        {"htmlBody", {{{"partId", "h"}}}},
        {"bodyValues", {{"t", {{"value", text}}}, {"h", {{"value", "<p>" + text + "</p>"}}}}},
        {"attachments", {{{"blobId", "blob"}, {"type", "application/pdf"}, {"name", "bericht.pdf"}}}},
    };
    for (auto _ : state) {
        auto message = vn::secure::compose_message(email, blobs);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(attachment().size()));
}
BENCHMARK(ComposeWithOneMebibyteAttachment)->Unit(benchmark::kMillisecond);

void Base64LinesOfOneMebibyte(benchmark::State& state) {
    for (auto _ : state) {
        auto lines = vn::secure::mime_base64_lines(attachment());
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(attachment().size()));
}
BENCHMARK(Base64LinesOfOneMebibyte)->Unit(benchmark::kMillisecond);

}  // namespace
