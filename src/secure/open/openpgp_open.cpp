#include "secure/open/openpgp_open.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "common/utf8.h"
#include "core/crypto/secret.h"
#include "secure/certs/pgp_key.h"
#include "secure/certs/pgp_public.h"
#include "secure/certs/rnp_handle.h"

namespace vn::secure {

namespace {

using VerifyOp = RnpHandle<rnp_op_verify_t, rnp_op_verify_destroy>;

std::string rnp_text(char* s) { return rnp_take_text(s); }

bool memory_input(RnpInput& in, ByteView data) { return rnp_input_of(in, data.data(), data.size()); }

// Hands the stored password to RNP whenever a key part must be unlocked.
bool stored_password(rnp_ffi_t, void* ctx, rnp_key_handle_t, const char*, char* buf, size_t size) {
    const std::string& pw = *static_cast<const std::string*>(ctx);
    if (pw.size() + 1 > size) return false;
    std::memcpy(buf, pw.data(), pw.size());
    buf[pw.size()] = '\0';
    return true;
}

// The fingerprints of a loaded key: the primary's, then its subkeys'.
std::vector<std::string> key_fingerprints(rnp_ffi_t ffi, const std::string& primary_fingerprint) {
    std::vector<std::string> out;
    RnpKey primary;
    size_t subkeys = 0;
    if (rnp_locate_key(ffi, "fingerprint", primary_fingerprint.c_str(), &primary.h) || !primary.h) return out;
    out.push_back(primary_fingerprint);
    if (rnp_key_get_subkey_count(primary.h, &subkeys)) return out;
    for (size_t i = 0; i < subkeys; ++i) {
        RnpKey sub;
        char* fp = nullptr;
        if (rnp_key_get_subkey_at(primary.h, i, &sub.h) == RNP_SUCCESS && sub.h &&
            rnp_key_get_fprint(sub.h, &fp) == RNP_SUCCESS)
            out.push_back(rnp_text(fp));
    }
    return out;
}

// The public parts of every stored key in one key ring, and each stored key's fingerprints, so that a
// verifying key (primary or subkey) leads back to its place in the list.
struct PublicRing {
    RnpFfi ffi;
    std::vector<std::optional<PgpPublicKey>> publics;
    std::vector<std::vector<std::string>> fingerprints;

    explicit PublicRing(const std::vector<StoredKey>& keys) {
        if (!rnp_new_store(ffi)) return;
        for (const auto& k : keys) {
            publics.push_back(public_key_from_stored(k));
            fingerprints.emplace_back();
            if (publics.back() &&
                rnp_load_armored(ffi.h, publics.back()->armored, RNP_LOAD_SAVE_PUBLIC_KEYS) == RNP_SUCCESS)
                fingerprints.back() = key_fingerprints(ffi.h, publics.back()->fingerprint);
        }
    }
    // Every stored key's public parts into another store, for signatures inside a decrypted message.
    void load_into(rnp_ffi_t other) const {
        for (const auto& p : publics)
            if (p) (void)rnp_load_armored(other, p->armored, RNP_LOAD_SAVE_PUBLIC_KEYS);
    }
    std::optional<std::size_t> index_of(rnp_key_handle_t key) const {
        char* fp = nullptr;
        if (rnp_key_get_fprint(key, &fp) != RNP_SUCCESS) return std::nullopt;
        const std::string own = rnp_text(fp);
        for (std::size_t i = 0; i < fingerprints.size(); ++i)
            if (find_key_by_fingerprint(own, fingerprints[i])) return i;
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
        RnpKey key;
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

// The body after the first empty line, whichever line ends the part uses: a part whose header lines end
// with LF alone may still hold armor with CR LF line ends, whose own empty line is not the header end.
std::optional<std::string_view> part_body(std::string_view p) {
    for (std::size_t lf = p.find('\n'); lf != std::string_view::npos; lf = p.find('\n', lf + 1)) {
        std::size_t skip = p.substr(lf + 1, 1) == "\n" ? 2 : p.substr(lf + 1, 2) == "\r\n" ? 3 : 0;
        if (skip) return p.substr(lf + skip);
    }
    return std::nullopt;
}

}  // namespace

namespace {

// The first part as cut and the second part's body as text (invalid UTF-8 replaced); none with fewer
// than two parts or a second part without an empty line. The body is a view into the content when it is
// ASCII, as armor is: only other text is copied to have its invalid sequences replaced.
struct PgpLayerParts {
    Bytes first;
    std::string_view ascii_body{};  // into the content
    std::optional<std::string> replaced{};
    std::string_view second_body() const { return replaced ? std::string_view(*replaced) : ascii_body; }
};
// Collects decrypted bytes up to a limit. A full buffer is copied into a larger one and the old one
// wiped, so no plaintext stays behind in released memory; the bytes are wiped unless taken.
struct PlainSink {
    std::size_t limit;
    bool too_large = false;
    Bytes data{};

    ~PlainSink() { crypto::wipe(data); }
    Bytes take() { return std::exchange(data, {}); }

    static bool write(void* ctx, const void* buf, size_t len) {
        auto& self = *static_cast<PlainSink*>(ctx);
        if (len > self.limit - self.data.size()) {
            self.too_large = true;
            return false;
        }
        if (len > self.data.capacity() - self.data.size()) {
            Bytes bigger;
            bigger.reserve(std::min(self.limit, std::max(self.data.size() + len, 2 * self.data.capacity())));
            bigger.assign(self.data.begin(), self.data.end());
            crypto::wipe(self.data);
            self.data.swap(bigger);
        }
        const auto* bytes = static_cast<const std::uint8_t*>(buf);
        self.data.insert(self.data.end(), bytes, bytes + len);
        return true;
    }
};

// Loads every stored key's public parts into a decryption's key store the first time RNP looks for a
// public key it does not hold (to check a signature inside the message): an unsigned message costs none
// of that.
struct PublicsOnDemand {
    const std::vector<StoredKey>& keys;
    std::optional<PublicRing>& ring;
    bool loaded = false;

    static void provide(rnp_ffi_t ffi, void* ctx, const char*, const char*, bool secret) {
        auto& self = *static_cast<PublicsOnDemand*>(ctx);
        if (secret || self.loaded) return;
        self.loaded = true;
        if (!self.ring) self.ring.emplace(self.keys);
        self.ring->load_into(ffi);
    }
};

// RNP's answer when the modification detection code does not match: the decrypted stream ends unread.
// Every other failure after a key opened the data lies in what the data holds.
constexpr rnp_result_t kIntegrityFailure = RNP_ERROR_READ;

// The first bytes of the dearmored message, enough for its leading packet headers.
struct PacketHead {
    Bytes bytes{};
    static bool write(void* ctx, const void* buf, size_t len) {
        auto& self = *static_cast<PacketHead*>(ctx);
        const std::size_t take = std::min(len, kKeep - std::min(kKeep, self.bytes.size()));
        const auto* b = static_cast<const std::uint8_t*>(buf);
        self.bytes.insert(self.bytes.end(), b, b + take);
        return true;
    }
    static constexpr std::size_t kKeep = 64;
};

enum class PacketKind { encrypted, plain, other };

// What the message begins with, marker packets passed over: encrypted data (a session key for someone, or
// the encrypted packet itself), data that needs no key (literal, compressed, signed), or something else
// that RNP is left to judge.
PacketKind first_packet_kind(ByteView p) {
    std::size_t at = 0;
    for (int markers = 0; at < p.size() && markers < 4; ++markers) {
        const std::uint8_t b = p[at];
        if ((b & 0x80) == 0) return PacketKind::other;
        unsigned tag;
        std::size_t header, length;
        if (b & 0x40) {
            tag = b & 0x3F;
            if (at + 1 >= p.size()) return PacketKind::other;
            const std::uint8_t l0 = p[at + 1];
            if (l0 < 192) {
                header = 2, length = l0;
            } else if (l0 < 224 && at + 2 < p.size()) {
                header = 3, length = ((l0 - 192u) << 8) + p[at + 2] + 192u;
            } else {
                header = 0, length = 0;  // longer or partial lengths: never a marker packet
            }
        } else {
            tag = (b >> 2) & 0x0F;
            const unsigned type = b & 3;
            header = type == 0 ? 2 : type == 1 ? 3 : 0;
            length = type == 0 && at + 1 < p.size() ? p[at + 1]
                     : type == 1 && at + 2 < p.size() ? (std::size_t(p[at + 1]) << 8) | p[at + 2]
                                                      : 0;
        }
        switch (tag) {
            case 1: case 3: case 9: case 18: case 20: return PacketKind::encrypted;
            case 2: case 4: case 8: case 11: return PacketKind::plain;
            case 10:
                if (header == 0) return PacketKind::other;
                at += header + length;
                continue;
            default: return PacketKind::other;
        }
    }
    return PacketKind::other;
}

// The parts between the delimiters as views into the content (see cut_multipart_parts).
std::vector<std::string_view> multipart_part_views(std::string_view c, std::string_view boundary) {
    std::vector<std::string_view> parts;
    const std::string d = "--" + std::string(boundary);
    // A delimiter opens a line: the same characters inside a line (an armor line "-----BEGIN" against the
    // boundary "B") are content.
    const auto find_delimiter = [&](std::size_t from) {
        for (std::size_t at = c.find(d, from); at != std::string_view::npos; at = c.find(d, at + 1))
            if (at == 0 || c[at - 1] == '\n') return at;
        return std::string_view::npos;
    };
    std::size_t delim = find_delimiter(0);
    while (delim != std::string_view::npos) {
        std::size_t lf = c.find('\n', delim);
        if (lf == std::string_view::npos) break;
        const std::size_t start = lf + 1;
        std::size_t next = find_delimiter(start);
        std::size_t end = next == std::string_view::npos ? c.size() : next;
        if (c.substr(delim + d.size(), 2) == "--") break;  // closing delimiter
        std::string_view part = c.substr(start, end - start);
        if (part.ends_with("\r\n"))
            part.remove_suffix(2);
        else if (part.ends_with('\n'))
            part.remove_suffix(1);
        parts.push_back(part);
        delim = next;
    }
    return parts;
}

bool all_ascii(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t any = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        any |= w;
    }
    for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
    return (any & 0x8080808080808080ull) == 0;
}

std::optional<PgpLayerParts> cut_pgp_layer(ByteView content, std::string_view boundary) {
    std::string_view c(reinterpret_cast<const char*>(content.data()), content.size());
    auto parts = multipart_part_views(c, boundary);
    if (parts.size() < 2) return std::nullopt;
    auto body = part_body(parts[1]);
    if (!body) return std::nullopt;
    PgpLayerParts out{Bytes(parts[0].begin(), parts[0].end())};
    if (all_ascii(*body))
        out.ascii_body = *body;
    else
        out.replaced = utf8_repaired(*body);
    return out;
}

}  // namespace

std::vector<Bytes> cut_multipart_parts(ByteView content, std::string_view boundary) {
    std::vector<Bytes> parts;
    for (auto p : multipart_part_views(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                                       boundary))
        parts.emplace_back(p.begin(), p.end());
    return parts;
}

PgpVerification verify_pgp_signature(ByteView data, std::string_view armored_signature,
                                     const std::vector<StoredKey>& keys) {
    PublicRing ring(keys);
    if (!ring.ffi.h) return {};
    RnpInput in, sig;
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
    st.unauthenticated = false;  // the signer signed the content as it stands
    st.signer_email.reset();
    if (outcome.key_index < keys.size()) {
        const auto& k = keys[outcome.key_index];
        if (auto info = read_pgp_key(k.armored, k.password)) st.signer_email = info->email;
    }
}

Status open_pgp_signed_layer(SecureOpenState& st, std::string_view boundary, const std::vector<StoredKey>& keys) {
    auto layer = cut_pgp_layer(st.content, boundary);
    if (!layer) return fail_coded(ErrorKind::invalid, "unreadable");
    record_pgp_result(st, keys, verify_pgp_signature(layer->first, layer->second_body(), keys));
    st.content = std::move(layer->first);
    return {};
}

Status open_pgp_encrypted_layer(SecureOpenState& st, std::string_view boundary, const std::vector<StoredKey>& keys,
                                std::size_t max_content) {
    auto layer = cut_pgp_layer(st.content, boundary);
    if (!layer) return fail_coded(ErrorKind::invalid, "unreadable");
    const std::string_view armored = layer->second_body();
    const ByteView message(reinterpret_cast<const std::uint8_t*>(armored.data()), armored.size());
    // The message must read as OpenPGP data before any key is blamed for it, and hold encrypted data:
    // content that needs no key is not what this layer claims.
    PacketHead head;
    RnpInput probe;
    RnpOutput sink;
    const bool armor_ok = memory_input(probe, message) &&
                          rnp_output_to_callback(&sink.h, PacketHead::write, nullptr, &head) == RNP_SUCCESS &&
                          rnp_dearmor(probe.h, sink.h) == RNP_SUCCESS;
    if (armor_ok && first_packet_kind(head.bytes) == PacketKind::plain) return fail_coded(ErrorKind::invalid, "unreadable");
    std::optional<PublicRing> ring;
    for (const auto& key : keys) {
        if (!key.secret) continue;
        RnpFfi ffi;
        if (!rnp_new_store(ffi) || rnp_load_armored(ffi.h, key.armored, RNP_LOAD_SAVE_SECRET_KEYS) != RNP_SUCCESS)
            continue;
        if (!armor_ok) return fail_coded(ErrorKind::invalid, "unreadable");
        PublicsOnDemand publics{keys, ring};
        rnp_ffi_set_key_provider(ffi.h, PublicsOnDemand::provide, &publics);
        RnpPassword password(key.password);
        rnp_ffi_set_pass_provider(ffi.h, stored_password, &password.text);
        PlainSink plain{max_content};
        // About the size the plaintext will have: fewer copies while it grows.
        plain.data.reserve(std::min(max_content, message.size()));
        RnpInput in;
        RnpOutput out;
        VerifyOp op;
        if (!memory_input(in, message) ||
            rnp_output_to_callback(&out.h, PlainSink::write, nullptr, &plain) != RNP_SUCCESS ||
            rnp_op_verify_create(&op.h, ffi.h, in.h, out.h) ||
            rnp_op_verify_set_flags(op.h, RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT))
            continue;
        rnp_result_t run = rnp_op_verify_execute(op.h);
        // The key fitted, but the content is larger than any message taken in: no other key makes it
        // smaller.
        if (plain.too_large) return fail_coded(ErrorKind::invalid, "unreadable");
        // Only integrity-protected data counts as decrypted: without an MDC, or with one that fails,
        // the plaintext may have been altered and is never shown.
        char* mode = nullptr;
        bool valid = false;
        bool protected_ok = rnp_op_verify_get_protection_info(op.h, &mode, nullptr, &valid) == RNP_SUCCESS && valid;
        const std::string mode_text = rnp_text(mode);
        const bool unprotected = mode_text == "none" || mode_text == "cfb";
        if (run != RNP_SUCCESS || !protected_ok || unprotected) {
            // This key opened the protected data, but what it holds cannot be read (nesting too deep, no
            // literal data, a failed decompression): another key opens nothing else.
            rnp_recipient_handle_t used = nullptr;
            const bool key_fitted = rnp_op_verify_get_used_recipient(op.h, &used) == RNP_SUCCESS && used;
            if (key_fitted && !unprotected && run != RNP_SUCCESS && run != kIntegrityFailure)
                return fail_coded(ErrorKind::invalid, "unreadable");
            continue;
        }
        size_t sig_count = 0;
        if (rnp_op_verify_get_signature_count(op.h, &sig_count) == RNP_SUCCESS && sig_count > 0) {
            // The key ring here holds the secret key besides the public parts it asked for; the verdict
            // maps back through the public ring's fingerprints.
            if (!ring) ring.emplace(keys);
            record_pgp_result(st, keys, signature_verdict(op.h, *ring));
        }
        st.encrypted = true;
        // Integrity-protected: no changed ciphertext got through.
        st.unauthenticated = false;
        crypto::wipe(st.content);
        st.content = plain.take();
        return {};
    }
    return fail_coded(ErrorKind::crypto, "no_key");
}

}  // namespace vn::secure
