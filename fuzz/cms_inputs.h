// The checks the CMS core's fuzz harnesses make on one input, shared with the replay test that runs the
// seeds and every input once found failing. A broken check ends the program.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/crypto/ber.h"
#include "core/crypto/cms.h"

namespace vn::fuzz {

// Besides not crashing: the normaliser's DER is its own normal form.
inline void run_ber_normalize_input(const std::uint8_t* data, std::size_t size) {
    auto der = crypto::normalize_ber(ByteView(data, size));
    if (!der) return;
    auto again = crypto::normalize_ber(*der);
    if (!again || *again != *der) __builtin_trap();
}

// Besides not crashing: a signature that verifies names a certificate it carries.
inline void run_cms_verify_input(const std::uint8_t* data, std::size_t size, ByteView content) {
    auto verified = crypto::verify_signed_data(ByteView(data, size), content);
    if (verified && std::ranges::find(verified->certificates, verified->signer_certificate) == verified->certificates.end())
        __builtin_trap();
}

inline void run_cms_decrypt_input(const std::uint8_t* data, std::size_t size, ByteView certificate, ByteView key) {
    (void)crypto::decrypt_enveloped_data(ByteView(data, size), certificate, key);
}

}  // namespace vn::fuzz
