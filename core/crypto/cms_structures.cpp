/*
 * Takes apart the small DER structures that signed and enveloped data share, and maps digest OIDs
 * to libcrypto digests. The two SEQUENCE readers take the fields in their fixed order and then
 * demand that nothing is left, so a surplus field is an error. Private keys go through libcrypto's
 * own decoder instead, under the same whole-input rule.
 */
#include "core/crypto/cms_structures.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/crypto/oids.h"
#include "core/crypto/try.h"

namespace vn::crypto::detail {

// The returned digest belongs to libcrypto and must not be freed.
const EVP_MD* digest_by_oid(std::string_view oid) {
    if (oid == oid::kSha1) return EVP_sha1();
    if (oid == oid::kSha256) return EVP_sha256();
    if (oid == oid::kSha384) return EVP_sha384();
    if (oid == oid::kSha512) return EVP_sha512();
    return nullptr;
}

CryptoResult<AlgorithmId> read_algorithm(const DerValue& value) {
    if (value.tag != tag::kSequence) return invalid_data("DER: AlgorithmIdentifier ist keine SEQUENCE");
    VN_CRYPTO_TRY(fields, enter(value));
    VN_CRYPTO_TRY(oid, fields.read(tag::kOid));
    AlgorithmId out;
    VN_CRYPTO_TRY(dotted, oid_text(oid.content));
    out.oid = std::move(dotted);
    if (!fields.at_end()) {
        VN_CRYPTO_TRY(parameters, fields.read_any());
        out.parameters = parameters;
    }
    VN_CRYPTO_CHECK(fields.finish());
    return out;
}

CryptoResult<ContentInfo> read_content_info(ByteView der) {
    VN_CRYPTO_TRY(info, read_der_whole(der, tag::kSequence));
    VN_CRYPTO_TRY(fields, enter(info));
    VN_CRYPTO_TRY(type, fields.read(tag::kOid));
    VN_CRYPTO_TRY(wrapper, fields.read(tag::context(0)));
    VN_CRYPTO_CHECK(fields.finish());
    VN_CRYPTO_TRY(inner, enter(wrapper));
    VN_CRYPTO_TRY(content, inner.read_any());  // any type: the content type decides which
    VN_CRYPTO_CHECK(inner.finish());
    VN_CRYPTO_TRY(dotted, oid_text(type.content));
    return ContentInfo{std::move(dotted), content};
}

CryptoResult<PKey> read_private_key(ByteView pkcs8) {
    const unsigned char* p = pkcs8.data();
    // d2i moves p past the bytes it decoded, so p standing at the end of the input proves that
    // nothing trails the key.
    Pkcs8Key info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size())));
    PKey key(info && p == pkcs8.data() + pkcs8.size() ? EVP_PKCS82PKEY(info.get()) : nullptr);
    if (!key) return invalid_data("privater Schluessel nicht lesbar");
    return key;
}

}  // namespace vn::crypto::detail
