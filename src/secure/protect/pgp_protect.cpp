#include "secure/protect/pgp_protect.h"

#include <deque>
#include <optional>
#include <string_view>

#include "secure/certs/rnp_handle.h"
#include "secure/composer/submission.h"

namespace vn::secure {

namespace {

using SignOp = RnpHandle<rnp_op_sign_t, rnp_op_sign_destroy>;
using EncryptOp = RnpHandle<rnp_op_encrypt_t, rnp_op_encrypt_destroy>;

constexpr std::size_t kArmorLineLength = 64;

std::unexpected<Error> library_error(rnp_result_t code) { return fail(ErrorKind::crypto, rnp_error_text(code)); }

// Binary packets in, armored text out: an armoring stream of 64-character lines over a memory buffer.
struct ArmoredOutput {
    RnpOutput memory;
    RnpOutput armor;  // destroyed first: it writes into `memory`

    rnp_result_t open(const char* type) {
        if (auto r = rnp_output_to_memory(&memory.h, 0)) return r;
        if (auto r = rnp_output_to_armor(memory.h, &armor.h, type)) return r;
        return rnp_output_armor_set_line_length(armor.h, kArmorLineLength);
    }

    // The armored text once the operation ran, every line (the last too) ended by CR LF.
    Result<std::string> text() {
        if (auto r = rnp_output_finish(armor.h)) return library_error(r);
        std::uint8_t* buf = nullptr;
        size_t len = 0;
        if (auto r = rnp_output_memory_get_buf(memory.h, &buf, &len, false)) return library_error(r);
        std::string out;
        out.reserve(len + len / 32 + 2);
        for (size_t i = 0; i < len; ++i) {
            if (buf[i] == '\r') continue;
            if (buf[i] == '\n') out += '\r';
            out += char(buf[i]);
        }
        if (!out.ends_with("\r\n")) out += "\r\n";
        return out;
    }
};

// The micalg of the hash a version 4 signature packet names (the fourth octet of its body). RNP takes
// a larger hash than SHA-256 where the key needs one (ECDSA on P-384 or P-521), and micalg must say so.
std::optional<std::string> signature_micalg(ByteView packet) {
    if (packet.size() < 2 || !(packet[0] & 0x80)) return std::nullopt;
    std::size_t body = 0;
    if (packet[0] & 0x40) {
        const std::uint8_t first = packet[1];
        body = first < 192 ? 2 : first < 224 ? 3 : first == 255 ? 6 : 0;
    } else {
        const std::size_t sizes[] = {2, 3, 5, 0};
        body = sizes[packet[0] & 3];
    }
    if (body == 0 || packet.size() < body + 4 || packet[body] != 4) return std::nullopt;
    switch (packet[body + 3]) {
        case 8: return "pgp-sha256";
        case 9: return "pgp-sha384";
        case 10: return "pgp-sha512";
        case 11: return "pgp-sha224";
        default: return std::nullopt;
    }
}

struct DetachedSignature {
    std::string armored;
    std::string micalg;
};

// Locks the unlocked key again whichever way signing ends, so its secret material is forgotten.
struct Relock {
    rnp_key_handle_t key;
    ~Relock() { rnp_key_lock(key); }
};

Result<DetachedSignature> detached_signature(ByteView entity, const StoredKey& signing_key) {
    RnpFfi ffi;
    if (!rnp_new_store(ffi)) return library_error(RNP_ERROR_GENERIC);
    // The public parts are loaded too, since RNP judges validity on them; a public key text still does
    // not pass for the signing key, whose primary must hold its secret.
    if (auto r = rnp_load_armored(ffi.h, signing_key.armored, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS))
        return library_error(r);
    RnpKey primary;
    bool secret = false;
    if (!rnp_first_primary(ffi.h, primary) || rnp_key_have_secret(primary.h, &secret) || !secret)
        return library_error(RNP_ERROR_NO_SUITABLE_KEY);
    // The signature must have the key's version; RNP writes version 4 signatures only.
    char* fp = nullptr;
    if (auto r = rnp_key_get_fprint(primary.h, &fp)) return library_error(r);
    if (rnp_take_text(fp).size() != 40) return library_error(RNP_ERROR_NOT_SUPPORTED);
    RnpKey subkey;
    auto signer = rnp_signing_key_of(primary.h, subkey);
    if (!signer) return library_error(RNP_ERROR_NO_SUITABLE_KEY);

    RnpInput in;
    RnpOutput binary;
    if (!rnp_input_of(in, entity.data(), entity.size())) return library_error(RNP_ERROR_BAD_PARAMETERS);
    if (auto r = rnp_output_to_memory(&binary.h, 0)) return library_error(r);
    {
        RnpPassword password(signing_key.password);
        if (auto r = rnp_key_unlock(signer, password.text.c_str())) return library_error(r);
        Relock relock{signer};
        SignOp op;
        rnp_op_sign_signature_t added = nullptr;
        if (auto r = rnp_op_sign_detached_create(&op.h, ffi.h, in.h, binary.h)) return library_error(r);
        if (auto r = rnp_op_sign_add_signature(op.h, signer, &added)) return library_error(r);
        if (auto r = rnp_op_sign_set_hash(op.h, "SHA256")) return library_error(r);
        if (auto r = rnp_op_sign_set_armor(op.h, false)) return library_error(r);
        if (auto r = rnp_op_sign_execute(op.h)) return library_error(r);
    }
    std::uint8_t* buf = nullptr;
    size_t len = 0;
    if (auto r = rnp_output_memory_get_buf(binary.h, &buf, &len, false)) return library_error(r);
    auto micalg = signature_micalg(ByteView(buf, len));
    if (!micalg) return library_error(RNP_ERROR_NOT_SUPPORTED);
    RnpInput packets;
    ArmoredOutput sig;
    if (!rnp_input_of(packets, buf, len)) return library_error(RNP_ERROR_BAD_PARAMETERS);
    if (auto r = sig.open("signature")) return library_error(r);
    if (auto r = rnp_output_pipe(packets.h, sig.armor.h)) return library_error(r);
    auto armored = sig.text();
    if (!armored) return std::unexpected(armored.error());
    return DetachedSignature{std::move(*armored), std::move(*micalg)};
}

}  // namespace

Result<Bytes> pgp_sign_message(ByteView entity, const StoredKey& signing_key) {
    auto sig = detached_signature(entity, signing_key);
    if (!sig) return std::unexpected(sig.error());
    const std::string b = random_boundary();
    std::string out = "Content-Type: multipart/signed; micalg=" + sig->micalg +
                      "; protocol=\"application/pgp-signature\"; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
    out += as_chars(entity);
    out += "\r\n--" + b +
           "\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
           "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n";
    out += sig->armored;
    out += "\r\n--" + b + "--\r\n";
    return to_bytes(out);
}

Result<Bytes> pgp_encrypt_message(ByteView entity, const std::vector<PgpPublicKey>& recipients,
                                                      std::int64_t now) {
    RnpFfi ffi;
    if (!rnp_new_store(ffi)) return library_error(RNP_ERROR_GENERIC);
    set_store_time(ffi.h, now);
    std::deque<RnpKey> subkeys;  // handles stay where they are while more are added
    for (const auto& recipient : recipients) {
        subkeys.emplace_back().h = load_encryption_subkey(ffi.h, recipient);
        if (!subkeys.back().h) return fail(ErrorKind::crypto, "Schluessel kann nicht verschluesseln");
    }
    RnpInput in;
    ArmoredOutput message;
    if (!rnp_input_of(in, entity.data(), entity.size())) return library_error(RNP_ERROR_BAD_PARAMETERS);
    if (auto r = message.open("message")) return library_error(r);
    EncryptOp op;
    if (auto r = rnp_op_encrypt_create(&op.h, ffi.h, in.h, message.armor.h)) return library_error(r);
    // The subkey's own handle: given the primary, RNP would pick the newest usable subkey itself.
    for (const auto& sub : subkeys)
        if (auto r = rnp_op_encrypt_add_recipient(op.h, sub.h)) return library_error(r);
    for (rnp_result_t r : {rnp_op_encrypt_set_armor(op.h, false), rnp_op_encrypt_set_cipher(op.h, "AES256"),
                           rnp_op_encrypt_set_aead(op.h, "None"),
                           rnp_op_encrypt_set_compression(op.h, "Uncompressed", 0),
                           rnp_op_encrypt_set_file_name(op.h, ""), rnp_op_encrypt_set_file_mtime(op.h, 0)})
        if (r) return library_error(r);
    if (auto r = rnp_op_encrypt_execute(op.h)) return library_error(r);
    auto armored = message.text();
    if (!armored) return std::unexpected(armored.error());

    const std::string b = random_boundary();
    std::string out = "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"" + b +
                      "\"\r\n\r\n--" + b +
                      "\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--" + b +
                      "\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n";
    out += *armored;
    out += "\r\n--" + b + "--\r\n";
    return to_bytes(out);
}

}  // namespace vn::secure
