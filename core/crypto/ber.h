// The BER normaliser: reads a whole BER tree (indefinite lengths, constructed strings, SETs in any order,
// as other mail programs write S/MIME) and writes it back as DER, with two rewrites particular to CMS:
// a split encryptedContent [0] becomes one primitive value, and the certificates [0] of a SignedData is
// ordered like a SET. Every CMS input passes through `normalize_ber` before the DER reader sees it.
//
// Outside input is bounded: at most kMaxBerInput bytes, kMaxBerNodes values and 65 levels of nesting.
// Every failure is `InvalidData` "BER: <reason>".
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "core/crypto/crypto_error.h"
#include "core/crypto/der.h"

namespace vn::crypto {

// The largest message the IMAP layer accepts (bridge/imap Limits::message_literal): no S/MIME body the
// program receives is larger; a test keeps the two equal.
inline constexpr std::size_t kMaxBerInput = std::size_t{64} << 20;
// Values in one tree: with 10 MiB of two-byte elements a tree would otherwise take hundreds of MB.
inline constexpr std::size_t kMaxBerNodes = 1'000'000;
// The outermost value is depth 0; values at depth kMaxBerDepth are still accepted.
inline constexpr unsigned kMaxBerDepth = 64;

struct BerReader {
    ByteView data;
    std::size_t pos = 0;    // only moves forward
    std::size_t nodes = 0;  // values read so far, against kMaxBerNodes
};

// One value of the tree. It borrows its primitive content from the reader's input, which must outlive
// it. Constructed exactly when bit 0x20 of the first tag octet is set.
struct BerNode {
    std::array<std::uint8_t, 7> tag{};  // the identifier octets exactly as read
    std::uint8_t tag_size = 0;
    ByteView content;                   // primitive content
    std::vector<BerNode> children;      // constructed content, in order
    // The whole encoding as read, and whether it already was DER apart from the order of SET elements
    // (definite shortest lengths throughout, no constructed string). A certificate for which this holds
    // is kept byte for byte: re-encoding it could change its fingerprint and break its issuer's signature.
    ByteView original;
    bool plain = false;

    ByteView tag_octets() const { return ByteView(tag.data(), tag_size); }
    bool constructed() const { return tag_size > 0 && (tag[0] & 0x20) != 0; }
    // True for a one-octet tag equal to `t`.
    bool is(std::uint8_t t) const { return tag_size == 1 && tag[0] == t; }
};

// BER in, DER out; no partial output on failure. Zero bytes after the outermost value are ignored.
CryptoResult<Bytes> normalize_ber(ByteView input);

// The steps of the normaliser, for callers that build or inspect trees themselves.
CryptoResult<std::uint8_t> read_ber_byte(BerReader& reader);
CryptoResult<std::size_t> ber_value_end(const BerReader& reader, std::size_t length);
CryptoResult<BerNode> read_ber_node(BerReader& reader, unsigned depth);
CryptoStatus write_der_node(const BerNode& node, Bytes& out);
CryptoStatus join_octet_string_parts(std::span<const BerNode> children, Bytes& out);

}  // namespace vn::crypto
