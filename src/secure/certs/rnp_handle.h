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

}  // namespace vn::secure
