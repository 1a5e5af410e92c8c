/*
 * Decides whether a certificate leads to a trusted anchor and may be used for e-mail.
 * verify_cert_chain first asks for the system's verdict through a shared checker, which runs the
 * work on another thread, limits the wait and remembers answers for a minute. A trusted verdict
 * only supplies a path and its root; verify_path then builds the path again and applies the rules
 * on algorithms, usage and revocation. A distrusted verdict refuses at once, and for other
 * verdicts the issuers of the own identities serve as anchors.
 */
#include "secure/certs/chain.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/ascii.h"
#include "common/sha256.h"
#include "core/crypto/der.h"
#include "core/crypto/openssl_handles.h"
#include "platform/environment.h"
#include "platform/folders.h"

namespace vn::secure {

namespace {

// Accepts the bytes only when they are exactly one certificate; with anything after it the result
// is null, as for bytes that do not parse.
crypto::Cert parse_x509(ByteView der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    if (x && p != der.data() + der.size()) {
        X509_free(x);
        x = nullptr;
    }
    return crypto::Cert(x);
}

Bytes der_of(X509* x) {
    // With a null pointer i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    if (len <= 0) return {};
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// release() hands each certificate over to the stack. Entries that do not parse are skipped but
// still count towards `max`, since it limits the position in `ders`.
void add_certs(crypto::CertStack& s, const std::vector<Bytes>& ders, std::size_t max) {
    for (std::size_t i = 0; i < ders.size() && i < max; ++i)
        if (auto x = parse_x509(ders[i])) sk_X509_push(s.get(), x.release());
}

// Reads one fingerprint per line, with "#" starting a comment. A file that cannot be opened gives
// an empty set, so the list is optional.
std::set<std::string> read_distrust_list(const std::filesystem::path& file) {
    std::set<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (in && std::getline(in, line)) {
        std::string_view l = line;
        if (auto hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
        // Only the length is tested, after comment and blanks are gone; a digest written with
        // colons has 95 characters and is ignored. Lower case is needed because the entries are
        // compared with the output of sha256_hex.
        if (l.size() == 64) out.insert(ascii_lowered(std::string(l)));
    }
    return out;
}

// ---- the signature algorithm allow-list ----

constexpr std::string_view kSha256 = "2.16.840.1.101.3.4.2.1", kSha384 = "2.16.840.1.101.3.4.2.2",
                           kSha512 = "2.16.840.1.101.3.4.2.3", kMgf1 = "1.2.840.113549.1.1.8";

bool rsa_size_ok(EVP_PKEY* key) {
    int bits = EVP_PKEY_get_bits(key);
    return bits >= 2048 && bits <= 8192;
}

// AlgorithmIdentifier { oid, NULL or nothing }: the oid.
std::optional<std::string> hash_algorithm(const crypto::DerValue& value) {
    auto r = crypto::enter(value);
    if (!r) return std::nullopt;
    auto oid = r->read(crypto::tag::kOid);
    if (!oid) return std::nullopt;
    // The parameters may be left out or be an empty NULL; both are in use for the SHA-2
    // identifiers.
    if (!r->at_end()) {
        auto null = r->read(crypto::tag::kNull);
        if (!null || !null->content.empty()) return std::nullopt;
    }
    if (!r->finish()) return std::nullopt;
    auto text = crypto::oid_text(oid->content);
    if (!text) return std::nullopt;
    return *text;
}

// RSASSA-PSS-params naming SHA-256, -384 or -512 for both the hash and MGF1, with the hash's length as salt.
bool pss_params_ok(ByteView params) {
    auto seq = crypto::read_der_whole(params, crypto::tag::kSequence);
    if (!seq) return false;
    auto r = crypto::enter(*seq);
    if (!r) return false;
    // Each read happens only when the one before it worked, and a failure is carried along, so the
    // single test of salt_w covers all three. The fields are required because an absent one stands
    // for its default, which is SHA-1 for the hash and MGF1 and 20 for the salt length.
    auto hash_w = r->read(crypto::tag::context(0));
    auto mgf_w = hash_w ? r->read(crypto::tag::context(1)) : hash_w;
    auto salt_w = mgf_w ? r->read(crypto::tag::context(2)) : mgf_w;
    if (!salt_w) return false;
    if (auto trailer = r->read_optional(crypto::tag::context(3)); !trailer) return false;
    else if (*trailer) {
        // The trailer may be absent, but one that is given must be 1. A number that cannot be read
        // becomes 0 and fails the same test.
        auto t = crypto::read_explicit(**trailer, crypto::tag::kInteger);
        if (!t || crypto::der_small_uint(*t).value_or(0) != 1) return false;
    }
    if (!r->finish()) return false;
    auto hash_alg = crypto::read_explicit(*hash_w, crypto::tag::kSequence);
    auto mgf_alg = crypto::read_explicit(*mgf_w, crypto::tag::kSequence);
    auto salt = crypto::read_explicit(*salt_w, crypto::tag::kInteger);
    if (!hash_alg || !mgf_alg || !salt) return false;
    auto hash = hash_algorithm(*hash_alg);
    if (!hash) return false;
    auto m = crypto::enter(*mgf_alg);
    if (!m) return false;
    auto mgf_oid = m->read(crypto::tag::kOid);
    auto mgf_hash = mgf_oid ? m->read(crypto::tag::kSequence) : crypto::CryptoResult<crypto::DerValue>(std::unexpected(mgf_oid.error()));
    // mgf_hash is tested first because mgf_oid may hold an error, and reading its content is
    // allowed only once that is ruled out.
    if (!mgf_hash || !m->finish() || crypto::oid_text(mgf_oid->content).value_or("") != kMgf1) return false;
    auto inner = hash_algorithm(*mgf_hash);
    // MGF1 must use the same hash as the signature; SHA-256 with an MGF1 over SHA-384 is refused.
    if (!inner || *inner != *hash) return false;
    auto salt_len = crypto::der_small_uint(*salt);
    if (!salt_len) return false;
    // SHA-256 with a salt of 32 bytes passes, while SHA-256 with a salt of 20 or 48 does not.
    return (*hash == kSha256 && *salt_len == 32) || (*hash == kSha384 && *salt_len == 48) ||
           (*hash == kSha512 && *salt_len == 64);
}

// Each of the two curves is accepted under its OpenSSL name and its NIST name, since the key may
// report either. Other curves, P-521 among them, are refused.
bool ec_curve_ok(EVP_PKEY* key) {
    char group[64] = {};
    size_t len = 0;
    if (!EVP_PKEY_get_group_name(key, group, sizeof group, &len)) return false;
    std::string_view g(group, len);
    return g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384";
}

// `cert`'s signature is one of the accepted algorithms for the issuer's key.
bool signature_allowed(X509* cert, X509* issuer) {
    // The pointers fetched here and below belong to the two certificates, so nothing is freed and
    // they must not outlive them.
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, cert);
    const ASN1_OBJECT* obj = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&obj, &ptype, &pval, alg);
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    if (!key) return false;
    int type = EVP_PKEY_get_base_id(key);
    // The algorithm named in the certificate, its parameters and the issuer's key type have to fit
    // together. ECDSA and Ed25519 take no parameters, the older RSA scheme takes none or NULL, and
    // PSS needs its sequence. What is not listed, such as signatures with SHA-1, ends in the
    // default and is refused.
    switch (OBJ_obj2nid(obj)) {
    case NID_ecdsa_with_SHA256:
    case NID_ecdsa_with_SHA384: return ptype == V_ASN1_UNDEF && type == EVP_PKEY_EC && ec_curve_ok(key);
    case NID_ED25519: return ptype == V_ASN1_UNDEF && type == EVP_PKEY_ED25519;
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption:
        return (ptype == V_ASN1_UNDEF || ptype == V_ASN1_NULL) && type == EVP_PKEY_RSA && rsa_size_ok(key);
    case NID_rsassaPss: {
        if (ptype != V_ASN1_SEQUENCE || type != EVP_PKEY_RSA || !rsa_size_ok(key)) return false;
        const auto* s = static_cast<const ASN1_STRING*>(pval);
        return pss_params_ok(ByteView(ASN1_STRING_get0_data(s), std::size_t(ASN1_STRING_length(s))));
    }
    default: return false;
    }
}

// Without an extended key usage any use is allowed; with one, e-mail protection must be in it.
bool email_usage_ok(X509* cert) {
    std::uint32_t flags = X509_get_extension_flags(cert);
    if (!(flags & EXFLAG_XKUSAGE)) return true;
    // anyExtendedKeyUsage sets a bit of its own, so an extension that names only that one does not
    // pass.
    return (X509_get_extended_key_usage(cert) & XKU_SMIME) != 0;
}

// With revocation lists: only the end entity is checked; no list for its issuer, and a list past its next
// update, are no failures.
int crl_leniency(int ok, X509_STORE_CTX* ctx) {
    // OpenSSL calls this during verification, and a return of 1 lets it go on. Findings other than
    // the two below, a revoked certificate included, stay failures.
    if (ok) return ok;
    int error = X509_STORE_CTX_get_error(ctx);
    if (error == X509_V_ERR_UNABLE_TO_GET_CRL || error == X509_V_ERR_CRL_HAS_EXPIRED) return 1;
    return 0;
}

}  // namespace

// A relative XDG_CONFIG_HOME is treated like an unset one and HOME is used. With neither,
// distrust_file stays empty, which later reads as an empty list.
SystemTrust default_system_trust() {
    SystemTrust t;
    const platform::TrustRoots roots = platform::trust_roots();
    t.ca_file = roots.file;
    t.ca_dir = platform::joined_dirs(roots);
    std::filesystem::path config;
    if (auto xdg = platform::read_environment("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
        config = *xdg;
    else if (auto home = platform::read_environment("HOME"))
        config = std::filesystem::path(*home) / ".config";
    if (!config.empty()) t.distrust_file = config / platform::kAppFolderName / "distrusted-certs";
    return t;
}

OsChainVerdict system_chain_verdict(ByteView cert, const std::vector<Bytes>& intermediates, std::int64_t time,
                                    const SystemTrust& trust) {
    using K = OsChainVerdict::Kind;
    auto x = parse_x509(cert);
    if (!x) return {};
    crypto::CertStore store(X509_STORE_new());
    if (!store) return {};
    // A configured file or folder replaces OpenSSL's default paths and is not added to them. Load
    // errors are ignored: roots that are missing can only keep a path from being found.
    if (trust.ca_file || trust.ca_dir) {
        if (trust.ca_file) (void)X509_STORE_load_file(store.get(), trust.ca_file->c_str());
        if (trust.ca_dir) (void)X509_STORE_load_path(store.get(), trust.ca_dir->c_str());
    } else {
        (void)X509_STORE_set_default_paths(store.get());
    }
    crypto::CertStack untrusted(sk_X509_new_null());
    // At most 32 certificates are taken from the caller; the distrust test below looks at the same
    // first 32.
    add_certs(untrusted, intermediates, 32);
    crypto::CertStoreCtx ctx(X509_STORE_CTX_new());
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), x.get(), untrusted.get())) return {};
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_time(param, time_t(time));
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SMIME_SIGN);
    bool ok = X509_verify_cert(ctx.get()) == 1;

    // The list is consulted before `ok` is used, so that a listed certificate gives Distrusted
    // even when no path was found. The difference matters to verify_cert_chain, which refuses on
    // Distrusted but goes on to the own anchors otherwise.
    auto distrusted = read_distrust_list(trust.distrust_file);
    std::vector<Bytes> chain;
    if (STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get()))
        for (int i = 0; i < sk_X509_num(built); ++i) chain.push_back(der_of(sk_X509_value(built, i)));
    if (!distrusted.empty()) {
        auto listed = [&](ByteView der) { return distrusted.contains(sha256_hex(der)); };
        if (listed(cert) || std::any_of(chain.begin(), chain.end(), listed) ||
            std::any_of(intermediates.begin(), intermediates.begin() + std::min<std::size_t>(32, intermediates.size()),
                        listed))
            return {K::Distrusted, {}};
    }
    // No path is the default verdict and not a refusal, since the anchor may be one the system
    // does not know.
    if (!ok) return {};
    return {K::Trusted, std::move(chain)};
}

OsChainChecker::OsChainChecker(Options options) : options_(std::move(options)) {
    // The thread is detached so that a worker that takes too long cannot hold up the caller, which
    // waits on the future instead.
    if (!options_.start_thread)
        options_.start_thread = [](std::function<void()> run) { std::thread(std::move(run)).detach(); };
}

// Looks for a recent answer to the same question, otherwise starts a worker, waits a limited time
// and stores what came out. It does not throw for a worker that fails or is late; both end in the
// default verdict.
OsChainVerdict OsChainChecker::check(ByteView cert, const std::vector<Bytes>& intermediates, std::int64_t time) {
    constexpr auto kMinute = std::chrono::seconds(60);
    {
        // The lock covers only this block and is released before the worker starts, so other
        // checks are not held up by the wait. Two equal questions asked at once may therefore both
        // start a worker.
        auto cache = cache_.lock();
        auto now = platform::clock_or_system(options_.clock).now();
        // Old entries are removed before the search, so a hit below is less than a minute old by
        // the checker's clock.
        std::erase_if(*cache, [&](const Entry& e) { return now - e.made >= kMinute; });
        for (const auto& e : *cache) {
            // The verification times need not be equal, only less than 60 seconds apart: 1000 and
            // 1059 match, 1000 and 1060 do not. The smaller is taken from the larger so that the
            // order of the questions plays no part.
            bool same = std::equal(e.cert.begin(), e.cert.end(), cert.begin(), cert.end()) &&
                        e.intermediates == intermediates && (e.time > time ? e.time - time : time - e.time) < 60;
            if (same) return e.verdict;
        }
    }

    // std::function needs a callable that can be copied and a promise cannot be, hence the shared
    // pointer. The future has to be taken before the promise is moved into the lambda.
    auto promise = std::make_shared<std::promise<OsChainVerdict>>();
    auto answer = promise->get_future();
    bool started = true;
    try {
        // Only the worker holds the promise, so that a worker ending without an answer ends the wait.
        options_.start_thread([promise = std::move(promise), worker = options_.worker, c = Bytes(cert.begin(), cert.end()),
                               inter = intermediates, time] {
            try {
                promise->set_value(worker(c, inter, time));
            } catch (...) {
                // A worker that ends without answering leaves the promise broken: Unknown.
            }
        });
    } catch (...) {
        started = false;
    }

    // After a timeout, calls within the next minute wait only short_wait, so a slow system does
    // not cost the long wait each time.
    std::optional<std::chrono::steady_clock::time_point> last = *last_timeout_.lock();
    bool recent = last && platform::clock_or_system(options_.clock).now() - *last < kMinute;
    OsChainVerdict verdict;
    if (started) {
        if (options_.wait(answer, recent ? options_.short_wait : options_.long_wait)) {
            // get() throws when the worker ended without an answer and its promise was destroyed;
            // that counts as the default verdict.
            try {
                verdict = answer.get();
            } catch (...) {
                verdict = {};
            }
        } else if (!recent) {
            *last_timeout_.lock() = platform::clock_or_system(options_.clock).now();
        }
    }

    // Every outcome is stored, including a timeout or a thread that did not start, so repeating
    // the question within a minute starts no new worker. Entries are appended as they are made, so
    // the one dropped from the front is the oldest.
    auto cache = cache_.lock();
    if (cache->size() >= kCacheSize) cache->pop_front();
    cache->push_back({Bytes(cert.begin(), cert.end()), intermediates, time, platform::clock_or_system(options_.clock).now(), verdict});
    return verdict;
}

namespace {

std::mutex& checker_mutex() {
    static std::mutex m;
    return m;
}
// The slot is read and written only while checker_mutex is held; code that adds another access has
// to take it too.
std::shared_ptr<OsChainChecker>& checker_slot() {
    static std::shared_ptr<OsChainChecker> checker;
    return checker;
}

}  // namespace

// Builds the default checker at the first call. The paths of the system trust are captured at that
// moment, so later changes to the environment have no effect, while the distrust file is read
// again for each new verdict.
OsChainChecker& process_chain_checker() {
    std::lock_guard lock(checker_mutex());
    auto& slot = checker_slot();
    if (!slot) {
        OsChainChecker::Options o;
        o.worker = [trust = default_system_trust()](const Bytes& c, const std::vector<Bytes>& i, std::int64_t t) {
            return system_chain_verdict(c, i, t, trust);
        };
        slot = std::make_shared<OsChainChecker>(std::move(o));
    }
    return *slot;
}

// Setting a null pointer empties the slot, and the next process_chain_checker call builds the
// default checker again.
void set_process_chain_checker(std::shared_ptr<OsChainChecker> checker) {
    std::lock_guard lock(checker_mutex());
    checker_slot() = std::move(checker);
}

OsChainVerdict check_chain_with_os(ByteView cert, const std::vector<Bytes>& intermediates, std::int64_t time) {
    return process_chain_checker().check(cert, intermediates, time);
}

// Lets OpenSSL build a path from `cert` to one of `anchors` at the given time, then checks each
// link for signature algorithm and e-mail usage. Only the given anchors count; the system's roots
// are not loaded here.
Status verify_path(ByteView cert, const std::vector<Bytes>& intermediates, const std::vector<Bytes>& anchors,
                   std::int64_t time, const std::vector<X509_CRL*>* crls) {
    auto untrusted_error = [] { return fail_coded(ErrorKind::refused, "untrusted", "no valid path to a trust anchor"); };
    auto x = parse_x509(cert);
    if (!x) return fail_coded(ErrorKind::refused, "untrusted", "certificate does not parse");
    crypto::CertStore store(X509_STORE_new());
    if (!store) return untrusted_error();
    for (const auto& a : anchors)
        if (auto anchor = parse_x509(a)) X509_STORE_add_cert(store.get(), anchor.get());  // the store takes a reference
    crypto::CertStack untrusted(sk_X509_new_null());
    add_certs(untrusted, intermediates, intermediates.size());
    crypto::CertStoreCtx ctx(X509_STORE_CTX_new());
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), x.get(), untrusted.get())) return untrusted_error();
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_time(param, time_t(time));
    // Anchors need not be self-signed: an own identity's intermediate anchors what it issued.
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
    STACK_OF(X509_CRL)* crl_stack = nullptr;
    // A null `crls` turns revocation checking off. An empty list turns it on, but the missing list
    // is then forgiven by crl_leniency.
    if (crls) {
        flags |= X509_V_FLAG_CRL_CHECK;
        // The stack holds borrowed pointers, and set0_crls does not take it over, so it is freed
        // at the end, after verification is done.
        crl_stack = sk_X509_CRL_new_null();
        for (X509_CRL* c : *crls) sk_X509_CRL_push(crl_stack, c);
        X509_STORE_CTX_set0_crls(ctx.get(), crl_stack);
        X509_STORE_CTX_set_verify_cb(ctx.get(), crl_leniency);
    }
    X509_VERIFY_PARAM_set_flags(param, flags);
    bool verified = X509_verify_cert(ctx.get()) == 1;
    // crl_leniency can let verification pass and leave its error code behind, so the code is
    // looked at only when `verified` is false.
    int error = X509_STORE_CTX_get_error(ctx.get());
    // Untrusted stands until a path proves otherwise. A chain of one, where the certificate is
    // itself an anchor, keeps this result because there is no issuer to check it against.
    Status result = untrusted_error();
    if (!verified) {
        if (error == X509_V_ERR_CERT_REVOKED) result = fail_coded(ErrorKind::refused, "revoked", "the certificate is revoked");
    } else if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get()); chain && sk_X509_num(chain) >= 2) {
        result = vn::ok();
        int n = sk_X509_num(chain);
        // Each certificate is checked with the next one as its issuer, and the loop stops at the
        // first refusal. For leaf, intermediate and root the pairs are leaf with intermediate and
        // intermediate with root; the anchor's own signature and usage are not looked at.
        for (int i = 0; i + 1 < n && result; ++i) {
            X509* c = sk_X509_value(chain, i);
            if (!signature_allowed(c, sk_X509_value(chain, i + 1)))
                result = fail_coded(ErrorKind::refused, "untrusted", "signature algorithm not accepted");
            else if (!email_usage_ok(c))
                result = fail_coded(ErrorKind::refused, "untrusted", "no e-mail protection in the extended key usage");
        }
    }
    sk_X509_CRL_free(crl_stack);  // the lists themselves belong to the caller
    return result;
}

Status verify_cert_chain(ByteView cert, const std::vector<Bytes>& message_certs, const std::vector<OwnCert>& own,
                         std::int64_t time, const std::vector<X509_CRL*>* crls) {
    // Only the issuers stored with the own identities become anchors, not the identities' own
    // certificates.
    std::vector<Bytes> own_anchors;
    for (const auto& identity : own)
        for (const auto& c : identity.chain)
            if (parse_x509(c)) own_anchors.push_back(c);
    if (!parse_x509(cert)) return fail_coded(ErrorKind::refused, "untrusted", "certificate does not parse");
    // The certificate under test often travels with the message; it is left out because it cannot
    // be its own intermediate.
    std::vector<Bytes> message_intermediates;
    for (const auto& c : message_certs)
        if (!std::equal(c.begin(), c.end(), cert.begin(), cert.end())) message_intermediates.push_back(c);

    OsChainVerdict os = check_chain_with_os(cert, message_certs, time);
    // At least two certificates are needed for the range below: leaf and root give an empty
    // `between`, while leaf, intermediate and root give the intermediate alone.
    if (os.kind == OsChainVerdict::Kind::Trusted && os.chain.size() >= 2 && parse_x509(os.chain.back())) {
        std::vector<Bytes> between(os.chain.begin() + 1, os.chain.end() - 1);
        // This answer is final: when the system's path fails the stricter rules or the certificate
        // is revoked, the own anchors are not tried.
        return verify_path(cert, between, {os.chain.back()}, time, crls);
    }
    // Tested before the own anchors, so a distrusted certificate is refused even when an own
    // identity shares its issuer.
    if (os.kind == OsChainVerdict::Kind::Distrusted) return fail_coded(ErrorKind::refused, "untrusted", "the issuer is distrusted");
    // Reached when the system found no path, did not answer in time or gave a chain too short to
    // use. Without own identities there are no anchors, and the result is "untrusted".
    return verify_path(cert, message_intermediates, own_anchors, time, crls);
}

}  // namespace vn::secure
