// Internal to the CMS core: owning handles for the libcrypto objects it uses.
#pragma once
#include <memory>
#include <openssl/evp.h>

namespace vn::crypto::detail {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }  // also cleanses the key schedule
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free>;

}  // namespace vn::crypto::detail
