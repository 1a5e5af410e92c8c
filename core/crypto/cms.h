// Detached CMS signatures (SignedData, RFC 5652) and decryption of EnvelopedData (RFC 5652) and
// AuthEnvelopedData (RFC 5083) with an own RSA certificate and key. Input may be BER or DER; it is
// normalised first. libcrypto does the arithmetic only: the structures, the refusals and the
// comparisons are ours, so their outcome and texts are fixed here.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "common/bytes.h"
#include "core/crypto/crypto_error.h"
#include "core/crypto/der.h"
#include "core/crypto/secret.h"
#include "core/crypto/x509.h"

namespace vn::crypto {

struct VerifiedSignature {
    Bytes signer_certificate;                // DER of the certificate that made the signature
    std::vector<Bytes> certificates;         // every X.509 certificate the SignedData carries, in its order
    std::optional<std::uint64_t> signing_time;  // seconds since 1970
};

// Checks a detached signature over `content` (the signed bytes exactly as cut from the message). Only
// the first SignerInfo is judged; its certificate must be named by issuer and serial number and carry
// an RSA key of at most 4096 bits.
CryptoResult<VerifiedSignature> verify_signed_data(ByteView signature, ByteView content);

// Decrypts with one own certificate (DER) and its private key (PKCS#8 DER). The content key and every
// intermediate secret are wiped on every path.
CryptoResult<Bytes> decrypt_enveloped_data(ByteView message, ByteView certificate, ByteView private_key_pkcs8);

struct DecryptedContent {
    Bytes plaintext;
    // AuthEnvelopedData (AES-GCM): a changed ciphertext is refused. EnvelopedData (CBC) has no integrity
    // protection: changed blocks decrypt to changed plaintext.
    bool authenticated = false;
};
CryptoResult<DecryptedContent> decrypt_enveloped_content(ByteView message, ByteView certificate,
                                                         ByteView private_key_pkcs8);

// The content-encryption key from the first key-transport RecipientInfo of `recipient_infos` (the SET OF
// RecipientInfo) that names the certificate by issuer and serial number; that one decides, later ones
// are not tried. `NoMatchingRecipient` when none names it, `DecryptFailed` when the RSA step fails.
CryptoResult<SecretBytes> unwrap_content_key(const DerValue& recipient_infos, const CertificateFields& certificate,
                                             EVP_PKEY* private_key);

// The digest of `data` with SHA-1/256/384/512 named by its dotted OID.
CryptoResult<Bytes> digest_content(std::string_view digest_oid, ByteView data);

// A signingTime value (whole encoding: UTCTime YYMMDDHHMMSSZ or GeneralizedTime YYYYMMDDHHMMSSZ) as
// seconds since 1970; none for any other form, an impossible date or a time before 1970.
std::optional<std::uint64_t> parse_signing_time(ByteView value);

}  // namespace vn::crypto
