// write_signed_data and write_enveloped_data. Small structures are built as buffers of their own; the
// EnvelopedData's ciphertext, the only large part, is encrypted straight into the final buffer, whose
// lengths are known beforehand.
#include "core/crypto/cms_write.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/civil_date.h"
#include "core/crypto/cms_structures.h"
#include "core/crypto/der.h"
#include "core/crypto/oids.h"
#include "core/crypto/openssl_handles.h"
#include "core/crypto/secret.h"
#include "core/crypto/try.h"
#include "core/crypto/x509.h"

namespace vn::crypto {

namespace {

// The OBJECT IDENTIFIER value of a dotted OID of ours (well formed by construction).
Bytes oid_value(std::string_view dotted) {
    std::vector<std::uint64_t> arcs;
    std::uint64_t arc = 0;
    for (char c : dotted) {
        if (c == '.') {
            arcs.push_back(arc);
            arc = 0;
        } else {
            arc = arc * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    // The last arc has no dot after it, so the loop leaves it pending.
    arcs.push_back(arc);
    Bytes content;
    const auto put_arc = [&](std::uint64_t v) {
        // Ten groups of 7 bits hold 70 bits, enough for any 64-bit arc.
        std::uint8_t groups[10];
        int n = 0;
        // The body runs at least once, so an arc of 0 still yields one octet. Groups come out
        // lowest first and are written back in reverse, with 0x80 on all but the last: 840 = 6 *
        // 128 + 72 becomes 86 48.
        do {
            groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (n-- > 0) content.push_back(static_cast<std::uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
    };
    // The first two arcs share one number, 1.2 giving 42 (0x2A), so a dotted OID needs at least
    // two arcs here.
    put_arc(arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) put_arc(arcs[i]);
    return der_tlv(tag::kOid, content);
}

// The views may point at temporaries such as the result of oid_value: those live until the
// caller's full expression ends, and the bytes are copied before that.
Bytes concat(std::initializer_list<ByteView> parts) {
    std::size_t size = 0;
    for (ByteView p : parts) size += p.size();
    Bytes out;
    out.reserve(size);
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes sequence(std::initializer_list<ByteView> parts) { return der_tlv(tag::kSequence, concat(parts)); }

const Bytes kNull{tag::kNull, 0x00};

// AlgorithmIdentifier with NULL parameters.
Bytes algorithm_with_null(std::string_view dotted) { return sequence({oid_value(dotted), kNull}); }

// n must stay below 0x80: a set top bit would make the one-octet INTEGER negative.
Bytes small_integer(std::uint8_t n) { return {tag::kInteger, 0x01, n}; }

// IssuerAndSerialNumber of a certificate, its fields taken byte for byte.
Bytes issuer_and_serial(const CertificateFields& certificate) {
    // The issuer goes in as a complete encoding, while the serial is content octets only and gets
    // its INTEGER header here.
    return sequence({certificate.issuer, der_tlv(tag::kInteger, certificate.serial)});
}

// Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF AttributeValue }, one value.
Bytes attribute(std::string_view type, ByteView value) {
    // `value` must be a complete encoding. With a single element the SET needs no sorting.
    return sequence({oid_value(type), der_tlv(tag::kSet, value)});
}

// The header of a value whose content of `length` bytes follows.
void put_header(std::uint8_t tag_octet, std::size_t length, Bytes& out) {
    out.push_back(tag_octet);
    write_der_length(length, out);
}
// Must count exactly what put_header writes plus the content: 208 content bytes need a two-octet
// length, so 1 + 2 + 208 = 211.
std::size_t tlv_size(std::size_t length) { return 1 + der_length_size(length) + length; }

// Takes the oldest queued error and empties the queue, so that a later failure can't report a
// stale reason. The fallback serves when libcrypto queued nothing.
std::string openssl_reason(const char* fallback) {
    char text[256] = {};
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// A one-shot RSA operation (EVP_PKEY_sign, EVP_PKEY_encrypt) on a context that `ready` has set up:
// the size query, then the operation. A failure is `kind` with libcrypto's reason.
using PKeyOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t);
CryptoResult<Bytes> rsa_operation(EVP_PKEY* key, bool (*ready)(EVP_PKEY_CTX*), PKeyOperation operation,
                                  ByteView input, CryptoError::Kind kind) {
    PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    // With a null output the operation only stores an upper bound for the result size; the second
    // call takes `size` as the buffer's capacity and replaces it with the bytes written.
    std::size_t size = 0;
    if (!ctx || !ready(ctx.get()) || operation(ctx.get(), nullptr, &size, input.data(), input.size()) != 1)
        return crypto_fail(kind, openssl_reason("RSA nicht bereit"));
    Bytes out(size);
    if (operation(ctx.get(), out.data(), &size, input.data(), input.size()) != 1)
        return crypto_fail(kind, openssl_reason("RSA fehlgeschlagen"));
    // The result may be shorter than the bound from the size query.
    out.resize(size);
    return out;
}

// RSASSA-PKCS1-v1_5 over a SHA-256 digest (libcrypto writes the DigestInfo).
CryptoResult<Bytes> rsa_sign_sha256(EVP_PKEY* key, ByteView digest) {
    // `digest` must already be the 32-byte hash, since EVP_PKEY_sign does not hash its input. The
    // init call comes first because padding and digest are settings of an initialised operation.
    return rsa_operation(
        key,
        [](EVP_PKEY_CTX* ctx) {
            return EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
        },
        EVP_PKEY_sign, digest, CryptoError::Kind::SignFailed);
}

Bytes sha256(ByteView data) {
    Bytes out(32);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
    return out;
}

// Fills the buffer to its present size, so the caller fixes the length beforehand. RAND_bytes
// reports failure as 0 or -1, hence the comparison with 1.
CryptoStatus random_fill(SecretBytes& out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return crypto_fail(CryptoError::Kind::EncryptFailed, "Zufallsquelle nicht verfuegbar");
    return {};
}

// One KeyTransRecipientInfo: the content key under the certificate's RSA key, with fresh random padding.
CryptoResult<Bytes> key_trans_recipient(ByteView certificate_der, const SecretBytes& content_key) {
    VN_CRYPTO_TRY(certificate, read_certificate(certificate_der));
    auto key = signer_rsa_key(certificate.public_key_info);
    if (!key) return unsupported("Empfaengerzertifikat ohne RSA-Schluessel");
    VN_CRYPTO_TRY(encrypted, rsa_operation(
                                 key->get(),
                                 [](EVP_PKEY_CTX* ctx) {
                                     return EVP_PKEY_encrypt_init(ctx) == 1 &&
                                            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
                                 },
                                 EVP_PKEY_encrypt, content_key.view(), CryptoError::Kind::EncryptFailed));
    // Version 0 belongs to a recipient named by issuer and serial number, the same pair
    // unwrap_content_key searches for.
    return sequence({small_integer(0), issuer_and_serial(certificate), algorithm_with_null(oid::kRsaEncryption),
                     der_tlv(tag::kOctetString, encrypted)});
}

}  // namespace

// Sorts the caller's elements in place and returns them without a SET header, so the result can go
// under the SET tag or under a [0]. DER wants a SET OF in ascending order of the encoded octets.
Bytes der_set_of_content(std::span<Bytes> elements) {
    std::sort(elements.begin(), elements.end(), [](const Bytes& a, const Bytes& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    });
    Bytes out;
    // Sorting puts equal elements side by side, so comparing with the last one written finds every
    // duplicate, such as a signer certificate repeated in its chain.
    const Bytes* previous = nullptr;
    for (const Bytes& e : elements) {
        if (previous != nullptr && *previous == e) continue;  // a SET never holds one element twice
        out.insert(out.end(), e.begin(), e.end());
        previous = &e;
    }
    return out;
}

CryptoResult<Bytes> signing_time_value(std::int64_t seconds) {
    // Rounds down to whole days before 1970 too, where plain division would round towards zero and
    // leave a negative time of day. For -1, days is -(86400 / 86400) = -1 and rest is 86399, that
    // is 23:59:59 on 31 December 1969.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const std::int64_t rest = seconds - days * 86400;
    const CivilDate date = civil_from_days(days);
    // GeneralizedTime has room for exactly four year digits.
    if (date.year < 0 || date.year > 9999) return invalid_data("Signierzeit ausserhalb des Bereichs");
    const int hour = static_cast<int>(rest / 3600), minute = static_cast<int>(rest / 60 % 60),
              second = static_cast<int>(rest % 60);
    const int year = static_cast<int>(date.year);
    char text[64];
    // UTCTime carries two year digits, read as 1950 to 2049: 49 means 2049 and 50 means 1950. CMS
    // requires it within that span and GeneralizedTime outside it.
    if (year >= 1950 && year < 2050) {
        std::snprintf(text, sizeof text, "%02d%02u%02u%02d%02d%02dZ", year % 100, date.month, date.day, hour, minute,
                      second);
        return der_tlv(tag::kUtcTime, as_bytes(text));
    }
    std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02dZ", year, date.month, date.day, hour, minute, second);
    return der_tlv(tag::kGeneralizedTime, as_bytes(text));
}

CryptoResult<Bytes> write_signed_data(ByteView content, const SigningIdentity& signer, std::int64_t signing_time) {
    VN_CRYPTO_TRY(certificate, read_certificate(signer.certificate));
    VN_CRYPTO_TRY(key, detail::read_private_key(signer.private_key_pkcs8));
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return invalid_data("privater Schluessel nicht lesbar");
    {
        // A key that is not the certificate's would make a signature no recipient can check.
        const unsigned char* p = certificate.public_key_info.data();
        PKey public_key(d2i_PUBKEY(nullptr, &p, static_cast<long>(certificate.public_key_info.size())));
        if (!public_key || EVP_PKEY_eq(key.get(), public_key.get()) != 1)
            return crypto_fail(CryptoError::Kind::SignFailed, "privater Schluessel passt nicht zum Zertifikat");
    }
    // The content enters the result only through this hash, taken over the bytes as given; line
    // endings are not adjusted, so the caller must pass exactly what is sent.
    const Bytes content_digest = sha256(content);
    VN_CRYPTO_TRY(time_value, signing_time_value(signing_time));

    std::vector<Bytes> attributes;
    // The contentType attribute must name the same type as the encapsulated content info in
    // signed_data below, or verification fails.
    attributes.push_back(attribute(oid::kContentType, oid_value(oid::kData)));
    attributes.push_back(attribute(oid::kSigningTime, time_value));
    attributes.push_back(attribute(oid::kMessageDigest, der_tlv(tag::kOctetString, content_digest)));
    // Sorted once and used twice: under the SET tag for the signature and under [0] in the
    // SignerInfo. Both must hold identical bytes, or the signature won't match.
    const Bytes attributes_content = der_set_of_content(attributes);
    // Signed is the DER of the attributes under the SET OF tag, not the [0] they travel in.
    VN_CRYPTO_TRY(signature, rsa_sign_sha256(key.get(), sha256(der_tlv(tag::kSet, attributes_content))));
    // Everything after the signature is public data, so the private key is released early.
    key.reset();

    const Bytes sha256_id = algorithm_with_null(oid::kSha256);
    // Version 1 goes with a signer named by issuer and serial number. The order of the fields is
    // fixed by the SignerInfo syntax.
    const Bytes signer_info = sequence({small_integer(1), issuer_and_serial(certificate), sha256_id,
                                        der_tlv(tag::context(0), attributes_content),
                                        algorithm_with_null(oid::kSha256WithRsa), der_tlv(tag::kOctetString, signature)});

    std::vector<Bytes> certificates;
    certificates.emplace_back(signer.certificate.begin(), signer.certificate.end());
    for (const Bytes& c : signer.chain) {
        // Only the check matters, the parsed fields are dropped: one unreadable chain certificate
        // fails the whole call.
        VN_CRYPTO_CHECK(read_certificate(c));
        certificates.push_back(c);
    }
    // The encapsulated content info holds just the data OID and no content, which is what makes
    // the signature detached. sha256_id must match the digest algorithm inside signer_info.
    const Bytes signed_data =
        sequence({small_integer(1), der_tlv(tag::kSet, sha256_id), sequence({oid_value(oid::kData)}),
                  der_tlv(tag::context(0), der_set_of_content(certificates)), der_tlv(tag::kSet, signer_info)});
    return sequence({oid_value(oid::kSignedData), der_tlv(tag::context(0), signed_data)});
}

CryptoResult<Bytes> write_enveloped_data(ByteView content, std::span<const Bytes> recipient_certificates) {
    // A RecipientInfos set needs at least one element, and without one nobody could recover the
    // content key.
    if (recipient_certificates.empty()) return crypto_fail(CryptoError::Kind::EncryptFailed, "keine Empfaenger");
    // 32 bytes is the AES-256 key size. One key encrypts the content once, and each recipient gets
    // that key under its own RSA key.
    SecretBytes content_key(32);
    VN_CRYPTO_CHECK(random_fill(content_key));
    std::vector<Bytes> recipients;
    recipients.reserve(recipient_certificates.size());
    for (const Bytes& certificate : recipient_certificates) {
        // A single unusable certificate aborts the message, so no recipient is silently left out.
        // The random padding makes two entries for the same certificate differ, so
        // der_set_of_content keeps both.
        VN_CRYPTO_TRY(info, key_trans_recipient(certificate, content_key));
        recipients.push_back(std::move(info));
    }
    SecretBytes iv(16);  // not secret; SecretBytes only for its fixed size
    VN_CRYPTO_CHECK(random_fill(iv));

    const Bytes version = small_integer(0);
    const Bytes recipient_set = der_tlv(tag::kSet, der_set_of_content(recipients));
    const Bytes data_type = oid_value(oid::kData);
    const Bytes algorithm = sequence({oid_value(oid::kAes256Cbc), der_tlv(tag::kOctetString, iv.view())});
    const Bytes envelope_type = oid_value(oid::kEnvelopedData);
    // PKCS#7 padding adds 1 to 16 bytes: a whole block when the length is a multiple of 16.
    const std::size_t cipher_size = (content.size() / 16 + 1) * 16;
    // Keeps the content length and the padded ciphertext length within int, the type
    // EVP_EncryptUpdate uses for its sizes.
    if (content.size() > static_cast<std::size_t>(INT32_MAX - 32))
        return crypto_fail(CryptoError::Kind::EncryptFailed, "Inhalt zu gross");
    // Sizes are worked out from the inside outwards, because each header's own length depends on
    // the content it encloses. For 200 content bytes, cipher_size is (12 + 1) * 16 = 208.
    const std::size_t info_content = data_type.size() + algorithm.size() + tlv_size(cipher_size);
    const std::size_t enveloped_content = version.size() + recipient_set.size() + tlv_size(info_content);
    const std::size_t wrapper_content = tlv_size(enveloped_content);
    const std::size_t outer_content = envelope_type.size() + tlv_size(wrapper_content);

    Bytes out;
    out.reserve(tlv_size(outer_content));
    // Headers are written from the outside inwards with the sizes computed above. A field added or
    // changed here must be counted there too, or the enclosing lengths no longer fit.
    put_header(tag::kSequence, outer_content, out);
    out.insert(out.end(), envelope_type.begin(), envelope_type.end());
    put_header(tag::context(0), wrapper_content, out);
    put_header(tag::kSequence, enveloped_content, out);
    out.insert(out.end(), version.begin(), version.end());
    out.insert(out.end(), recipient_set.begin(), recipient_set.end());
    put_header(tag::kSequence, info_content, out);
    out.insert(out.end(), data_type.begin(), data_type.end());
    out.insert(out.end(), algorithm.begin(), algorithm.end());
    // The primitive [0] replaces the OCTET STRING tag (implicit tagging), so the ciphertext
    // follows this header directly.
    put_header(tag::context_primitive(0), cipher_size, out);
    // An offset rather than a pointer, since it stays valid if resize moves the buffer.
    const std::size_t at = out.size();
    out.resize(at + cipher_size);

    CipherCtx ctx(EVP_CIPHER_CTX_new());  // its free cleanses the key schedule
    int written = 0, last = 0;
    // Update writes whole blocks and Final the padded rest: 100 content bytes give 96 + 16 = 112,
    // empty content gives 0 + 16. The sum must equal cipher_size because the headers already
    // announce that length.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, content_key.data(), iv.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out.data() + at, &written, content.data(), static_cast<int>(content.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out.data() + at + written, &last) == 1 &&
        static_cast<std::size_t>(written) + static_cast<std::size_t>(last) == cipher_size;
    if (!ok) return crypto_fail(CryptoError::Kind::EncryptFailed, openssl_reason("AES-Verschluesselung fehlgeschlagen"));
    return out;
}

}  // namespace vn::crypto
