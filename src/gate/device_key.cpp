/*
 * Makes P-256 device keys from a secret 32-byte number, hands that number back for storage, and
 * signs with the key in ES256 form. Stored and freshly drawn numbers both go through from_scalar,
 * which checks the range and derives the public point. The finished object carries the OpenSSL
 * key, the two public coordinates and a ready-encoded proof header, and is shared as const.
 */
#include "gate/device_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "common/encoding.h"
#include "common/fail_fast.h"
#include "core/crypto/openssl_handles.h"

namespace vn::gate {

DeviceKey::~DeviceKey() { EVP_PKEY_free(pkey_); }

// Gives null for a wrong length, a number out of range or a failing OpenSSL call, so the caller
// decides whether to try again or do without a key.
std::shared_ptr<const DeviceKey> DeviceKey::from_scalar(ByteView scalar) {
    if (scalar.size() != 32) return nullptr;
    crypto::EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    crypto::BnCtx ctx(BN_CTX_new());
    crypto::Bignum d(BN_bin2bn(scalar.data(), int(scalar.size()), nullptr));
    if (!group || !ctx || !d) return nullptr;
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    // A valid private number lies between 1 and the group order minus 1.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) return nullptr;

    crypto::EcPoint pub(EC_POINT_new(group.get()));
    // The public point is the generator multiplied by the secret number, so only the number has to
    // be stored.
    if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) return nullptr;
    // One byte 0x04 for the uncompressed form, then 32 bytes of x and 32 bytes of y; the copies
    // into x_ and y_ below rely on these offsets.
    unsigned char point[65];
    if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, ctx.get()) != 65)
        return nullptr;

    crypto::ParamBuilder bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1)
        return nullptr;
    // The builder refers to `d` and `point` without copying them, so both must live until this
    // call.
    crypto::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    crypto::PKeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1) return nullptr;
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1 || !pkey) return nullptr;

    std::shared_ptr<DeviceKey> key(new DeviceKey());
    key->pkey_ = pkey;
    key->x_.assign(point + 1, point + 33);
    key->y_.assign(point + 33, point + 65);
    // Encoded once per key. It has to come after x_ and y_ are filled, since public_jwk reads
    // them.
    key->dpop_header_ = base64url_encode(dump_json(json{{"alg", "ES256"}, {"jwk", key->public_jwk()}, {"typ", "dpop+jwt"}}));
    return key;
}

Bytes DeviceKey::secret_scalar() const {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey_, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) fail_fast("Geraet");
    crypto::Bignum d(raw);
    Bytes out(32);
    // Pads with leading zeros: a number that fits in 31 bytes still gives 32, the only length
    // from_scalar takes.
    if (BN_bn2binpad(d.get(), out.data(), int(out.size())) != 32) fail_fast("Geraet");
    return out;
}

Bytes DeviceKey::public_point() const {
    Bytes out{0x04};
    out.insert(out.end(), x_.begin(), x_.end());
    out.insert(out.end(), y_.begin(), y_.end());
    return out;
}

json DeviceKey::public_jwk() const {
    return json{{"crv", "P-256"}, {"kty", "EC"}, {"x", base64url_encode(x_)}, {"y", base64url_encode(y_)}};
}

// OpenSSL returns the signature in DER, whose length varies; ES256 wants r and s as two fixed
// 32-byte halves, so it is decoded and written out again.
Result<Bytes> DeviceKey::sign_es256(ByteView data) const {
    crypto::MdCtx md(EVP_MD_CTX_new());
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey_) != 1)
        return fail(ErrorKind::crypto, "signing could not start");
    size_t len = 0;
    // Without a buffer this call only reports the largest possible size; the second call sets
    // `len` to the real one, which the decoder must use.
    if (EVP_DigestSign(md.get(), nullptr, &len, data.data(), data.size()) != 1)
        return fail(ErrorKind::crypto, "signing failed");
    Bytes der(len);
    if (EVP_DigestSign(md.get(), der.data(), &len, data.data(), data.size()) != 1)
        return fail(ErrorKind::crypto, "signing failed");
    // The decoder moves the pointer it is given, hence a separate one.
    const unsigned char* p = der.data();
    crypto::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, long(len)));
    if (!sig) return fail(ErrorKind::crypto, "unreadable signature");
    Bytes out(64);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
        return fail(ErrorKind::crypto, "signature too long");
    return out;
}

std::shared_ptr<const DeviceKey> generate_device_key() {
    // A random 32-byte value is out of range with a chance of about 2^-32; many misses mean a broken source.
    for (int attempt = 0; attempt < 64; ++attempt) {
        Bytes scalar(32);
        if (RAND_bytes(scalar.data(), int(scalar.size())) != 1) fail_fast("Geraet: keine Zufallszahlen");
        auto key = DeviceKey::from_scalar(scalar);
        // Wiped before the result is looked at, so refused numbers are cleared from memory too.
        OPENSSL_cleanse(scalar.data(), scalar.size());
        if (key) return key;
    }
    fail_fast("Geraet: kein gueltiger Schluessel");
}

std::shared_ptr<const DeviceKey> device_key_from_scalar(ByteView scalar) { return DeviceKey::from_scalar(scalar); }

Bytes device_key_bytes(const DeviceKey& key) { return key.secret_scalar(); }

}  // namespace vn::gate
