/*
 * Performs the receiving half of an HPKE exchange with libcrypto primitives. The sender's point
 * and the device key give a Diffie-Hellman value, which a first extract-and-expand pass turns into
 * the shared secret. A second pass, bound to the cipher suite and the info text, derives the AEAD
 * key and nonce that open the envelope. Helpers report failure as an empty buffer or a null key.
 */
#include "secure/keys/key_envelope.h"

#include <array>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "core/crypto/openssl_handles.h"
#include "gate/device_key.h"

namespace vn::secure {

namespace {

constexpr std::uint16_t kKemId = 0x0010;  // DHKEM(P-256, HKDF-SHA256)
constexpr std::uint16_t kKdfId = 0x0001;  // HKDF-SHA256
constexpr std::uint16_t kAes256GcmId = 0x0002;
constexpr std::size_t kHashSize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// An uncompressed point: the byte 0x04, then X and Y of 32 bytes each.
constexpr std::size_t kPointSize = 65;

// High byte first, the order HPKE uses for its integers: 0x0010 becomes 00 10.
void append_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Five bytes, "KEM" 00 10. The AEAD is not named here, so the shared secret comes out the same
// whichever cipher follows.
Bytes kem_suite_id() {
    Bytes id;
    append_bytes(id, std::string_view("KEM"));
    append_u16(id, kKemId);
    return id;
}

// Ten bytes that bind the key schedule to all three algorithms; with AES-256-GCM they are "HPKE"
// 00 10 00 01 00 02.
Bytes hpke_suite_id(std::uint16_t aead_id) {
    Bytes id;
    append_bytes(id, std::string_view("HPKE"));
    append_u16(id, kKemId);
    append_u16(id, kKdfId);
    append_u16(id, aead_id);
    return id;
}

// HKDF-Extract (RFC 5869): HMAC-SHA256 keyed with the salt (an empty salt is the same as zeros).
crypto::SecretBytes extract(ByteView salt, ByteView ikm) {
    crypto::SecretBytes prk(kHashSize);
    unsigned int len = 0;
    static const std::uint8_t zero = 0;
    // An empty view may hold a null pointer; the static byte gives HMAC a real address to go with
    // the length of zero.
    const void* key = salt.empty() ? &zero : salt.data();
    if (!HMAC(EVP_sha256(), key, static_cast<int>(salt.size()), ikm.data(), ikm.size(), prk.data(), &len) ||
        len != kHashSize)
        return {};
    return prk;
}

// HKDF-Expand (RFC 5869) for at most 255 blocks.
crypto::SecretBytes expand(ByteView prk, ByteView info, std::size_t length) {
    crypto::SecretBytes out(length);
    Bytes block;
    std::size_t done = 0;
    // Each block is the HMAC of the previous block, the info and a one-byte counter that starts at
    // 1; the first round has no previous block. For 12 bytes a single round runs and 12 of its 32
    // bytes are kept. The counter's width is what limits the length to 255 * 32 = 8160 bytes.
    for (std::uint8_t counter = 1; done < length; ++counter) {
        Bytes input = block;
        append_bytes(input, info);
        input.push_back(counter);
        std::array<std::uint8_t, kHashSize> t{};
        unsigned int len = 0;
        if (!HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), input.data(), input.size(), t.data(), &len))
            return {};
        crypto::wipe(input);
        crypto::wipe(block);
        // The next round needs the whole block, even when only a part of it is copied out.
        block.assign(t.begin(), t.end());
        std::size_t take = std::min(kHashSize, length - done);
        std::copy_n(t.begin(), take, out.data() + done);
        crypto::wipe(t.data(), t.size());
        done += take;
    }
    crypto::wipe(block);
    return out;
}

// The version text, suite and label in front of the key material separate the steps, so the same
// secret used under two labels gives unrelated results.
crypto::SecretBytes labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
    Bytes input;
    append_bytes(input, std::string_view("HPKE-v1"));
    append_bytes(input, suite);
    append_bytes(input, label);
    append_bytes(input, ikm);
    auto prk = extract(salt, input);
    crypto::wipe(input);
    return prk;
}

crypto::SecretBytes labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info,
                                   std::size_t length) {
    Bytes labeled;
    // The length is part of the hashed input, so a 16-byte key is not simply the first half of a
    // 32-byte one. It has to fit into 16 bits.
    append_u16(labeled, static_cast<std::uint16_t>(length));
    append_bytes(labeled, std::string_view("HPKE-v1"));
    append_bytes(labeled, suite);
    append_bytes(labeled, label);
    append_bytes(labeled, info);
    return expand(prk, labeled, length);
}

crypto::PKey p256_public_key(ByteView point) {
    crypto::ParamBuilder bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return nullptr;
    crypto::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    crypto::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    // From here the handle owns the key, so a failed check below frees it.
    crypto::PKey key(raw);
    // fromdata does not prove the point lies on the curve; the public check does.
    crypto::PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

// The first derive call has no buffer and only asks for the size; the second writes the secret. A
// P-256 secret is the 32-byte X coordinate, and any other size counts as failure.
crypto::SecretBytes ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
    crypto::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len != kHashSize)
        return {};
    crypto::SecretBytes dh(len);
    if (EVP_PKEY_derive(ctx.get(), dh.data(), &len) != 1 || len != kHashSize) return {};
    return dh;
}

}  // namespace

std::optional<HpkeContext> hpke_receiver_context(const gate::DeviceKey& recipient, ByteView enc, ByteView info,
                                                 std::size_t key_size, std::uint16_t aead_id) {
    // Compressed and other point forms stop here, before OpenSSL parses them.
    if (enc.size() != kPointSize || enc[0] != 0x04) return std::nullopt;
    auto peer = p256_public_key(enc);
    if (!peer) return std::nullopt;
    crypto::SecretBytes dh = ecdh(recipient.pkey(), peer.get());
    if (dh.size() != kHashSize) return std::nullopt;

    // The sender's point comes first, then ours. Both sides must hash the same order, or the
    // derived keys differ and the tag check fails.
    Bytes kem_context(enc.begin(), enc.end());
    append_bytes(kem_context, recipient.public_point());
    const Bytes kem_suite = kem_suite_id();
    auto eae_prk = labeled_extract(kem_suite, {}, "eae_prk", dh.view());
    HpkeContext out;
    out.shared_secret = labeled_expand(kem_suite, eae_prk.view(), "shared_secret", kem_context, kHashSize);

    const Bytes suite = hpke_suite_id(aead_id);
    // Base mode has no pre-shared key, but the hash of its empty id still has a fixed place in the
    // context, which is 1 + 32 + 32 = 65 bytes long.
    auto psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
    auto info_hash = labeled_extract(suite, {}, "info_hash", info);
    Bytes context{0x00};  // mode base
    append_bytes(context, psk_id_hash.view());
    append_bytes(context, info_hash.view());
    // The shared secret goes in as the salt, and the empty input stands for the absent pre-shared
    // key. Swapping the two would change the key and the nonce.
    auto secret = labeled_extract(suite, out.shared_secret.view(), "secret", {});
    out.key = labeled_expand(suite, secret.view(), "key", context, key_size);
    out.base_nonce = labeled_expand(suite, secret.view(), "base_nonce", context, kNonceSize);
    if (out.shared_secret.size() != kHashSize || out.key.size() != key_size || out.base_nonce.size() != kNonceSize)
        return std::nullopt;
    return out;
}

std::optional<crypto::SecretBytes> aes_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    // The tag sits at the end: 48 sealed bytes are 32 of text and 16 of tag, and exactly 16 are a
    // valid empty text. The nonce must have 12 bytes because that is the GCM default and no other
    // length is set below.
    if (sealed.size() < kTagSize || nonce.size() != kNonceSize) return std::nullopt;
    const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_gcm() : key.size() == 16 ? EVP_aes_128_gcm() : nullptr;
    if (!cipher) return std::nullopt;
    std::size_t body = sealed.size() - kTagSize;
    crypto::CipherCtx ctx(EVP_CIPHER_CTX_new());
    crypto::SecretBytes plain(body);
    int len = 0, final_len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
    // A null output marks this input as associated data, which GCM has to take in before the
    // ciphertext.
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    if (body > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(body)) != 1)
        return std::nullopt;
    // The expected tag must be in place before the final call, since that is the call that
    // compares it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            const_cast<std::uint8_t*>(sealed.data() + body)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &final_len) != 1)
        return std::nullopt;  // `plain` is wiped on the way out: unauthenticated bytes never leave
    return plain;
}

std::optional<crypto::SecretBytes> open_key_envelope(const gate::DeviceKey& device_key, ByteView enc,
                                                     ByteView ciphertext) {
    auto context = hpke_receiver_context(device_key, enc, as_bytes(kKeyEnvelopeInfo), 32, kAes256GcmId);
    if (!context) return std::nullopt;
    // The base nonce is used as it stands: an envelope is the first and only message of its
    // context, and XOR with sequence number zero changes nothing.
    return aes_gcm_open(context->key.view(), context->base_nonce.view(), {}, ciphertext);
}

}  // namespace vn::secure
