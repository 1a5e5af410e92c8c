// Strict DER: a reader of one TLV value after another over borrowed bytes, and the writer's primitives.
// The CMS structures (after the BER normaliser) and the certificate fields that are compared byte for
// byte (issuer Name, serial number, SubjectPublicKeyInfo) are read with it.
//
// The reader accepts DER only: single-octet tags (tag numbers below 31), definite lengths in their
// shortest form, SEQUENCE and SET constructed, every other universal type primitive, no bytes after the
// value a caller asked to be the whole input. It does not check the order of SET elements. Every failure
// is `InvalidData` with a text "DER: …". Values borrow the input: they live as long as it does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "core/crypto/crypto_error.h"

namespace vn::crypto {

namespace tag {
inline constexpr std::uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04,
                              kNull = 0x05, kOid = 0x06, kUtcTime = 0x17, kGeneralizedTime = 0x18,
                              kSequence = 0x30, kSet = 0x31;
// Context-specific [n]: constructed (explicit tags, IMPLICIT of constructed types) and primitive.
constexpr std::uint8_t context(unsigned n) { return static_cast<std::uint8_t>(0xA0 | n); }
constexpr std::uint8_t context_primitive(unsigned n) { return static_cast<std::uint8_t>(0x80 | n); }
}  // namespace tag

struct DerValue {
    std::uint8_t tag = 0;
    ByteView content;   // the content octets
    ByteView encoding;  // tag, length and content together
    bool constructed() const { return (tag & 0x20) != 0; }
};

class DerReader {
public:
    DerReader() = default;
    explicit DerReader(ByteView data) : data_(data) {}

    bool at_end() const { return pos_ >= data_.size(); }
    // The tag of the next value, or none at the end.
    std::optional<std::uint8_t> peek_tag() const;

    CryptoResult<DerValue> read_any();
    // The next value, which must carry `expected_tag`.
    CryptoResult<DerValue> read(std::uint8_t expected_tag);
    // The next value when it carries `expected_tag`, else none (and nothing is consumed).
    CryptoResult<std::optional<DerValue>> read_optional(std::uint8_t expected_tag);
    // Fails unless every byte has been read.
    CryptoStatus finish() const;

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// A reader over the content of a constructed value.
CryptoResult<DerReader> enter(const DerValue& value);
// The one value inside an explicit tag (the content of `wrapper`), which must carry `expected_tag`.
CryptoResult<DerValue> read_explicit(const DerValue& wrapper, std::uint8_t expected_tag);
// Reads `data` as exactly one value carrying `expected_tag`.
CryptoResult<DerValue> read_der_whole(ByteView data, std::uint8_t expected_tag);

// The dotted form of an OBJECT IDENTIFIER's content ("1.2.840.113549.1.7.2"); fails on a malformed one.
CryptoResult<std::string> oid_text(ByteView content);
// An INTEGER as a non-negative number that fits 32 bits (salt lengths, versions); fails otherwise.
CryptoResult<std::uint32_t> der_small_uint(const DerValue& value);

// Writer. `write_der_header` appends tag octets, the DER length of `content` and `content`.
void write_der_length(std::size_t length, Bytes& out);
void write_der_header(ByteView tag_octets, ByteView content, Bytes& out);
void write_der_header(std::uint8_t tag_octet, ByteView content, Bytes& out);
// The size of the length octets for a content of `length` bytes.
std::size_t der_length_size(std::size_t length);
// One whole value as its own buffer.
Bytes der_tlv(std::uint8_t tag_octet, ByteView content);

}  // namespace vn::crypto
