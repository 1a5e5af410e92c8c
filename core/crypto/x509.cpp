/*
 * Reads certificates as views into their DER, matches them against a signer's identifier and loads
 * their RSA keys. read_certificate supplies the fields; issuer_and_serial_names compares the
 * serial number and issuer among them, and signer_rsa_key takes the public key info. The views are
 * valid only as long as the caller's bytes, while public_key_info_der returns a copy and
 * signer_rsa_key a key the caller owns.
 */
#include "core/crypto/x509.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/crypto/ber.h"
#include "core/crypto/oids.h"
#include "core/crypto/try.h"

namespace vn::crypto {

// The discarded reads are needed to reach the next field. Reading stops after the public key info,
// so extensions and the certificate's own signature are neither parsed nor checked.
CryptoResult<CertificateFields> read_certificate(ByteView der) {
    VN_CRYPTO_TRY(cert, read_der_whole(der, tag::kSequence));
    VN_CRYPTO_TRY(outer, enter(cert));
    VN_CRYPTO_TRY(tbs_value, outer.read(tag::kSequence));
    VN_CRYPTO_TRY(tbs, enter(tbs_value));
    // Optional because version 1 certificates leave it out.
    VN_CRYPTO_CHECK(tbs.read_optional(tag::context(0)));  // version
    VN_CRYPTO_TRY(serial, tbs.read(tag::kInteger));
    VN_CRYPTO_CHECK(tbs.read(tag::kSequence));  // signature algorithm
    VN_CRYPTO_TRY(issuer, tbs.read(tag::kSequence));
    VN_CRYPTO_CHECK(tbs.read(tag::kSequence));  // validity
    VN_CRYPTO_TRY(subject, tbs.read(tag::kSequence));
    VN_CRYPTO_TRY(spki, tbs.read(tag::kSequence));
    // The serial is kept as bare content for a byte comparison; the others keep tag and length
    // because they are parsed again as whole values.
    return CertificateFields{cert.encoding, serial.content, issuer.encoding, subject.encoding, spki.encoding};
}

namespace {

// A Name as its RDNs, each as its attributes (type OID content, value tag, value content).
struct Attribute {
    ByteView type;
    std::uint8_t value_tag;
    ByteView value;
    bool operator==(const Attribute& o) const {
        return value_tag == o.value_tag && std::ranges::equal(type, o.type) && std::ranges::equal(value, o.value);
    }
};

// Keeps the nesting, so two attributes in one RDN differ from the same two in separate RDNs.
CryptoResult<std::vector<std::vector<Attribute>>> read_name(ByteView der) {
    VN_CRYPTO_TRY(name, read_der_whole(der, tag::kSequence));
    VN_CRYPTO_TRY(rdns, enter(name));
    std::vector<std::vector<Attribute>> out;
    while (!rdns.at_end()) {
        VN_CRYPTO_TRY(rdn, rdns.read(tag::kSet));
        VN_CRYPTO_TRY(atvs, enter(rdn));
        // The reference stays valid because `out` grows again only in the next round.
        auto& attributes = out.emplace_back();
        while (!atvs.at_end()) {
            VN_CRYPTO_TRY(atv, atvs.read(tag::kSequence));
            VN_CRYPTO_TRY(fields, enter(atv));
            VN_CRYPTO_TRY(type, fields.read(tag::kOid));
            VN_CRYPTO_TRY(value, fields.read_any());
            VN_CRYPTO_CHECK(fields.finish());
            attributes.push_back({type.content, value.tag, value.content});
        }
    }
    return out;
}

// The serial number and issuer of an IssuerAndSerialNumber.
CryptoResult<std::pair<ByteView, ByteView>> read_issuer_and_serial(ByteView der) {
    VN_CRYPTO_TRY(sid, read_der_whole(der, tag::kSequence));
    VN_CRYPTO_TRY(fields, enter(sid));
    VN_CRYPTO_TRY(issuer, fields.read(tag::kSequence));
    VN_CRYPTO_TRY(serial, fields.read(tag::kInteger));
    VN_CRYPTO_CHECK(fields.finish());
    // Same shapes as in CertificateFields: the issuer whole for names_equal, the serial as
    // content.
    return std::pair{issuer.encoding, serial.content};
}

// The algorithm OID of a SubjectPublicKeyInfo.
CryptoResult<std::string> key_algorithm(ByteView der) {
    VN_CRYPTO_TRY(spki, read_der_whole(der, tag::kSequence));
    VN_CRYPTO_TRY(fields, enter(spki));
    VN_CRYPTO_TRY(algorithm, fields.read(tag::kSequence));
    VN_CRYPTO_TRY(algorithm_fields, enter(algorithm));
    VN_CRYPTO_TRY(oid, algorithm_fields.read(tag::kOid));
    return oid_text(oid.content);
}

}  // namespace

bool names_equal(ByteView a, ByteView b) {
    auto left = read_name(a);
    auto right = read_name(b);
    return left && right && *left == *right;
}

bool issuer_and_serial_names(ByteView issuer_and_serial, const CertificateFields& certificate) {
    auto sid = read_issuer_and_serial(issuer_and_serial);
    // The serial is the cheap test and rules out most candidates before any Name is parsed.
    if (!sid || !std::ranges::equal(sid->second, certificate.serial)) return false;
    if (names_equal(sid->first, certificate.issuer)) return true;
    // Tried only when the bytes as they came do not match. If the certificate holds an RDN's
    // attributes as B, A and the identifier has them sorted as A, B, the first comparison fails
    // and this one succeeds.
    auto normalised = normalize_ber(certificate.issuer);
    return normalised && names_equal(sid->first, *normalised);
}

CryptoResult<Bytes> public_key_info_der(ByteView certificate) {
    auto fields = read_certificate(certificate);
    if (!fields) return std::unexpected(fields.error());
    return Bytes(fields->public_key_info.begin(), fields->public_key_info.end());
}

void PublicKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

CryptoResult<RsaPublicKey> signer_rsa_key(ByteView public_key_info) {
    auto refused = [] { return unsupported("Zertifikat ohne RSA-Schluessel"); };
    // The algorithm is read from the bytes themselves: only rsaEncryption, not RSASSA-PSS keys.
    auto algorithm = key_algorithm(public_key_info);
    // A key info that cannot be parsed gets the same error as a foreign algorithm; the parser's
    // own error is dropped.
    if (!algorithm || *algorithm != oid::kRsaEncryption) return refused();
    // d2i_PUBKEY advances the pointer it is given, so it gets a local one.
    const unsigned char* p = public_key_info.data();
    RsaPublicKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key_info.size())));
    // A null key means that libcrypto could not decode it, and must be tested before the other
    // calls. 4096 bits pass, 4097 do not.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) > 4096) return refused();
    return key;
}

}  // namespace vn::crypto
