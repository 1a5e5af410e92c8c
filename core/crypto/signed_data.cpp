// verify_signed_data and its steps.
#include <algorithm>
#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/civil_date.h"
#include "core/crypto/ber.h"
#include "core/crypto/cms.h"
#include "core/crypto/cms_structures.h"
#include "core/crypto/der.h"
#include "core/crypto/oids.h"
#include "core/crypto/openssl_handles.h"
#include "core/crypto/try.h"
#include "core/crypto/x509.h"

namespace vn::crypto {
using detail::AlgorithmId;
using detail::digest_by_oid;
using detail::read_algorithm;
using detail::read_content_info;

namespace {

// One parsed signer. Apart from the algorithm OIDs, what it holds points into the normalised DER
// that verify_signed_data keeps in `der`, so it must not outlive that buffer.
struct SignerInfo {
    DerValue sid;
    AlgorithmId digest;
    std::optional<DerValue> signed_attributes;  // [0] IMPLICIT SET OF Attribute
    AlgorithmId signature_algorithm;
    ByteView signature;
};

// The reads follow the order of the fields in the encoding, since each one moves the reader
// forward. The first that fails returns its error from here through the macros.
CryptoResult<SignerInfo> read_signer_info(const DerValue& value) {
    if (value.tag != tag::kSequence) return invalid_data("DER: SignerInfo ist keine SEQUENCE");
    VN_CRYPTO_TRY(fields, enter(value));
    SignerInfo out;
    VN_CRYPTO_CHECK(fields.read(tag::kInteger));  // version
    // The identifier comes in more than one form with different tags, so any tag is taken here;
    // verify_signed_data decides by the tag whether it can be used.
    VN_CRYPTO_TRY(sid, fields.read_any());
    out.sid = sid;
    VN_CRYPTO_TRY(digest_value, fields.read(tag::kSequence));
    VN_CRYPTO_TRY(digest, read_algorithm(digest_value));
    out.digest = std::move(digest);
    // Absence is kept as an empty optional, because it changes what was signed: the digest of the
    // attributes when they are present, the digest of the content when not.
    VN_CRYPTO_TRY(attributes, fields.read_optional(tag::context(0)));
    out.signed_attributes = attributes;
    VN_CRYPTO_TRY(algorithm_value, fields.read(tag::kSequence));
    VN_CRYPTO_TRY(algorithm, read_algorithm(algorithm_value));
    out.signature_algorithm = std::move(algorithm);
    VN_CRYPTO_TRY(signature, fields.read(tag::kOctetString));
    out.signature = signature.content;
    VN_CRYPTO_CHECK(fields.read_optional(tag::context(1)));  // unsigned attributes
    VN_CRYPTO_CHECK(fields.finish());
    return out;
}

// The first value of the first attribute with `type`, or none when the attribute is missing or has no
// value.
CryptoResult<std::optional<DerValue>> first_attribute_value(const DerValue& attributes, std::string_view type) {
    VN_CRYPTO_TRY(list, enter(attributes));
    while (!list.at_end()) {
        VN_CRYPTO_TRY(attribute, list.read(tag::kSequence));
        VN_CRYPTO_TRY(fields, enter(attribute));
        VN_CRYPTO_TRY(oid, fields.read(tag::kOid));
        VN_CRYPTO_TRY(values, fields.read(tag::kSet));
        VN_CRYPTO_CHECK(fields.finish());
        VN_CRYPTO_TRY(dotted, oid_text(oid.content));
        // Attributes before the match must still parse as an OID and a SET, or the lookup ends
        // with an error; those after the match are not read.
        if (dotted != type) continue;
        VN_CRYPTO_TRY(value_list, enter(values));
        if (value_list.at_end()) return std::optional<DerValue>{};
        VN_CRYPTO_TRY(first, value_list.read_any());
        return std::optional<DerValue>(first);
    }
    return std::optional<DerValue>{};
}

// RSASSA-PSS parameters: the hash OID (default SHA-1) and the salt length (default 20).
CryptoResult<std::pair<std::string, std::uint32_t>> read_pss_parameters(const std::optional<DerValue>& parameters) {
    std::pair<std::string, std::uint32_t> out{std::string(oid::kSha1), 20};
    // Each field replaces its default on its own. Parameters that hold just [2] with 32 give SHA-1
    // and 32, which verify_signature_value then accepts only for a signer whose digest is SHA-1
    // too.
    if (!parameters) return out;
    if (parameters->tag != tag::kSequence) return invalid_data("DER: PSS-Parameter sind keine SEQUENCE");
    VN_CRYPTO_TRY(fields, enter(*parameters));
    VN_CRYPTO_TRY(hash, fields.read_optional(tag::context(0)));
    if (hash) {
        VN_CRYPTO_TRY(algorithm_value, read_explicit(*hash, tag::kSequence));
        VN_CRYPTO_TRY(algorithm, read_algorithm(algorithm_value));
        out.first = std::move(algorithm.oid);
    }
    VN_CRYPTO_CHECK(fields.read_optional(tag::context(1)));  // mask generation: MGF1 with the same hash
    VN_CRYPTO_TRY(salt, fields.read_optional(tag::context(2)));
    if (salt) {
        VN_CRYPTO_TRY(number, read_explicit(*salt, tag::kInteger));
        VN_CRYPTO_TRY(length, der_small_uint(number));
        out.second = length;
    }
    VN_CRYPTO_CHECK(fields.read_optional(tag::context(3)));  // trailer field
    VN_CRYPTO_CHECK(fields.finish());
    return out;
}

// `signed_value` is a finished digest, not the message: EVP_PKEY_verify does no hashing itself. It
// must therefore have been made with the signer's digest algorithm, the one that `md` is chosen
// from below. The key is borrowed, not freed.
CryptoStatus verify_signature_value(EVP_PKEY* key, const SignerInfo& signer, ByteView signed_value) {
    const std::string& algorithm = signer.signature_algorithm.oid;
    const EVP_MD* md = nullptr;
    bool pss = false;
    int salt = 0;
    if (algorithm == oid::kRsassaPss) {
        VN_CRYPTO_TRY(parameters, read_pss_parameters(signer.signature_algorithm.parameters));
        if (parameters.first != signer.digest.oid)
            return signature_invalid("PSS-Hash weicht vom Hash der Signatur ab");
        md = digest_by_oid(parameters.first);
        if (md == nullptr) return unsupported("Hashverfahren " + parameters.first);
        // OpenSSL takes the salt length as an int and gives negative values special meanings.
        // Without this bound 0xFFFFFFFF would become -1, which asks for a salt as long as the
        // digest instead of the length stated.
        if (parameters.second > 0x7FFFFFFF) return signature_invalid("Signaturwert passt nicht");
        pss = true;
        salt = static_cast<int>(parameters.second);
    } else {
        if (std::ranges::find(oid::kPkcs1Signatures, algorithm) == std::end(oid::kPkcs1Signatures))
            return unsupported("Signaturverfahren " + algorithm);
        // The hash inside the signature algorithm's name is not compared; the digest algorithm decides.
        const std::string& d = signer.digest.oid;
        // digest_content has already refused a digest OID unknown to digest_by_oid before this
        // function is called, so the last arm is not reached with an arbitrary OID.
        md = d == oid::kSha256 ? EVP_sha256() : d == oid::kSha384 ? EVP_sha384() : d == oid::kSha512 ? EVP_sha512() : EVP_sha1();
    }
    PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    // The context must be initialised for verification before it takes settings. The chain stops
    // at the first call that fails, and a failed setup ends in the same error as a wrong
    // signature.
    bool ready = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
                 EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1;
    // These two settings belong to PSS, and OpenSSL refuses the salt length under PKCS#1 v1.5
    // padding, so they come after the padding is set and only for PSS.
    if (ready && pss)
        ready = EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt) == 1;
    // Only 1 means a match; a mismatch gives 0 and other failures may be negative, so a plain test
    // for non-zero would accept errors.
    if (!ready || EVP_PKEY_verify(ctx.get(), signer.signature.data(), signer.signature.size(), signed_value.data(),
                                  signed_value.size()) != 1)
        return signature_invalid("Signaturwert passt nicht");
    return {};
}

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// Used for the content and again for the re-tagged signed attributes, so both digests come from
// the same algorithm.
CryptoResult<Bytes> digest_content(std::string_view digest_oid, ByteView data) {
    const EVP_MD* md = digest_by_oid(digest_oid);
    if (md == nullptr) return unsupported("Hashverfahren " + std::string(digest_oid));
    // EVP_Digest writes through a raw pointer, so the buffer needs its full size beforehand;
    // `size` then receives the count written.
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1)
        return unsupported("Hashverfahren " + std::string(digest_oid));
    out.resize(size);
    return out;
}

// Expects the whole encoding with tag and length, not just the text. Whatever it cannot accept
// gives an empty result, not an error.
std::optional<std::uint64_t> parse_signing_time(ByteView value) {
    // The expected tag is taken from the input itself and narrowed to the two time types
    // afterwards; the test for empty input keeps value[0] in range.
    auto time = read_der_whole(value, value.empty() ? 0 : value[0]);
    if (!time || (time->tag != tag::kUtcTime && time->tag != tag::kGeneralizedTime)) return std::nullopt;
    ByteView c = time->content;
    const std::size_t year_digits = time->tag == tag::kUtcTime ? 2 : 4;
    // Ten digits follow the year, then the Z: 13 characters for UTCTime, 15 for GeneralizedTime.
    // Fractions of a second, omitted seconds and numeric offsets are thereby refused.
    if (c.size() != year_digits + 11 || c.back() != 'Z') return std::nullopt;
    if (!std::all_of(c.begin(), c.end() - 1, is_digit)) return std::nullopt;
    // Does no checks of its own: it relies on the length and digit tests above.
    auto number = [&](std::size_t at, std::size_t digits) {
        unsigned n = 0;
        for (std::size_t i = 0; i < digits; ++i) n = n * 10 + (c[at + i] - '0');
        return n;
    };
    unsigned year = number(0, year_digits);
    // Two digits cover 1950 to 2049: 49 becomes 2049 and 50 becomes 1950, which the lower bound of
    // 1970 below then refuses.
    if (year_digits == 2) year += year < 50 ? 2000 : 1900;
    const std::size_t o = year_digits;
    const unsigned month = number(o, 2), day = number(o + 2, 2), hour = number(o + 4, 2), minute = number(o + 6, 2),
                   second = number(o + 8, 2);
    // Years before 1970 are out because the result is unsigned seconds. The month must be known to
    // be 1 to 12 before days_in_month is asked about it on the next line.
    if (year < 1970 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
    const auto days = days_from_civil(year, month, day);
    // The time of day is added to whole days: 03:04:05 adds 10800 + 240 + 5 = 11045 seconds.
    return static_cast<std::uint64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

// Checks a detached signature in steps: parse the container, find the signer's certificate, tie
// the content to the signed bytes, then check the signature value with that certificate's RSA key.
// Success means that content and signature fit this key; the certificate's issuer chain and
// validity period take no part in the result.
CryptoResult<VerifiedSignature> verify_signed_data(ByteView signature, ByteView content) {
    // `der` owns the bytes that the parsed fields, certificates and signer below point into, so it
    // has to live until the result has been copied out.
    VN_CRYPTO_TRY(der, normalize_ber(signature));
    VN_CRYPTO_TRY(info, read_content_info(der));
    if (info.type != oid::kSignedData) return unsupported("Inhaltstyp " + info.type);
    if (info.content.tag != tag::kSequence) return invalid_data("DER: SignedData ist keine SEQUENCE");
    VN_CRYPTO_TRY(fields, enter(info.content));
    VN_CRYPTO_CHECK(fields.read(tag::kInteger));  // version
    VN_CRYPTO_CHECK(fields.read(tag::kSet));      // digest algorithms
    VN_CRYPTO_TRY(encapsulated, fields.read(tag::kSequence));
    VN_CRYPTO_TRY(certificates_field, fields.read_optional(tag::context(0)));
    VN_CRYPTO_CHECK(fields.read_optional(tag::context(1)));  // revocation lists
    VN_CRYPTO_TRY(signer_infos, fields.read(tag::kSet));
    VN_CRYPTO_CHECK(fields.finish());

    VN_CRYPTO_TRY(encapsulated_fields, enter(encapsulated));
    VN_CRYPTO_CHECK(encapsulated_fields.read(tag::kOid));
    VN_CRYPTO_TRY(embedded, encapsulated_fields.read_optional(tag::context(0)));
    VN_CRYPTO_CHECK(encapsulated_fields.finish());
    // The content is the caller's `content` argument, so a container that brings its own is turned
    // away instead of leaving two candidates.
    if (embedded) return unsupported("Signatur mit eingebettetem Inhalt");

    if (!certificates_field) return signature_invalid("Signatur ohne Zertifikat");
    // Only plain X.509 certificates count; other certificate formats and unreadable ones are skipped.
    std::vector<CertificateFields> certificates;
    {
        VN_CRYPTO_TRY(list, enter(*certificates_field));
        while (!list.at_end()) {
            VN_CRYPTO_TRY(value, list.read_any());
            if (value.tag != tag::kSequence) continue;
            if (auto cert = read_certificate(value.encoding)) certificates.push_back(*cert);
        }
    }
    VN_CRYPTO_TRY(signer_list, enter(signer_infos));
    if (signer_list.at_end()) return signature_invalid("Signatur ohne Unterzeichner");
    // The first entry of the normalised set decides the result; further signers are not read.
    VN_CRYPTO_TRY(first_signer, signer_list.read_any());
    VN_CRYPTO_TRY(signer, read_signer_info(first_signer));

    // Only the IssuerAndSerialNumber form can name a certificate.
    const CertificateFields* signer_cert = nullptr;
    if (signer.sid.tag == tag::kSequence) {
        auto found = std::ranges::find_if(certificates, [&](const CertificateFields& c) {
            return issuer_and_serial_names(signer.sid.encoding, c);
        });
        // Points into `certificates`, so that vector must not grow or move from here on.
        if (found != certificates.end()) signer_cert = &*found;
    }
    // Reached when the identifier has another form, when no certificate matches, and when the
    // matching one was skipped above as unreadable.
    if (signer_cert == nullptr) return signature_invalid("Zertifikat des Unterzeichners fehlt");

    VN_CRYPTO_TRY(content_digest, digest_content(signer.digest.oid, content));
    Bytes signed_value;
    if (signer.signed_attributes) {
        VN_CRYPTO_TRY(message_digest, first_attribute_value(*signer.signed_attributes, oid::kMessageDigest));
        if (!message_digest) return signature_invalid("messageDigest fehlt");
        if (message_digest->tag != tag::kOctetString)
            return invalid_data("DER: messageDigest ist kein OCTET STRING");
        // With attributes present the signature covers them and not the content directly. This
        // comparison is the only link between the two: without it, valid attributes would pass
        // with any content.
        if (!std::ranges::equal(message_digest->content, content_digest))
            return signature_invalid("Inhalt wurde veraendert");
        // What was signed is the DER of the attributes under the SET OF tag, not the [0] they travel in.
        VN_CRYPTO_TRY(attributes_digest,
                      digest_content(signer.digest.oid, der_tlv(tag::kSet, signer.signed_attributes->content)));
        signed_value = std::move(attributes_digest);
    } else {
        signed_value = std::move(content_digest);
    }

    // The key is loaded after the digest comparison, so changed content is reported as such even
    // when the key would be refused.
    VN_CRYPTO_TRY(key, signer_rsa_key(signer_cert->public_key_info));
    VN_CRYPTO_CHECK(verify_signature_value(key.get(), signer, signed_value));

    VerifiedSignature out;
    // Copied, because the views end with `der`. The signer's certificate is also among the
    // `certificates` copied below.
    out.signer_certificate.assign(signer_cert->encoding.begin(), signer_cert->encoding.end());
    out.certificates.reserve(certificates.size());
    for (const auto& c : certificates) out.certificates.emplace_back(c.encoding.begin(), c.encoding.end());
    if (signer.signed_attributes) {
        // No VN_CRYPTO_TRY here: the signature has already been verified, and a signing time that
        // is missing or unreadable only leaves the field empty. The first test is for an error,
        // the second for absence.
        auto time = first_attribute_value(*signer.signed_attributes, oid::kSigningTime);
        if (time && *time) out.signing_time = parse_signing_time((*time)->encoding);
    }
    return out;
}

}  // namespace vn::crypto
