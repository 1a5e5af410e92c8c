// Owns RNP handles and destroys them with their functions, plus the few calls every RNP user here
// repeats: loading an armored key text, finding its first primary key, reading library texts.
#pragma once
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/crypto/secret.h"

namespace vn::secure {

template <class T, rnp_result_t (*Destroy)(T)>
struct RnpHandle {
    T h = nullptr;
    RnpHandle() = default;
    RnpHandle(const RnpHandle&) = delete;
    RnpHandle& operator=(const RnpHandle&) = delete;
    ~RnpHandle() {
        if (h) Destroy(h);
    }
};

using RnpFfi = RnpHandle<rnp_ffi_t, rnp_ffi_destroy>;
using RnpKey = RnpHandle<rnp_key_handle_t, rnp_key_handle_destroy>;
using RnpInput = RnpHandle<rnp_input_t, rnp_input_destroy>;
using RnpOutput = RnpHandle<rnp_output_t, rnp_output_destroy>;

// A copy of a key's password for the library, wiped when it goes, whichever way the caller leaves.
struct RnpPassword {
    std::string text;
    explicit RnpPassword(std::string_view password) : text(password) {}
    RnpPassword(const RnpPassword&) = delete;
    RnpPassword& operator=(const RnpPassword&) = delete;
    ~RnpPassword() { crypto::wipe(text.data(), text.size()); }
};

// A library text as std::string, its buffer released.
inline std::string rnp_take_text(char* s) {
    std::string out = s ? s : "";
    rnp_buffer_destroy(s);
    return out;
}

// The library's description of a result code.
inline std::string rnp_error_text(rnp_result_t code) { return rnp_result_to_string(code); }

// No prompts: a locked key stays locked unless its password is handed over explicitly.
inline bool rnp_no_password(rnp_ffi_t, void*, rnp_key_handle_t, const char*, char*, size_t) { return false; }

inline bool rnp_input_of(RnpInput& in, const void* data, std::size_t size) {
    return rnp_input_from_memory(&in.h, static_cast<const std::uint8_t*>(data), size, false) == RNP_SUCCESS;
}

inline rnp_result_t rnp_load_armored(rnp_ffi_t ffi, std::string_view text, std::uint32_t flags) {
    RnpInput in;
    if (!rnp_input_of(in, text.data(), text.size())) return RNP_ERROR_BAD_PARAMETERS;
    return rnp_load_keys(ffi, "GPG", in.h, flags);
}

// A fresh key store that never prompts for a password.
inline bool rnp_new_store(RnpFfi& ffi) {
    if (rnp_ffi_create(&ffi.h, "GPG", "GPG") != RNP_SUCCESS) return false;
    rnp_ffi_set_pass_provider(ffi.h, rnp_no_password, nullptr);
    return true;
}

// The first primary key of the store, in the order the keys were loaded.
inline bool rnp_first_primary(rnp_ffi_t ffi, RnpKey& out) {
    rnp_identifier_iterator_t it = nullptr;
    if (rnp_identifier_iterator_create(ffi, &it, "fingerprint")) return false;
    const char* fp = nullptr;
    bool found = false;
    while (!found && rnp_identifier_iterator_next(it, &fp) == RNP_SUCCESS && fp) {
        RnpKey k;
        bool primary = false;
        if (rnp_locate_key(ffi, "fingerprint", fp, &k.h) || !k.h) continue;
        if (rnp_key_is_primary(k.h, &primary) || !primary) continue;
        std::swap(out.h, k.h);
        found = true;
    }
    rnp_identifier_iterator_destroy(it);
    return found;
}

// A key that may sign, is valid at the store's time (bound, neither revoked nor expired, its primary
// too) and holds its secret.
inline bool rnp_usable_for_signing(rnp_key_handle_t key) {
    bool can_sign = false, valid = false, secret = false;
    return !rnp_key_allows_usage(key, "sign", &can_sign) && can_sign && !rnp_key_is_valid(key, &valid) && valid &&
           !rnp_key_have_secret(key, &secret) && secret;
}

// The key that signs: the primary when it may sign itself; else, as gpg and sq do for a primary that
// only certifies, the newest valid signing subkey that holds its secret (the later one on a tie). The
// handle of a subkey is kept in `holder`.
inline rnp_key_handle_t rnp_signing_key_of(rnp_key_handle_t primary, RnpKey& holder) {
    if (rnp_usable_for_signing(primary)) return primary;
    size_t count = 0;
    if (rnp_key_get_subkey_count(primary, &count)) return nullptr;
    std::uint32_t newest = 0;
    for (size_t i = 0; i < count; ++i) {
        RnpKey sub;
        std::uint32_t created = 0;
        if (rnp_key_get_subkey_at(primary, i, &sub.h) || !rnp_usable_for_signing(sub.h) ||
            rnp_key_get_creation(sub.h, &created))
            continue;
        if (holder.h && created < newest) continue;
        std::swap(holder.h, sub.h);
        newest = created;
    }
    return holder.h;
}

}  // namespace vn::secure
