#include "secure/open/openpgp_open.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstring>
#include <optional>

#include "core/crypto/secret.h"
#include "secure/certs/pgp_key.h"
#include "secure/certs/rnp_handle.h"

namespace vn::secure {

namespace {

using Ffi = RnpHandle<rnp_ffi_t, rnp_ffi_destroy>;
using Input = RnpHandle<rnp_input_t, rnp_input_destroy>;
using Output = RnpHandle<rnp_output_t, rnp_output_destroy>;
using VerifyOp = RnpHandle<rnp_op_verify_t, rnp_op_verify_destroy>;
using KeyHandle = RnpHandle<rnp_key_handle_t, rnp_key_handle_destroy>;

std::string rnp_text(char* s) { return rnp_take_text(s); }

bool memory_input(Input& in, ByteView data) {
    return rnp_input_from_memory(&in.h, data.data(), data.size(), false) == RNP_SUCCESS;
}

bool load_key(rnp_ffi_t ffi, std::string_view armored, std::uint32_t flags) {
    Input in;
    if (!memory_input(in, ByteView(reinterpret_cast<const std::uint8_t*>(armored.data()), armored.size())))
        return false;
    return rnp_load_keys(ffi, "GPG", in.h, flags) == RNP_SUCCESS;
}

// Hands the stored password to RNP whenever a key part must be unlocked.
bool stored_password(rnp_ffi_t, void* ctx, rnp_key_handle_t, const char*, char* buf, size_t size) {
    const std::string& pw = *static_cast<const std::string*>(ctx);
    if (pw.size() + 1 > size) return false;
    std::memcpy(buf, pw.data(), pw.size());
    buf[pw.size()] = '\0';
    return true;
}
bool no_password(rnp_ffi_t, void*, rnp_key_handle_t, const char*, char*, size_t) { return false; }

// The public parts of every stored key in one key ring, and each stored key's primary fingerprint, so
// that a verifying key leads back to its place in the list.
struct PublicRing {
    Ffi ffi;
    std::vector<std::optional<std::string>> fingerprints;

    explicit PublicRing(const std::vector<StoredKey>& keys) {
        if (rnp_ffi_create(&ffi.h, "GPG", "GPG")) return;
        rnp_ffi_set_pass_provider(ffi.h, no_password, nullptr);
        for (const auto& k : keys) {
            fingerprints.push_back(primary_fingerprint(k.armored));
            load_key(ffi.h, k.armored, RNP_LOAD_SAVE_PUBLIC_KEYS);
        }
    }
    static std::optional<std::string> primary_fingerprint(std::string_view armored) {
        Ffi one;
        if (rnp_ffi_create(&one.h, "GPG", "GPG") || !load_key(one.h, armored, RNP_LOAD_SAVE_PUBLIC_KEYS))
            return std::nullopt;
        rnp_identifier_iterator_t it = nullptr;
        if (rnp_identifier_iterator_create(one.h, &it, "fingerprint")) return std::nullopt;
        std::optional<std::string> out;
        const char* fp = nullptr;
        while (!out && rnp_identifier_iterator_next(it, &fp) == RNP_SUCCESS && fp) {
            KeyHandle k;
            bool primary = false;
            if (rnp_locate_key(one.h, "fingerprint", fp, &k.h) == RNP_SUCCESS && k.h &&
                rnp_key_is_primary(k.h, &primary) == RNP_SUCCESS && primary)
                out = fp;
        }
        rnp_identifier_iterator_destroy(it);
        return out;
    }
    // The list index of the stored key that holds this key (primary or subkey).
    std::optional<std::size_t> index_of(rnp_key_handle_t key) const {
        char* fp = nullptr;
        std::string primary;
        if (rnp_key_get_primary_fprint(key, &fp) == RNP_SUCCESS && fp)
            primary = rnp_text(fp);
        else if (rnp_key_get_fprint(key, &fp) == RNP_SUCCESS)
            primary = rnp_text(fp);
        for (std::size_t i = 0; i < fingerprints.size(); ++i)
            if (fingerprints[i] && *fingerprints[i] == primary) return i;
        return std::nullopt;
    }
};

// The verdict of the signatures an operation met: the first that verifies decides.
PgpVerification signature_verdict(rnp_op_verify_t op, const PublicRing& ring) {
    PgpVerification out;
    size_t count = 0;
    if (rnp_op_verify_get_signature_count(op, &count)) return out;
    for (size_t i = 0; i < count; ++i) {
        rnp_op_verify_signature_t sig = nullptr;
        if (rnp_op_verify_get_signature_at(op, i, &sig)) continue;
        rnp_result_t status = rnp_op_verify_signature_get_status(sig);
        if (status != RNP_ERROR_KEY_NOT_FOUND) out.issuer_known = true;
        KeyHandle key;
        if (status == RNP_SUCCESS && rnp_op_verify_signature_get_key(sig, &key.h) == RNP_SUCCESS && key.h) {
            if (auto idx = ring.index_of(key.h)) {
                out.verified = true;
                out.key_index = *idx;
                return out;
            }
        }
    }
    return out;
}

std::optional<Bytes> part_body(const Bytes& part) {
    std::string_view p(reinterpret_cast<const char*>(part.data()), part.size());
    std::size_t at = p.find("\r\n\r\n");
    if (at != std::string_view::npos) return Bytes(part.begin() + std::ptrdiff_t(at + 4), part.end());
    at = p.find("\n\n");
    if (at != std::string_view::npos) return Bytes(part.begin() + std::ptrdiff_t(at + 2), part.end());
    return std::nullopt;
}

}  // namespace

namespace {

// The first part as cut and the second part's body as text (invalid UTF-8 replaced); none with fewer
// than two parts or a second part without an empty line.
struct PgpLayerParts {
    Bytes first;
    std::string second_body;
};
std::optional<PgpLayerParts> cut_pgp_layer(ByteView content, std::string_view boundary) {
    auto parts = cut_multipart_parts(content, boundary);
    if (parts.size() < 2) return std::nullopt;
    auto body = part_body(parts[1]);
    if (!body) return std::nullopt;
    return PgpLayerParts{std::move(parts[0]), utf8_with_replacements(*body)};
}

}  // namespace

std::vector<Bytes> cut_multipart_parts(ByteView content, std::string_view boundary) {
    std::vector<Bytes> parts;
    std::string_view c(reinterpret_cast<const char*>(content.data()), content.size());
    const std::string d = "--" + std::string(boundary);
    std::size_t delim = c.find(d);
    while (delim != std::string_view::npos) {
        std::size_t lf = c.find('\n', delim);
        if (lf == std::string_view::npos) break;
        const std::size_t start = lf + 1;
        std::size_t next = c.find(d, start);
        std::size_t end = next == std::string_view::npos ? c.size() : next;
        if (c.substr(delim + d.size(), 2) == "--") break;  // closing delimiter
        std::string_view part = c.substr(start, end - start);
        if (part.ends_with("\r\n"))
            part.remove_suffix(2);
        else if (part.ends_with('\n'))
            part.remove_suffix(1);
        parts.emplace_back(part.begin(), part.end());
        delim = next;
    }
    return parts;
}

PgpVerification verify_pgp_signature(ByteView data, std::string_view armored_signature,
                                     const std::vector<StoredKey>& keys) {
    PublicRing ring(keys);
    if (!ring.ffi.h) return {};
    Input in, sig;
    VerifyOp op;
    if (!memory_input(in, data) ||
        !memory_input(sig, ByteView(reinterpret_cast<const std::uint8_t*>(armored_signature.data()),
                                    armored_signature.size())) ||
        rnp_op_verify_detached_create(&op.h, ring.ffi.h, in.h, sig.h))
        return {};
    (void)rnp_op_verify_execute(op.h);  // the verdict is read per signature
    return signature_verdict(op.h, ring);
}

void record_pgp_result(SecureOpenState& st, const std::vector<StoredKey>& keys, const PgpVerification& outcome) {
    st.signed_ = true;
    if (!outcome.verified) {
        st.unknown = !outcome.issuer_known;
        return;
    }
    st.signature_ok = true;
    st.trusted = true;
    st.unknown = false;
    st.signer_email.reset();
    if (outcome.key_index < keys.size()) {
        const auto& k = keys[outcome.key_index];
        if (auto info = read_pgp_key(k.armored, k.password)) st.signer_email = info->email;
    }
}

std::expected<void, std::string> open_pgp_signed_layer(SecureOpenState& st, std::string_view boundary,
                                                       const std::vector<StoredKey>& keys) {
    auto layer = cut_pgp_layer(st.content, boundary);
    if (!layer) return std::unexpected("unreadable");
    record_pgp_result(st, keys, verify_pgp_signature(layer->first, layer->second_body, keys));
    st.content = std::move(layer->first);
    return {};
}

std::expected<void, std::string> open_pgp_encrypted_layer(SecureOpenState& st, std::string_view boundary,
                                                          const std::vector<StoredKey>& keys) {
    auto layer = cut_pgp_layer(st.content, boundary);
    if (!layer) return std::unexpected("unreadable");
    const std::string& armored = layer->second_body;
    const ByteView message(reinterpret_cast<const std::uint8_t*>(armored.data()), armored.size());
    PublicRing ring(keys);
    for (const auto& key : keys) {
        if (!key.secret) continue;
        Ffi ffi;
        if (rnp_ffi_create(&ffi.h, "GPG", "GPG") || !load_key(ffi.h, key.armored, RNP_LOAD_SAVE_SECRET_KEYS)) continue;
        {
            // The message must read as OpenPGP data before any key is blamed for it.
            Input probe;
            Output sink;
            if (!memory_input(probe, message) || rnp_output_to_null(&sink.h) || rnp_dearmor(probe.h, sink.h))
                return std::unexpected("unreadable");
        }
        for (const auto& other : keys) load_key(ffi.h, other.armored, RNP_LOAD_SAVE_PUBLIC_KEYS);
        std::string password = key.password;
        rnp_ffi_set_pass_provider(ffi.h, stored_password, &password);
        Input in;
        Output out;
        VerifyOp op;
        if (!memory_input(in, message) || rnp_output_to_memory(&out.h, kMaxOpenedContent) ||
            rnp_op_verify_create(&op.h, ffi.h, in.h, out.h) ||
            rnp_op_verify_set_flags(op.h, RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT)) {
            crypto::wipe(password.data(), password.size());
            continue;
        }
        rnp_result_t run = rnp_op_verify_execute(op.h);
        crypto::wipe(password.data(), password.size());
        // Only integrity-protected data counts as decrypted: without an MDC, or with one that fails,
        // the plaintext may have been altered and is never shown.
        char* mode = nullptr;
        bool valid = false;
        bool protected_ok = rnp_op_verify_get_protection_info(op.h, &mode, nullptr, &valid) == RNP_SUCCESS && valid;
        const std::string mode_text = rnp_text(mode);
        std::uint8_t* buf = nullptr;
        size_t len = 0;
        bool have = rnp_output_memory_get_buf(out.h, &buf, &len, false) == RNP_SUCCESS;
        if (run != RNP_SUCCESS || !protected_ok || mode_text == "none" || mode_text == "cfb" || !have) {
            if (have && buf) crypto::wipe(buf, len);
            continue;
        }
        size_t sig_count = 0;
        if (rnp_op_verify_get_signature_count(op.h, &sig_count) == RNP_SUCCESS && sig_count > 0) {
            PgpVerification v;
            // The key ring here holds the secret key besides every public part; the verdict maps back
            // through the public ring's fingerprints.
            v = signature_verdict(op.h, ring);
            record_pgp_result(st, keys, v);
        }
        st.encrypted = true;
        crypto::wipe(st.content);
        st.content.assign(buf, buf + len);
        crypto::wipe(buf, len);
        return {};
    }
    return std::unexpected("no_key");
}

}  // namespace vn::secure
