// Owning handles for the libcrypto objects the program uses, one deleter for all of them: the CMS core,
// the device key, the key envelopes, the chain checks, PKCS#12 files and the update signature.
#pragma once
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace vn::crypto {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }  // also cleanses the key schedule
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    // Cleansed as well: a number may be a private scalar.
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    // A stack owns its elements: they go with it.
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const { sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free); }
    void operator()(STACK_OF(PKCS7) * p) const { sk_PKCS7_pop_free(p, PKCS7_free); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free>;
using Bignum = std::unique_ptr<BIGNUM, Free>;
using BnCtx = std::unique_ptr<BN_CTX, Free>;
using EcGroup = std::unique_ptr<EC_GROUP, Free>;
using EcPoint = std::unique_ptr<EC_POINT, Free>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Free>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Free>;
using Params = std::unique_ptr<OSSL_PARAM, Free>;
using Cert = std::unique_ptr<X509, Free>;
using CertStore = std::unique_ptr<X509_STORE, Free>;
using CertStoreCtx = std::unique_ptr<X509_STORE_CTX, Free>;
using CertStack = std::unique_ptr<STACK_OF(X509), Free>;
using Pkcs8Key = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free>;
using Pkcs12 = std::unique_ptr<PKCS12, Free>;
using SafeBags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Free>;
using Safes = std::unique_ptr<STACK_OF(PKCS7), Free>;

}  // namespace vn::crypto
