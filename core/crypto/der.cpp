/*
 * Reads DER by moving a position over borrowed bytes and writes it by appending to a buffer. The
 * reads that expect a tag look at the next one first and then go through read_any, which checks
 * form, length and bounds and returns views into the input. A nested structure is walked with a
 * new reader over a value's content, and finish tells whether bytes are left over. The length size
 * helper serves both directions: it sizes written lengths and helps check that a read length had
 * its shortest form.
 */
#include "core/crypto/der.h"

#include <string>

namespace vn::crypto {
namespace {

std::unexpected<CryptoError> der_error(std::string reason) { return invalid_data("DER: " + reason); }

std::string hex2(std::uint8_t b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return {kDigits[b >> 4], kDigits[b & 0x0F]};
}

// SEQUENCE and SET must be constructed, the other universal types primitive (no constructed strings).
bool constructed_form_allowed(std::uint8_t t) {
    if ((t & 0xC0) != 0) return true;  // application, context and private classes: either form
    const unsigned number = t & 0x1F;
    const bool constructed = (t & 0x20) != 0;
    // Both sides must agree: 0x30 is number 0x10 with the constructed bit and passes, while 0x24,
    // a constructed OCTET STRING, gives false against true and is refused.
    return (number == 0x10 || number == 0x11) == constructed;
}

}  // namespace

std::optional<std::uint8_t> DerReader::peek_tag() const {
    if (at_end()) return std::nullopt;
    return data_[pos_];
}

// A failure can leave the position inside the value, so reading cannot be resumed after an error
// from here.
CryptoResult<DerValue> DerReader::read_any() {
    const std::size_t start = pos_;
    const std::size_t size = data_.size();
    if (pos_ >= size) return der_error("Ende der Daten");
    const std::uint8_t t = data_[pos_++];
    if ((t & 0x1F) == 0x1F) return der_error("Kennung nicht unterstuetzt");
    if (!constructed_form_allowed(t)) return der_error("Kennung " + hex2(t) + " in falscher Form");
    if (pos_ >= size) return der_error("Ende der Daten");
    const std::uint8_t first = data_[pos_++];
    std::size_t length = first;
    if (first == 0x80) return der_error("offene Laenge");
    if (first > 0x80) {
        const unsigned count = first & 0x7F;
        // The count is bounded before a length octet is touched: it may not exceed the width of
        // size_t, so the shifts below lose no bits, and the octets must exist. For 82 01 00 the
        // count is 2 and the length becomes 256, while 81 7F is refused because 127 fits the short
        // form.
        if (count > sizeof(std::size_t) || count > size - pos_) return der_error("Laenge passt nicht");
        if (data_[pos_] == 0) return der_error("Laenge nicht minimal");
        length = 0;
        for (unsigned i = 0; i < count; ++i) length = (length << 8) | data_[pos_++];
        if (length < 0x80 || der_length_size(length) != 1 + count) return der_error("Laenge nicht minimal");
    }
    // Comparing with the bytes left avoids pos_ + length, which could wrap around for a huge
    // length.
    if (length > size - pos_) return der_error("Laenge passt nicht");
    DerValue value;
    value.tag = t;
    value.content = data_.subspan(pos_, length);
    pos_ += length;
    value.encoding = data_.subspan(start, pos_ - start);
    return value;
}

CryptoResult<DerValue> DerReader::read(std::uint8_t expected_tag) {
    auto next = peek_tag();
    if (!next) return der_error("Ende der Daten statt Kennung " + hex2(expected_tag));
    if (*next != expected_tag) return der_error("Kennung " + hex2(*next) + " statt " + hex2(expected_tag));
    return read_any();
}

CryptoResult<std::optional<DerValue>> DerReader::read_optional(std::uint8_t expected_tag) {
    // At the end peek_tag gives an empty optional, which is unequal to every tag, so an absent
    // trailing field reads as none.
    if (peek_tag() != expected_tag) return std::optional<DerValue>{};
    auto value = read_any();
    if (!value) return std::unexpected(value.error());
    return std::optional<DerValue>(*value);
}

CryptoStatus DerReader::finish() const {
    if (!at_end()) return der_error("Daten hinter dem Ende");
    return {};
}

CryptoResult<DerReader> enter(const DerValue& value) {
    if (!value.constructed()) return der_error("Kennung " + hex2(value.tag) + " ist nicht zusammengesetzt");
    return DerReader(value.content);
}

CryptoResult<DerValue> read_explicit(const DerValue& wrapper, std::uint8_t expected_tag) {
    auto inner = enter(wrapper);
    if (!inner) return std::unexpected(inner.error());
    auto value = inner->read(expected_tag);
    if (!value) return value;
    if (auto done = inner->finish(); !done) return std::unexpected(done.error());
    return value;
}

CryptoResult<DerValue> read_der_whole(ByteView data, std::uint8_t expected_tag) {
    DerReader reader(data);
    auto value = reader.read(expected_tag);
    if (!value) return value;
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    return value;
}

CryptoResult<std::string> oid_text(ByteView content) {
    // A set top bit in the last octet means an arc without its end; refusing it here lets the loop
    // finish with every arc written out.
    if (content.empty() || (content.back() & 0x80) != 0) return der_error("OBJECT IDENTIFIER fehlerhaft");
    std::string text;
    std::uint64_t arc = 0;
    bool first = true;
    bool fresh = true;
    for (std::uint8_t b : content) {
        if (fresh && b == 0x80) return der_error("OBJECT IDENTIFIER fehlerhaft");  // non-minimal arc
        if (arc > (UINT64_MAX >> 7)) return der_error("OBJECT IDENTIFIER zu gross");
        arc = (arc << 7) | (b & 0x7F);
        fresh = (b & 0x80) == 0;
        if (!fresh) continue;
        if (first) {
            // The first number packs two arcs as 40 * top + second, and only top 2 may have a
            // second arc of 40 or more. Octet 2A is 42 and gives 1.2; 88 37 is 1079 and gives
            // 2.999.
            const std::uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            text = std::to_string(top) + "." + std::to_string(arc - top * 40);
            first = false;
        } else {
            text += "." + std::to_string(arc);
        }
        arc = 0;
    }
    return text;
}

CryptoResult<std::uint32_t> der_small_uint(const DerValue& value) {
    if (value.tag != tag::kInteger || value.content.empty()) return der_error("INTEGER fehlerhaft");
    ByteView c = value.content;
    if ((c[0] & 0x80) != 0) return der_error("INTEGER negativ");
    if (c.size() > 1 && c[0] == 0 && (c[1] & 0x80) == 0) return der_error("INTEGER nicht minimal");
    // Drops the sign octet, so 00 FF FF FF FF still fits in four; a lone 00 leaves nothing and the
    // loop yields 0.
    if (c[0] == 0) c = c.subspan(1);
    if (c.size() > 4) return der_error("INTEGER zu gross");
    std::uint32_t n = 0;
    for (std::uint8_t b : c) n = (n << 8) | b;
    return n;
}

std::size_t der_length_size(std::size_t length) {
    if (length < 0x80) return 1;
    std::size_t bytes = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) ++bytes;
    return 1 + bytes;
}

void write_der_length(std::size_t length, Bytes& out) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    const std::size_t bytes = der_length_size(length) - 1;
    out.push_back(static_cast<std::uint8_t>(0x80 | bytes));
    for (std::size_t i = bytes; i-- > 0;) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
}

// Neither view may point into out, because the inserts can move its storage.
void write_der_header(ByteView tag_octets, ByteView content, Bytes& out) {
    out.insert(out.end(), tag_octets.begin(), tag_octets.end());
    write_der_length(content.size(), out);
    out.insert(out.end(), content.begin(), content.end());
}

void write_der_header(std::uint8_t tag_octet, ByteView content, Bytes& out) {
    write_der_header(ByteView(&tag_octet, 1), content, out);
}

Bytes der_tlv(std::uint8_t tag_octet, ByteView content) {
    Bytes out;
    out.reserve(1 + der_length_size(content.size()) + content.size());
    write_der_header(tag_octet, content, out);
    return out;
}

}  // namespace vn::crypto
