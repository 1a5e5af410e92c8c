// decrypt_enveloped_data and its steps: the recipient's key transport, then AES-GCM (AuthEnvelopedData)
// or a CBC cipher (EnvelopedData). Every secret lives in a SecretBytes, which wipes it on every path.
#include <algorithm>
#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/crypto/ber.h"
#include "core/crypto/cms.h"
#include "core/crypto/cms_structures.h"
#include "core/crypto/der.h"
#include "core/crypto/oids.h"
#include "core/crypto/openssl_handles.h"
#include "core/crypto/secret.h"
#include "core/crypto/try.h"
#include "core/crypto/x509.h"

namespace vn::crypto {
using detail::AlgorithmId;
using detail::read_algorithm;

namespace {

// The OAEP hash: hashAlgorithm [0] of the parameters, SHA-1 when absent.
CryptoResult<std::string> oaep_hash(const std::optional<DerValue>& parameters) {
    if (!parameters) return std::string(oid::kSha1);
    if (parameters->tag != tag::kSequence) return invalid_data("DER: OAEP-Parameter sind keine SEQUENCE");
    VN_CRYPTO_TRY(fields, enter(*parameters));
    VN_CRYPTO_TRY(hash, fields.read_optional(tag::context(0)));
    if (!hash) return std::string(oid::kSha1);
    VN_CRYPTO_TRY(algorithm_value, read_explicit(*hash, tag::kSequence));
    VN_CRYPTO_TRY(algorithm, read_algorithm(algorithm_value));
    return algorithm.oid;
}

// Undoes the key transport for one recipient. oaep_md doubles as the switch: it stays null for
// rsaEncryption, which selects PKCS#1 v1.5 padding, and otherwise selects OAEP. A refused
// algorithm is named in the error, while each failure of the RSA operation itself gives the same
// decrypt_failed.
CryptoResult<SecretBytes> rsa_decrypt(EVP_PKEY* key, const AlgorithmId& algorithm, ByteView encrypted_key) {
    const EVP_MD* oaep_md = nullptr;
    if (algorithm.oid == oid::kRsaesOaep) {
        VN_CRYPTO_TRY(hash, oaep_hash(algorithm.parameters));
        oaep_md = detail::digest_by_oid(hash);
        if (oaep_md == nullptr) return unsupported("OAEP mit " + hash);
    } else if (algorithm.oid != oid::kRsaEncryption) {
        return unsupported("Schluesseltransport " + algorithm.oid);
    }
    PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    bool ready = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaep_md ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) == 1;
    if (ready && oaep_md)
        ready = EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaep_md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), oaep_md) == 1;
    std::size_t size = 0;
    // The first call, with a null output, asks only for the largest possible size; the second
    // writes the key and sets size to its real length, to which the buffer is then cut. With a
    // 2048-bit RSA key and a 32-byte content key that is 256 first and 32 after.
    if (!ready || EVP_PKEY_decrypt(ctx.get(), nullptr, &size, encrypted_key.data(), encrypted_key.size()) != 1)
        return decrypt_failed();
    SecretBytes out(size);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, encrypted_key.data(), encrypted_key.size()) != 1 || size == 0)
        return decrypt_failed();
    out.shrink(size);
    return out;
}

// What both content decryptors need from an EncryptedContentInfo. content is a view into the
// parsed message; none means the field was absent, while a present field of zero length gives an
// empty view.
struct EncryptedContentInfo {
    AlgorithmId algorithm;
    std::optional<ByteView> content;
};

CryptoResult<EncryptedContentInfo> read_encrypted_content_info(const DerValue& value) {
    VN_CRYPTO_TRY(fields, enter(value));
    VN_CRYPTO_CHECK(fields.read(tag::kOid));  // content type
    VN_CRYPTO_TRY(algorithm_value, fields.read(tag::kSequence));
    VN_CRYPTO_TRY(algorithm, read_algorithm(algorithm_value));
    // The content is accepted only as primitive [0], tag 80. A constructed A0 is not consumed by
    // read_optional and then fails in finish.
    VN_CRYPTO_TRY(content, fields.read_optional(tag::context_primitive(0)));
    VN_CRYPTO_CHECK(fields.finish());
    EncryptedContentInfo out{std::move(algorithm), std::nullopt};
    if (content) out.content = content->content;
    return out;
}

// Runs one cipher over `input`; OpenSSL's own padding is off, the caller checks it.
CryptoResult<SecretBytes> run_cipher(const EVP_CIPHER* cipher, ByteView key, ByteView iv, ByteView input,
                                     ByteView aad = {}, ByteView tag = {}) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // A non-empty tag is what switches to GCM. Key and IV go to OpenSSL as bare pointers, so
    // callers must have matched their sizes to the cipher first.
    const bool gcm = !tag.empty();
    int n = 0;
    // The cipher is set alone first, because the GCM IV length has to be in place before the IV is
    // handed over in the second init.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1;
    if (ok && gcm) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1;
    ok = ok && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
    if (!ok || input.size() > static_cast<std::size_t>(INT32_MAX - 64)) return decrypt_failed();
    SecretBytes out(input.size() + 32);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1)
        return decrypt_failed();
    // The expected tag must be set before the final call, which is where GCM compares it. Until
    // that succeeds the bytes in out are unverified; on a mismatch they are dropped with the
    // buffer.
    if (gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                                   const_cast<std::uint8_t*>(tag.data())) != 1)
        return decrypt_failed();
    int last = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) return decrypt_failed();
    out.shrink(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
    return out;
}

CryptoResult<Bytes> decrypt_gcm_content(const DerValue& content_info, ByteView mac, const SecretBytes& key,
                                        ByteView aad) {
    VN_CRYPTO_TRY(info, read_encrypted_content_info(content_info));
    if (!info.algorithm.parameters) return invalid_data("ohne GCM-Parameter");
    if (info.algorithm.parameters->tag != tag::kSequence) return invalid_data("DER: GCM-Parameter sind keine SEQUENCE");
    VN_CRYPTO_TRY(parameters, enter(*info.algorithm.parameters));
    VN_CRYPTO_TRY(nonce, parameters.read(tag::kOctetString));
    VN_CRYPTO_CHECK(parameters.read_optional(tag::kInteger));  // ICV length: the mac's own length counts
    VN_CRYPTO_CHECK(parameters.finish());
    // The fixed tag length also guarantees that run_cipher gets a non-empty tag and so takes its
    // GCM branch.
    if (nonce.content.size() != 12 || mac.size() != 16)
        return unsupported("GCM nur mit 12 Byte Nonce und 16 Byte Tag");
    if (!info.content) return invalid_data("ohne Inhalt");
    const EVP_CIPHER* cipher = nullptr;
    std::size_t key_size = 0;
    if (info.algorithm.oid == oid::kAes128Gcm) {
        cipher = EVP_aes_128_gcm();
        key_size = 16;
    } else if (info.algorithm.oid == oid::kAes256Gcm) {
        cipher = EVP_aes_256_gcm();
        key_size = 32;
    } else {
        return unsupported("Inhaltsverfahren " + info.algorithm.oid);
    }
    // The unwrapped key has whatever length the sender gave it, so it is compared with the
    // cipher's before run_cipher reads that many bytes from it.
    if (key.size() != key_size) return decrypt_failed();
    VN_CRYPTO_TRY(plain, run_cipher(cipher, key.view(), nonce.content, *info.content, aad, mac));
    return std::move(plain).release();  // authenticated: a result now
}

CryptoResult<Bytes> decrypt_cbc_content(const DerValue& content_info, const SecretBytes& key) {
    VN_CRYPTO_TRY(info, read_encrypted_content_info(content_info));
    if (!info.algorithm.parameters) return invalid_data("ohne IV");
    if (info.algorithm.parameters->tag != tag::kOctetString) return invalid_data("DER: IV ist kein OCTET STRING");
    const ByteView iv = info.algorithm.parameters->content;
    if (!info.content) return invalid_data("ohne Inhalt");
    const std::string& a = info.algorithm.oid;
    const EVP_CIPHER* cipher = a == oid::kDes3Cbc     ? EVP_des_ede3_cbc()
                               : a == oid::kAes128Cbc ? EVP_aes_128_cbc()
                               : a == oid::kAes192Cbc ? EVP_aes_192_cbc()
                               : a == oid::kAes256Cbc ? EVP_aes_256_cbc()
                                                      : nullptr;
    if (cipher == nullptr) return unsupported("Inhaltsverfahren " + a);
    const auto block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
    if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)) || iv.size() != block)
        return decrypt_failed();
    const ByteView ciphertext = *info.content;
    // At least one whole block is required, which makes the last-byte read below valid and keeps a
    // pad of up to one block inside the buffer.
    if (ciphertext.empty() || ciphertext.size() % block != 0) return decrypt_failed();
    VN_CRYPTO_TRY(plain, run_cipher(cipher, key.view(), iv, ciphertext));
    // The last byte gives the pad length and each pad byte must repeat it. A 32-byte result ending
    // in 04 04 04 04 leaves 28 bytes. Content that filled its blocks exactly carries a whole block
    // of padding, so a pad equal to the block size is valid and can leave nothing.
    const std::uint8_t pad = plain.data()[plain.size() - 1];
    if (pad == 0 || pad > block) return decrypt_failed();
    if (!std::all_of(plain.data() + plain.size() - pad, plain.data() + plain.size(), [&](std::uint8_t b) { return b == pad; }))
        return decrypt_failed();
    plain.shrink(plain.size() - pad);
    return std::move(plain).release();
}

}  // namespace

// Looks for the entry addressed to this certificate by issuer and serial number and decrypts its
// key. The first match decides: if its key cannot be decrypted, that error is returned and later
// entries are not tried. A malformed SEQUENCE entry met before the match fails the whole call even
// when it belongs to another recipient.
CryptoResult<SecretBytes> unwrap_content_key(const DerValue& recipient_infos, const CertificateFields& certificate,
                                             EVP_PKEY* private_key) {
    VN_CRYPTO_TRY(list, enter(recipient_infos));
    while (!list.at_end()) {
        VN_CRYPTO_TRY(info, list.read_any());
        if (info.tag != tag::kSequence) continue;  // key agreement, KEK, password, other kinds
        VN_CRYPTO_TRY(fields, enter(info));
        VN_CRYPTO_CHECK(fields.read(tag::kInteger));  // version
        VN_CRYPTO_TRY(rid, fields.read_any());
        VN_CRYPTO_TRY(algorithm_value, fields.read(tag::kSequence));
        VN_CRYPTO_TRY(encrypted_key, fields.read(tag::kOctetString));
        VN_CRYPTO_CHECK(fields.finish());
        // A recipient named in another form, such as [0] with a key identifier, is passed over.
        // The algorithm is parsed after this test, so one meant for somebody else cannot cause a
        // failure.
        if (rid.tag != tag::kSequence || !issuer_and_serial_names(rid.encoding, certificate)) continue;
        VN_CRYPTO_TRY(algorithm, read_algorithm(algorithm_value));
        return rsa_decrypt(private_key, algorithm, encrypted_key.content);
    }
    return no_matching_recipient();
}

// Gives the plaintext alone; a caller that must know whether it was authenticated needs
// decrypt_enveloped_content and its flag.
CryptoResult<Bytes> decrypt_enveloped_data(ByteView message, ByteView certificate, ByteView private_key_pkcs8) {
    auto content = decrypt_enveloped_content(message, certificate, private_key_pkcs8);
    if (!content) return std::unexpected(std::move(content.error()));
    return std::move(content->plaintext);
}

CryptoResult<DecryptedContent> decrypt_enveloped_content(ByteView message, ByteView certificate,
                                                         ByteView private_key_pkcs8) {
    // The message values read below borrow from this normalised buffer, so der has to stay alive
    // until the plaintext exists.
    VN_CRYPTO_TRY(der, normalize_ber(message));
    VN_CRYPTO_TRY(info, detail::read_content_info(der));
    VN_CRYPTO_TRY(own, read_certificate(certificate));
    VN_CRYPTO_TRY(key, detail::read_private_key(private_key_pkcs8));
    const bool authenticated = info.type == oid::kAuthEnvelopedData;
    if (!authenticated && info.type != oid::kEnvelopedData) return unsupported("Inhaltstyp " + info.type);
    if (info.content.tag != tag::kSequence) return invalid_data("DER: Inhalt ist keine SEQUENCE");
    VN_CRYPTO_TRY(fields, enter(info.content));
    VN_CRYPTO_CHECK(fields.read(tag::kInteger));            // version
    VN_CRYPTO_CHECK(fields.read_optional(tag::context(0)));  // originator
    VN_CRYPTO_TRY(recipients, fields.read(tag::kSet));
    VN_CRYPTO_TRY(content_info, fields.read(tag::kSequence));
    // In both branches the outer structure is read to its end before the private key is used, so
    // trailing data fails as invalid without an RSA operation.
    if (!authenticated) {
        VN_CRYPTO_CHECK(fields.read_optional(tag::context(1)));  // unprotected attributes
        VN_CRYPTO_CHECK(fields.finish());
        VN_CRYPTO_TRY(content_key, unwrap_content_key(recipients, own, key.get()));
        VN_CRYPTO_TRY(plain, decrypt_cbc_content(content_info, content_key));
        // CBC carries no integrity check, hence false: correct padding alone does not prove the
        // content unchanged.
        return DecryptedContent{std::move(plain), false};
    }
    VN_CRYPTO_TRY(auth_attributes, fields.read_optional(tag::context(1)));
    VN_CRYPTO_TRY(mac, fields.read(tag::kOctetString));
    VN_CRYPTO_CHECK(fields.read_optional(tag::context(2)));  // unauthenticated attributes
    VN_CRYPTO_CHECK(fields.finish());
    VN_CRYPTO_TRY(content_key, unwrap_content_key(recipients, own, key.get()));
    // The authenticated attributes count as the DER of a SET OF, not the [1] they travel in.
    const Bytes aad = auth_attributes ? der_tlv(tag::kSet, auth_attributes->content) : Bytes{};
    // Re-tagging changes just the first octet, A1 05 … becoming 31 05 …, and the sender's tag
    // covers that form. Without attributes aad is empty and run_cipher skips the step.
    VN_CRYPTO_TRY(plain, decrypt_gcm_content(content_info, mac.content, content_key, aad));
    return DecryptedContent{std::move(plain), true};
}

}  // namespace vn::crypto
