// Writing CMS for outgoing mail, in DER: a detached SignedData (SHA-256, RSASSA-PKCS1-v1_5, the signed
// attributes contentType, signingTime and messageDigest) and an EnvelopedData (AES-256-CBC, the content
// key sent to every recipient with RSAES-PKCS1-v1_5). As in the rest of the core, libcrypto does the
// arithmetic only; the structures are ours, so their bytes are fixed here.
#pragma once
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "core/crypto/crypto_error.h"

namespace vn::crypto {

struct SigningIdentity {
    ByteView certificate;       // DER
    std::span<const Bytes> chain;  // DER, carried after the certificate
    ByteView private_key_pkcs8;    // PKCS#8 DER of the certificate's RSA key
};

// The ContentInfo of a detached SignedData over `content`, signed at `signing_time` (seconds since 1970).
// The key is freed and its decoded copies wiped on every path.
CryptoResult<Bytes> write_signed_data(ByteView content, const SigningIdentity& signer, std::int64_t signing_time);

// The ContentInfo of an EnvelopedData of `content` for every recipient certificate, in list order. A
// recipient that cannot be used fails the whole operation; none is passed over. The content key is drawn
// from the system's random source and wiped on every path.
CryptoResult<Bytes> write_enveloped_data(ByteView content, std::span<const Bytes> recipient_certificates);

// The signingTime attribute value (whole encoding): UTCTime for the years 1950 to 2049, GeneralizedTime
// otherwise (RFC 5652, 11.3); years past 9999 cannot be written.
CryptoResult<Bytes> signing_time_value(std::int64_t seconds);

// The elements in DER order of a SET OF (ascending encodings, a shorter prefix first), concatenated: the
// content of the SET.
Bytes der_set_of_content(std::span<Bytes> elements);

}  // namespace vn::crypto
