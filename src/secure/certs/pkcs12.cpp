#include "secure/certs/pkcs12.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "core/crypto/openssl_handles.h"
#include "core/crypto/secret.h"
#include "core/crypto/x509.h"

namespace vn::secure {

namespace {

// A library context of our own with the legacy algorithms beside the default ones, so that loading
// the legacy provider changes nothing for the rest of the process.
OSSL_LIB_CTX* pkcs12_context() {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (!c) return c;
        if (!OSSL_PROVIDER_load(c, "default")) return static_cast<OSSL_LIB_CTX*>(nullptr);
        (void)OSSL_PROVIDER_load(c, "legacy");  // without it only modern files read
        return c;
    }();
    return ctx;
}

// Makes the context the calling thread's default while a file is read: the PKCS#12 calls of OpenSSL 3.0
// that take no context use it.
class ThreadContext {
public:
    explicit ThreadContext(OSSL_LIB_CTX* ctx) : previous_(OSSL_LIB_CTX_set0_default(ctx)) {}
    ~ThreadContext() { OSSL_LIB_CTX_set0_default(previous_); }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

private:
    OSSL_LIB_CTX* previous_;
};

// The key derivations of a file are counted before any of them runs: a count of 2^31-1 would hold the
// reader for hours. Exporters write far less (openssl 2048, gpgsm 2048, NSS 600000); one derivation may
// take a few times the most of them, a whole file (MAC, certificates, keys) a few such derivations.
constexpr std::uint64_t kMaxIterations = 4'000'000;
constexpr std::uint64_t kMaxFileIterations = 3 * kMaxIterations;

class IterationBudget {
public:
    // False (and nothing left) when the derivation would pass either bound.
    bool take(std::uint64_t iterations) {
        if (iterations > kMaxIterations || iterations > left_) {
            left_ = 0;
            return false;
        }
        left_ -= iterations;
        return true;
    }
    // The cost of a password-based encryption scheme: PBES2 with PBKDF2 (its iterations) or scrypt
    // (N * r * p), else the PKCS#5 v1 and PKCS#12 schemes' iterations. Parameters that do not decode
    // cannot be judged and are refused.
    bool take(const X509_ALGOR* alg) {
        auto cost = scheme_cost(alg);
        return cost && take(*cost);
    }

private:
    static std::optional<std::uint64_t> count(const ASN1_INTEGER* n, std::uint64_t absent) {
        if (!n) return absent;
        std::uint64_t v = 0;
        if (ASN1_INTEGER_get_uint64(&v, n) != 1) return std::nullopt;
        return v;
    }
    static std::optional<std::uint64_t> scheme_cost(const X509_ALGOR* alg) {
        if (!alg || !alg->algorithm) return std::nullopt;
        if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
            auto* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
            if (!pbe) return std::nullopt;
            auto out = count(pbe->iter, 1);
            PBEPARAM_free(pbe);
            return out;
        }
        auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
        if (!pbe2) return std::nullopt;
        std::optional<std::uint64_t> out;
        const X509_ALGOR* kdf = pbe2->keyfunc;
        const int kdf_nid = kdf && kdf->algorithm ? OBJ_obj2nid(kdf->algorithm) : NID_undef;
        if (kdf_nid == NID_id_pbkdf2) {
            if (auto* p = static_cast<PBKDF2PARAM*>(
                    ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter))) {
                out = count(p->iter, 1);
                PBKDF2PARAM_free(p);
            }
        } else if (kdf_nid == NID_id_scrypt) {
            if (auto* p = static_cast<SCRYPT_PARAMS*>(
                    ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter))) {
                auto n = count(p->costParameter, 0), r = count(p->blockSize, 0),
                     par = count(p->parallelizationParameter, 0);
                // Each factor is bounded before the product, so that it cannot wrap.
                if (n && r && par && *n <= kMaxIterations && *r <= kMaxIterations && *par <= kMaxIterations &&
                    *n * *r <= kMaxIterations)
                    out = *n * *r * *par;
                SCRYPT_PARAMS_free(p);
            }
        }
        PBE2PARAM_free(pbe2);
        return out;
    }

    std::uint64_t left_ = kMaxFileIterations;
};

struct KeyEntry {
    std::string name;
    Bytes local_key_id;
    crypto::SecretBytes key;
    std::size_t order = 0;
};

struct CertEntry {
    Bytes der;
    std::optional<Bytes> local_key_id;
};

std::optional<Bytes> local_key_id(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (!id || id->type != V_ASN1_OCTET_STRING) return std::nullopt;
    const ASN1_OCTET_STRING* s = id->value.octet_string;
    const unsigned char* d = ASN1_STRING_get0_data(s);
    return Bytes(d, d + ASN1_STRING_length(s));
}

std::optional<crypto::SecretBytes> pkcs8_der(const PKCS8_PRIV_KEY_INFO* info) {
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    if (len <= 0) return std::nullopt;
    crypto::SecretBytes out{std::size_t(len)};
    std::copy(der, der + len, out.data());
    OPENSSL_clear_free(der, std::size_t(len));
    return out;
}

struct Contents {
    std::vector<KeyEntry> keys;
    std::vector<CertEntry> certs;
};

// False when a bag that should decrypt does not: the password was wrong or the file is damaged.
bool read_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int pass_len, Contents& out, int depth,
               IterationBudget& budget) {
    if (depth > 4) return false;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
        case NID_pkcs8ShroudedKeyBag: {
            bool shrouded = PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag;
            if (shrouded) {
                const X509_ALGOR* alg = nullptr;
                const X509_SIG* sealed = PKCS12_SAFEBAG_get0_pkcs8(bag);
                if (sealed) X509_SIG_get0(sealed, &alg, nullptr);
                if (!sealed || !budget.take(alg)) return false;
            }
            PKCS8_PRIV_KEY_INFO* decrypted =
                shrouded ? PKCS12_decrypt_skey_ex(bag, pass, pass_len, pkcs12_context(), nullptr) : nullptr;
            const PKCS8_PRIV_KEY_INFO* info = shrouded ? decrypted : PKCS12_SAFEBAG_get0_p8inf(bag);
            if (!info) return false;
            auto der = pkcs8_der(info);
            PKCS8_PRIV_KEY_INFO_free(decrypted);
            if (!der) return false;
            auto id = local_key_id(bag);
            if (!id) break;  // a key nothing can name has no certificate
            KeyEntry k;
            char* friendly = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
            // Without a friendlyName the entry is named by its localKeyId, so the order stays the file's.
            k.name = friendly ? std::string(friendly) : "#" + to_lower_hex(*id);
            OPENSSL_free(friendly);
            k.local_key_id = std::move(*id);
            k.key = std::move(*der);
            k.order = out.keys.size();
            out.keys.push_back(std::move(k));
            break;
        }
        case NID_certBag: {
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
            X509* x = PKCS12_SAFEBAG_get1_cert(bag);
            if (!x) return false;
            unsigned char* der = nullptr;
            int len = i2d_X509(x, &der);
            X509_free(x);
            if (len <= 0) return false;
            out.certs.push_back({Bytes(der, der + len), local_key_id(bag)});
            OPENSSL_free(der);
            break;
        }
        case NID_safeContentsBag:
            if (!read_bags(PKCS12_SAFEBAG_get0_safes(bag), pass, pass_len, out, depth + 1, budget)) return false;
            break;
        default: break;
        }
    }
    return true;
}

std::optional<Contents> read_contents(PKCS12* p12, const char* pass, int pass_len, IterationBudget& budget) {
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (!safes) return std::nullopt;
    Contents out;
    bool ok = true;
    for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        int nid = OBJ_obj2nid(p7->type);
        if (nid == NID_pkcs7_data) bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted) {
            const PKCS7_ENCRYPT* enc = p7->d.encrypted;
            if (!enc || !enc->enc_data || !budget.take(enc->enc_data->algorithm)) {
                ok = false;
                break;
            }
            bags = PKCS12_unpack_p7encdata(p7, pass, pass_len);
        } else continue;
        ok = bags && read_bags(bags, pass, pass_len, out, 0, budget);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    if (!ok) return std::nullopt;
    return out;
}

bool self_issued(ByteView der) {
    auto f = crypto::read_certificate(der);
    return f && crypto::names_equal(f->subject, f->issuer);
}

// The key's certificate, then each issuer by name, until a self-issued one, no match or a loop.
std::vector<Bytes> chain_for(const KeyEntry& key, const std::vector<CertEntry>& certs) {
    std::vector<Bytes> chain;
    auto own = std::find_if(certs.begin(), certs.end(),
                            [&](const CertEntry& c) { return c.local_key_id && *c.local_key_id == key.local_key_id; });
    if (own == certs.end()) return chain;
    chain.push_back(own->der);
    while (!self_issued(chain.back())) {
        auto last = crypto::read_certificate(chain.back());
        if (!last) break;
        const CertEntry* next = nullptr;
        for (const auto& c : certs) {
            auto f = crypto::read_certificate(c.der);
            if (f && crypto::names_equal(f->subject, last->issuer)) {
                next = &c;
                break;
            }
        }
        if (!next || std::find(chain.begin(), chain.end(), next->der) != chain.end()) break;
        chain.push_back(next->der);
    }
    return chain;
}

}  // namespace

Result<OwnCert> read_pkcs12(ByteView file, std::string_view password) {
    const auto unreadable = [] { return fail_coded(ErrorKind::invalid, "unreadable"); };
    OSSL_LIB_CTX* ctx = pkcs12_context();
    if (!ctx || file.empty()) return unreadable();
    ThreadContext scope(ctx);
    const unsigned char* p = file.data();
    crypto::Pkcs12 p12(d2i_PKCS12(nullptr, &p, long(file.size())));
    if (!p12 || p != file.data() + file.size()) return unreadable();

    std::string pass(password);
    const char* pass_ptr = pass.c_str();
    int pass_len = int(pass.size());
    IterationBudget budget;
    if (PKCS12_mac_present(p12.get())) {
        const ASN1_INTEGER* iter = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12.get());
        std::uint64_t mac_iterations = 1;
        if (iter && ASN1_INTEGER_get_uint64(&mac_iterations, iter) != 1) mac_iterations = kMaxFileIterations + 1;
        auto verify = [&](const char* p, int len) { return budget.take(mac_iterations) && PKCS12_verify_mac(p12.get(), p, len); };
        // Exporters write an empty password either as no password or as the empty text.
        if (pass.empty() && verify(nullptr, 0)) pass_ptr = nullptr;
        else if (!verify(pass_ptr, pass_len)) {
            crypto::wipe(pass.data(), pass.size());
            return unreadable();
        }
    }
    auto contents = read_contents(p12.get(), pass_ptr, pass_len, budget);
    crypto::wipe(pass.data(), pass.size());
    if (!contents) return unreadable();

    std::stable_sort(contents->keys.begin(), contents->keys.end(),
                     [](const KeyEntry& a, const KeyEntry& b) { return a.name < b.name; });
    for (auto& key : contents->keys) {
        auto chain = chain_for(key, contents->certs);
        if (chain.empty()) continue;
        OwnCert out;
        out.cert = std::move(chain.front());
        out.chain.assign(std::make_move_iterator(chain.begin() + 1), std::make_move_iterator(chain.end()));
        out.key = std::move(key.key).release();
        out.retired = false;
        return out;
    }
    return fail_coded(ErrorKind::crypto, "no_key");
}

}  // namespace vn::secure
