/*
 * Checks a minisign signature over a package and orders two version texts. verify_minisign splits
 * both text files into lines, decodes their base64 blobs and compares the key ids before it runs
 * any Ed25519 check: first over the package (or its BLAKE2b-512 hash), then over the signature
 * joined with the trusted comment. The comment is returned only after both checks hold, so a
 * version that trusted_comment_version takes from it is covered by the key. compare_versions is
 * independent of this and keeps no state.
 */
#include "desktop/update_signature.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "common/encoding.h"
#include "core/crypto/openssl_handles.h"
#include "desktop/generated_config.h"

namespace vn::desktop {

namespace {

// A decoded key is 2 + 8 + 32 = 42 bytes and a decoded signature 2 + 8 + 64 = 74: algorithm
// letters, key id, then the raw key or signature.
constexpr size_t kKeyIdSize = 8;

// The views point into `text`, which must outlive them. Empty lines are kept because callers pick
// lines by index, and a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool ed25519_verify(ByteView public_key, ByteView signature, ByteView message) {
    crypto::PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) return false;
    crypto::MdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so the digest argument must be null and the whole message goes
    // to one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL may also return a negative value on an error; comparing with 1 makes that a failed
    // check too.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<Bytes> blake2b512(ByteView data) {
    Bytes out(64);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != 64)
        return std::nullopt;
    return out;
}

std::string_view strip_v(std::string_view v) {
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    return v;
}

// Pre-release identifiers: numeric ones compare as numbers and below alphanumeric ones.
int compare_identifier(std::string_view a, std::string_view b) {
    auto numeric = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    bool na = numeric(a), nb = numeric(b);
    if (na && nb) {
        // No leading zeros in valid identifiers: the longer one is the larger.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        // At equal length, the text order of digits is also their numeric order, with no
        // conversion that a long number could overflow.
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (na != nb) return na ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<std::string> verify_minisign(std::string_view public_key_file, std::string_view signature_file, ByteView data) {
    auto key_lines = lines_of(public_key_file);
    if (key_lines.size() < 2) return fail(ErrorKind::crypto, "invalid updater public key");
    auto key = base64_decode(key_lines[1]);
    // The length is tested first, so the two letters and the later offsets lie within the decoded
    // bytes.
    if (!key || key->size() != 2 + kKeyIdSize + 32 || (*key)[0] != 'E' || (*key)[1] != 'd')
        return fail(ErrorKind::crypto, "invalid updater public key");

    auto sig_lines = lines_of(signature_file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (sig_lines.size() < 4 || !sig_lines[2].starts_with(kTrusted)) return fail(ErrorKind::crypto, "invalid signature file");
    auto sig = base64_decode(sig_lines[1]);
    auto global = base64_decode(sig_lines[3]);
    if (!sig || sig->size() != 2 + kKeyIdSize + 64 || !global || global->size() != 64)
        return fail(ErrorKind::crypto, "invalid signature file");
    // "ED" signs the hash of the data and "Ed" the data itself; the form chosen here decides what
    // is verified below.
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) return fail(ErrorKind::crypto, "unsupported signature algorithm");
    if (!std::equal(sig->begin() + 2, sig->begin() + 2 + kKeyIdSize, key->begin() + 2))
        return fail(ErrorKind::crypto, "signature made by another key");

    ByteView pk(key->data() + 2 + kKeyIdSize, 32);
    ByteView signature(sig->data() + 2 + kKeyIdSize, 64);
    std::optional<Bytes> digest;
    if (prehashed) {
        digest = blake2b512(data);
        if (!digest) return fail(ErrorKind::crypto, "hash failed");
    }
    if (!ed25519_verify(pk, signature, prehashed ? ByteView(*digest) : data))
        return fail(ErrorKind::crypto, "signature verification failed");

    std::string comment(sig_lines[2].substr(kTrusted.size()));
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // "trusted comment: " prefix, which ties the comment to this one package signature.
    Bytes signed_comment(signature.begin(), signature.end());
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (!ed25519_verify(pk, ByteView(*global), ByteView(signed_comment)))
        return fail(ErrorKind::crypto, "trusted comment verification failed");
    return comment;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto va = desktop::parse_semantic_version(strip_v(a));
    auto vb = desktop::parse_semantic_version(strip_v(b));
    if (!va || !vb) return std::nullopt;
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(va->major, vb->major)) return c;
    if (int c = cmp(va->minor, vb->minor)) return c;
    if (int c = cmp(va->patch, vb->patch)) return c;
    const std::string& pa = va->pre_release;
    const std::string& pb = vb->pre_release;
    // With equal numbers, the side without a pre-release is higher: 1.2.0 against 1.2.0-rc.1 gives
    // 1.
    if (pa.empty() || pb.empty()) return pa.empty() == pb.empty() ? 0 : (pa.empty() ? 1 : -1);
    std::string_view ra = pa, rb = pb;
    // Compares one dot-separated identifier per round: rc.2 against rc.10 ties on "rc", then 2 is
    // below 10, giving -1.
    for (;;) {
        size_t da = ra.find('.'), db = rb.find('.');
        if (int c = compare_identifier(ra.substr(0, da), rb.substr(0, db))) return c;
        bool more_a = da != std::string_view::npos, more_b = db != std::string_view::npos;
        // When one list ends first and all before was equal, the shorter is lower: alpha sorts
        // below alpha.1.
        if (!more_a || !more_b) return more_a == more_b ? 0 : (more_a ? 1 : -1);
        ra.remove_prefix(da + 1);
        rb.remove_prefix(db + 1);
    }
}

std::optional<std::string> trusted_comment_version(std::string_view comment) {
    while (true) {
        size_t tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        // The first matching field wins, and its text is not checked to be a version here;
        // compare_versions gives none if it is not.
        if (field.starts_with("version:")) return std::string(strip_v(field.substr(8)));
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

}  // namespace vn::desktop
