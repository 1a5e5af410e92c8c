// The BER normaliser against hand-made encodings: what it rewrites, what it keeps and every limit.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "bridge/imap/response.h"
#include "common/encoding.h"
#include "core/crypto/ber.h"

namespace vn::crypto {
namespace {

// Hand-written hex goes through the normaliser and the result is held against expected DER or an
// expected error text. Small builders make the inputs too long to type: nested indefinite-length
// values, long-form OCTET STRINGs and a SEQUENCE filled with NULLs. One table covers rewriting,
// refusal and the depth limit, a second test probes the caps on input size and number of values at
// their edges, and a last one pins the display text of crypto errors. The error texts are compared
// in full, so a changed wording breaks these tests.
Bytes hex(std::string text) {
    std::erase(text, ' ');
    auto bytes = hex_decode(text);
    // ADD_FAILURE records the mistake without leaving the function, so a mistyped literal fails
    // the test while the caller carries on with empty bytes.
    if (!bytes) ADD_FAILURE() << "bad hex in test: " << text;
    return bytes.value_or(Bytes{});
}

// The left side is taken by value, so it is a copy to append to and neither operand changes. That
// lets nested_der put a header in front of `out` and assign the result back to `out`.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `levels` values nested in one another, each an indefinite-length SEQUENCE, around a NULL.
Bytes nested(int levels) {
    Bytes out;
    // The NULL is itself one level, hence levels - 1 wrappers: nested(3) gives 30 80 30 80 05 00
    // 00 00 00 00.
    for (int i = 0; i < levels - 1; ++i) out = out + hex("30 80");
    out = out + hex("05 00");
    for (int i = 0; i < levels - 1; ++i) out = out + hex("00 00");
    return out;
}

// The same in DER, built inside out (lengths stay below 256).
Bytes nested_der(int levels) {
    Bytes out = hex("05 00");
    for (int i = 0; i < levels - 1; ++i) {
        // The cast keeps the low eight bits only, which is the whole length as long as `out` stays
        // below 256 bytes.
        const auto n = static_cast<std::uint8_t>(out.size());
        // DER wants the shortest length form: one byte below 0x80, 0x81 and a byte from there on.
        // A short wrap adds two bytes, so after 63 wraps the value has 2 + 63 * 2 = 128 bytes, and
        // the 64th wrap of nested_der(65) writes 30 81 80, giving 131 bytes.
        out = (out.size() < 0x80 ? Bytes{0x30, n} : Bytes{0x30, 0x81, n}) + out;
    }
    return out;
}

// An OCTET STRING of `n` bytes with its length in the 4-byte long form.
Bytes long_form_octets(std::size_t n) {
    Bytes out = hex("04 84");
    // Highest byte first, leading zeros included: n = 128 becomes 04 84 00 00 00 80, valid BER but
    // not the shortest form.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    return out + Bytes(n, 0x61);
}

// The header is spelled out by the caller instead of computed, so the expected length bytes do not
// depend on code that could share a mistake with the normaliser.
Bytes octets_with_header(const std::string& header, std::size_t n) { return hex(header) + Bytes(n, 0x61); }

struct Row {
    const char* name;
    Bytes input;
    // The reason stands without its common prefix, which the loop adds.
    std::variant<Bytes, std::string> expected;  // the DER, or the reason of the failure
};

TEST(BerNormaliser, RewritesKeepsAndRefusesAsTabled) {
    // Lengths must follow each rewrite. Dropping the repeated three-byte element shrinks the SET
    // from 09 to 06. Joining two pieces of two bytes under [0] gives 80 04, and the outer length
    // becomes 3 + 2 + 6 = 0b. In the SignedData row one of three five-byte certificates goes, so
    // a0 0f turns into a0 0a and the outer 24 into 1f. Limits come in pairs, the last accepted
    // value beside the first refused one: 7 and 8 tag octets, 65 and 66 levels.
    const Row rows[] = {
        {"DER stays as it is", hex("30 06 02 01 05 04 01 61"), hex("30 06 02 01 05 04 01 61")},
        {"SET sorted, repeated element dropped", hex("31 09 02 01 05 02 01 03 02 01 05"), hex("31 06 02 01 03 02 01 05")},
        {"SET: a prefix sorts first", hex("31 07 04 02 61 62 04 01 61"), hex("31 07 04 01 61 04 02 61 62")},
        {"constructed OCTET STRING joined, nested piece too",
         hex("24 80 04 02 61 62 24 80 04 02 63 64 00 00 00 00"), hex("04 04 61 62 63 64")},
        {"constructed OCTET STRING of definite length", hex("24 0a 04 02 61 62 24 04 04 02 63 64"),
         hex("04 04 61 62 63 64")},
        {"constructed OCTET STRING without pieces", hex("24 00"), hex("04 00")},
        {"indefinite SEQUENCE, then zero bytes", hex("30 80 02 01 01 00 00 00 00 00"), hex("30 03 02 01 01")},
        {"indefinite SEQUENCE, then a non-zero byte", hex("30 80 02 01 01 00 00 01"), std::string("Daten hinter dem Ende")},
        {"definite value, then a non-zero byte", hex("05 00 00 07"), std::string("Daten hinter dem Ende")},
        {"EncryptedContentInfo: split [0] joined as primitive [0]",
         hex("30 80 06 01 2a 30 00 a0 80 04 02 61 62 04 02 63 64 00 00 00 00"),
         hex("30 0b 06 01 2a 30 00 80 04 61 62 63 64")},
        {"EncryptedContentInfo: primitive [0] kept", hex("30 0b 06 01 2a 30 00 80 04 61 62 63 64"),
         hex("30 0b 06 01 2a 30 00 80 04 61 62 63 64")},
        {"EncryptedContentInfo: explicit [0] around one OCTET STRING", hex("30 0d 06 01 2a 30 00 a0 06 04 04 61 62 63 64"),
         hex("30 0b 06 01 2a 30 00 80 04 61 62 63 64")},
        {"EncryptedContentInfo shape with a foreign piece kept", hex("30 0c 06 01 2a 30 00 a0 05 02 01 01 05 00"),
         hex("30 0c 06 01 2a 30 00 a0 05 02 01 01 05 00")},
        {"SignedData: certificates sorted and de-duplicated, signer infos sorted",
         hex("30 24 02 01 01 31 00 30 00 a0 0f 30 03 02 01 02 30 03 02 01 01 30 03 02 01 02"
             " 31 0a 30 03 02 01 09 30 03 02 01 08"),
         hex("30 1f 02 01 01 31 00 30 00 a0 0a 30 03 02 01 01 30 03 02 01 02 31 0a 30 03 02 01 08 30 03 02 01 09")},
        {"SignedData: a DER certificate keeps its bytes, unsorted SET inside and all",
         hex("30 13 02 01 01 31 00 30 00 a0 0a 30 08 31 06 02 01 05 02 01 03"),
         hex("30 13 02 01 01 31 00 30 00 a0 0a 30 08 31 06 02 01 05 02 01 03")},
        {"SignedData: a certificate in BER is normalised",
         hex("30 15 02 01 01 31 00 30 00 a0 0c 30 80 31 06 02 01 05 02 01 03 00 00"),
         hex("30 13 02 01 01 31 00 30 00 a0 0a 30 08 31 06 02 01 03 02 01 05")},
        {"other [n] fields keep their order", hex("30 0f 02 01 01 31 00 30 00 a1 06 02 01 05 02 01 03"),
         hex("30 0f 02 01 01 31 00 30 00 a1 06 02 01 05 02 01 03")},
        {"primitive content untouched", hex("30 0a 01 01 01 02 02 00 05 03 01 03"), hex("30 0a 01 01 01 02 02 00 05 03 01 03")},
        {"high tag number written as it came", hex("1f 81 00 01 61"), hex("1f 81 00 01 61")},
        {"tag of 7 octets", hex("1f 81 81 81 81 81 01 00"), hex("1f 81 81 81 81 81 01 00")},
        {"tag of 8 octets", hex("1f 81 81 81 81 81 81 01 00"), std::string("Kennung zu lang")},
        {"length byte 0x84 with four bytes", hex("04 84 00 00 00 01 61"), hex("04 01 61")},
        {"length byte 0x85", hex("04 85 00 00 00 00 01 61"), std::string("Laenge zu gross")},
        {"length 127", long_form_octets(127), octets_with_header("04 7f", 127)},
        {"length 128", long_form_octets(128), octets_with_header("04 81 80", 128)},
        {"length 256", long_form_octets(256), octets_with_header("04 82 01 00", 256)},
        {"65 levels", nested(65), nested_der(65)},
        {"66 levels", nested(66), std::string("zu tief verschachtelt")},
        {"indefinite length on a primitive value", hex("04 80 61 00 00"), std::string("offene Laenge bei einfachem Wert")},
        {"indefinite value without its end marker", hex("30 80 02 01 01"), std::string("Endmarke fehlt")},
        {"length beyond the data", hex("30 05 02 01 01"), std::string("Laenge passt nicht")},
        {"child running past its parent", hex("30 03 02 02 01 01"), std::string("Laenge passt nicht")},
        {"piece of a constructed OCTET STRING of another type", hex("24 80 02 01 01 00 00"),
         std::string("Teil eines zerlegten OCTET STRING hat falschen Typ")},
        {"empty input", Bytes{}, std::string("Ende der Daten")},
        {"a tag alone", hex("30"), std::string("Ende der Daten")},
        {"length bytes cut off", hex("04 82 01"), std::string("Ende der Daten")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto out = normalize_ber(row.input);
        // The alternative held by the variant decides whether the row must fail or succeed.
        if (const auto* reason = std::get_if<std::string>(&row.expected)) {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(crypto_error_text(out.error()), "Ungueltige Daten: BER: " + *reason);
            continue;
        }
        // A failed ASSERT leaves the whole test, so rows after it are not run; it also keeps the
        // next line from reading a missing result.
        ASSERT_TRUE(out.has_value()) << crypto_error_text(out.error());
        // Compared as hex so that a mismatch prints in the notation of the table.
        EXPECT_EQ(hex_encode(*out), hex_encode(std::get<Bytes>(row.expected)));
    }
}

TEST(BerNormaliser, BoundsNodesAndInputSize) {
    // The cap is the largest message the IMAP layer accepts: no received S/MIME body is larger.
    EXPECT_EQ(kMaxBerInput, bridge::imap::Limits{}.message_literal);
    // One byte over the cap.
    const Bytes too_big(kMaxBerInput + 1, 0);
    EXPECT_EQ(crypto_error_text(normalize_ber(too_big).error()), "Ungueltige Daten: BER: Eingabe zu gross");

    // One SEQUENCE of NULLs: the SEQUENCE and its children count as values.
    auto sequence_of_nulls = [](std::size_t children) {
        // Each NULL is the two bytes 05 00.
        const std::size_t length = 2 * children;
        // The length is written in four bytes whatever its size, so the input header has six
        // bytes.
        Bytes out = {0x30, 0x84, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                     static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        for (std::size_t i = 0; i < children; ++i) out.insert(out.end(), {0x05, 0x00});
        return out;
    };
    // kMaxBerNodes - 1 children plus the SEQUENCE make exactly kMaxBerNodes values, the most that
    // is accepted.
    auto at_limit = normalize_ber(sequence_of_nulls(kMaxBerNodes - 1));
    ASSERT_TRUE(at_limit.has_value()) << crypto_error_text(at_limit.error());
    // The NULLs come back unchanged behind a header of five bytes, one less than in the input: the
    // tag, the length byte 0x83 and three bytes of length.
    EXPECT_EQ(at_limit->size(), 2 * (kMaxBerNodes - 1) + 5);
    // One more child brings the count to kMaxBerNodes + 1.
    EXPECT_EQ(crypto_error_text(normalize_ber(sequence_of_nulls(kMaxBerNodes)).error()),
              "Ungueltige Daten: BER: zu viele Elemente");
}

TEST(CryptoErrorText, EveryKind) {
    using K = CryptoError::Kind;
    // The detail follows a colon where the kind shows one; the texts for NoMatchingRecipient and
    // DecryptFailed are complete sentences without it.
    const std::pair<CryptoError, const char*> rows[] = {
        {{K::InvalidData, "x"}, "Ungueltige Daten: x"},
        {{K::UnsupportedAlgorithm, "x"}, "Nicht unterstuetztes Verfahren: x"},
        {{K::NoMatchingRecipient, ""}, "Kein passender Empfaenger fuer diesen Schluessel"},
        {{K::DecryptFailed, ""}, "Entschluesseln fehlgeschlagen"},
        {{K::SignatureInvalid, "x"}, "Signatur ungueltig: x"},
        {{K::EncryptFailed, "x"}, "Verschluesseln fehlgeschlagen: x"},
        {{K::SignFailed, "x"}, "Signieren fehlgeschlagen: x"},
    };
    for (const auto& [error, text] : rows) EXPECT_EQ(crypto_error_text(error), text);
}

}  // namespace
}  // namespace vn::crypto
