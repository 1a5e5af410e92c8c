/*
 * Derives the public form of a stored key and answers whether a key can encrypt or sign at a given
 * moment. Each question loads the armored text into its own store, whose clock is set before the
 * load so that validity is judged at that moment. Encryption looks only at subkeys of the primary
 * named by the fingerprint, and signing starts from the first primary.
 */
#include "secure/certs/pgp_public.h"

#include <algorithm>

#include "common/ascii.h"
#include "secure/certs/rnp_handle.h"

namespace vn::secure {

namespace {

bool can_encrypt_by_algorithm(rnp_key_handle_t key) {
    char* alg = nullptr;
    if (rnp_key_get_alg(key, &alg) != RNP_SUCCESS) return false;
    const std::string name = rnp_take_text(alg);
    // Names outside this list, such as signature-only algorithms, are refused whatever usage the
    // key claims.
    return name == RNP_ALGNAME_RSA || name == RNP_ALGNAME_ELGAMAL || name == RNP_ALGNAME_ECDH;
}

// RNP reads the usage from the binding signature's key flags and, when it carries none, from what the
// algorithm can do; its validity covers the binding, revocation and expiry of subkey and primary.
bool usable_for_encryption(rnp_key_handle_t subkey) {
    bool allows = false, valid = false;
    return can_encrypt_by_algorithm(subkey) && rnp_key_allows_usage(subkey, "encrypt", &allows) == RNP_SUCCESS &&
           allows && rnp_key_is_valid(subkey, &valid) == RNP_SUCCESS && valid;
}

}  // namespace

std::optional<PgpPublicKey> public_key_from_stored(const StoredKey& key) {
    RnpFfi ffi;
    if (!rnp_new_store(ffi)) return std::nullopt;
    const std::uint32_t flags =
        key.secret ? RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS : RNP_LOAD_SAVE_PUBLIC_KEYS;
    if (rnp_load_armored(ffi.h, key.armored, flags) != RNP_SUCCESS) return std::nullopt;
    if (key.secret) {
        size_t secrets = 0;
        // A record marked secret whose text holds no secret key contradicts itself and gives no
        // public key.
        if (rnp_get_secret_key_count(ffi.h, &secrets) != RNP_SUCCESS || secrets == 0) return std::nullopt;
    }
    RnpKey primary;
    if (!rnp_first_primary(ffi.h, primary)) return std::nullopt;
    RnpOutput out;
    if (rnp_output_to_memory(&out.h, 0) != RNP_SUCCESS ||
        rnp_key_export(primary.h, out.h, RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS) !=
            RNP_SUCCESS)
        return std::nullopt;
    std::uint8_t* buf = nullptr;
    size_t len = 0;
    char* fp = nullptr;
    // The false asks RNP not to copy: buf points into memory owned by out, so it is copied into
    // the result while out lives and is not freed separately.
    if (rnp_output_memory_get_buf(out.h, &buf, &len, false) != RNP_SUCCESS ||
        rnp_key_get_fprint(primary.h, &fp) != RNP_SUCCESS)
        return std::nullopt;
    PgpPublicKey pub;
    pub.armored.assign(reinterpret_cast<const char*>(buf), len);
    pub.fingerprint = ascii_lowered(rnp_take_text(fp));
    return pub;
}

// Both sides are lowered, so hex in either case matches; an empty list gives false.
bool find_key_by_fingerprint(std::string_view fingerprint, const std::vector<std::string>& fingerprints) {
    const std::string wanted = ascii_lowered(std::string(fingerprint));
    return std::ranges::any_of(fingerprints, [&](const std::string& f) { return ascii_lowered(f) == wanted; });
}

void set_store_time(rnp_ffi_st* ffi, std::int64_t now) {
    // RNP takes a timestamp of zero as a return to the system clock, and a negative one would
    // become a huge unsigned number. Both are raised to 1, so -5 becomes 1.
    rnp_set_timestamp(ffi, std::uint64_t(std::max<std::int64_t>(now, 1)));
}

// Returns the first usable subkey in key order, or null. The caller owns the handle and must
// destroy it before the store it belongs to.
rnp_key_handle_st* load_encryption_subkey(rnp_ffi_st* ffi, const PgpPublicKey& key) {
    if (rnp_load_armored(ffi, key.armored, RNP_LOAD_SAVE_PUBLIC_KEYS) != RNP_SUCCESS) return nullptr;
    RnpKey primary;
    bool is_primary = false;
    // The fingerprint lookup could also hit a subkey, so the match must prove to be a primary.
    if (rnp_locate_key(ffi, "fingerprint", key.fingerprint.c_str(), &primary.h) != RNP_SUCCESS || !primary.h ||
        rnp_key_is_primary(primary.h, &is_primary) != RNP_SUCCESS || !is_primary)
        return nullptr;
    size_t count = 0;
    if (rnp_key_get_subkey_count(primary.h, &count) != RNP_SUCCESS) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        RnpKey sub;
        if (rnp_key_get_subkey_at(primary.h, i, &sub.h) != RNP_SUCCESS || !sub.h) continue;
        // Emptying sub hands the handle to the caller; otherwise sub would destroy it on leaving
        // the loop body.
        if (usable_for_encryption(sub.h)) return std::exchange(sub.h, nullptr);
    }
    return nullptr;
}

bool can_sign_with(const StoredKey& key, std::int64_t now) {
    if (!key.secret) return false;
    RnpFfi ffi;
    if (!rnp_new_store(ffi)) return false;
    set_store_time(ffi.h, now);
    if (rnp_load_armored(ffi.h, key.armored, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS) != RNP_SUCCESS)
        return false;
    RnpKey primary, subkey;
    bool secret = false;
    if (!rnp_first_primary(ffi.h, primary) || rnp_key_have_secret(primary.h, &secret) != RNP_SUCCESS || !secret)
        return false;
    // The password plays no part here: true means a signing key was found, not that it can be
    // unlocked.
    return rnp_signing_key_of(primary.h, subkey) != nullptr;
}

bool can_encrypt_to(const PgpPublicKey& key, std::int64_t now) {
    RnpFfi ffi;
    if (!rnp_new_store(ffi)) return false;
    set_store_time(ffi.h, now);
    RnpKey sub;
    // The wrapper takes over the returned handle and, declared after ffi, releases it before the
    // store goes.
    sub.h = load_encryption_subkey(ffi.h, key);
    return sub.h != nullptr;
}

}  // namespace vn::secure
