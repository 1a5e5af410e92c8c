// The object identifiers the CMS core knows, in dotted form (compared after `oid_text`).
#pragma once
#include <string_view>

namespace vn::crypto::oid {

// The content types. The enveloped reader takes kEnvelopedData down the CBC path and
// kAuthEnvelopedData down the GCM path.
inline constexpr std::string_view kData = "1.2.840.113549.1.7.1";
inline constexpr std::string_view kSignedData = "1.2.840.113549.1.7.2";
inline constexpr std::string_view kEnvelopedData = "1.2.840.113549.1.7.3";
inline constexpr std::string_view kAuthEnvelopedData = "1.2.840.113549.1.9.16.1.23";

// kSha1 is also the OAEP hash when the parameters name none.
inline constexpr std::string_view kSha1 = "1.3.14.3.2.26";
inline constexpr std::string_view kSha256 = "2.16.840.1.101.3.4.2.1";
inline constexpr std::string_view kSha384 = "2.16.840.1.101.3.4.2.2";
inline constexpr std::string_view kSha512 = "2.16.840.1.101.3.4.2.3";

inline constexpr std::string_view kContentType = "1.2.840.113549.1.9.3";
inline constexpr std::string_view kMessageDigest = "1.2.840.113549.1.9.4";
inline constexpr std::string_view kSigningTime = "1.2.840.113549.1.9.5";

// As a key transport algorithm kRsaEncryption means PKCS#1 v1.5 padding; it is listed in
// kPkcs1Signatures too, since a signer may name the bare key algorithm there.
inline constexpr std::string_view kRsaEncryption = "1.2.840.113549.1.1.1";
inline constexpr std::string_view kSha256WithRsa = "1.2.840.113549.1.1.11";
inline constexpr std::string_view kRsaesOaep = "1.2.840.113549.1.1.7";
inline constexpr std::string_view kRsassaPss = "1.2.840.113549.1.1.10";
// rsaEncryption, sha1-, sha256-, sha384-, sha512WithRSAEncryption
inline constexpr std::string_view kPkcs1Signatures[] = {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.5",
                                                        "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12",
                                                        "1.2.840.113549.1.1.13"};

// The decryptor holds each cipher to one key length: 16 bytes for the AES-128 entries, 24 for
// kAes192Cbc and kDes3Cbc, 32 for the AES-256 entries. kDes3Cbc works in blocks of 8 bytes and AES
// in 16, which sets the CBC IV length and the largest padding.
inline constexpr std::string_view kAes128Gcm = "2.16.840.1.101.3.4.1.6";
inline constexpr std::string_view kAes256Gcm = "2.16.840.1.101.3.4.1.46";
inline constexpr std::string_view kDes3Cbc = "1.2.840.113549.3.7";
inline constexpr std::string_view kAes128Cbc = "2.16.840.1.101.3.4.1.2";
inline constexpr std::string_view kAes192Cbc = "2.16.840.1.101.3.4.1.22";
inline constexpr std::string_view kAes256Cbc = "2.16.840.1.101.3.4.1.42";

}  // namespace vn::crypto::oid
