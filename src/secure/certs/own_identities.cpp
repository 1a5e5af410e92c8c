/*
 * Narrows lists of own identities to those that can serve a sender. For S/MIME, one pass keeps the
 * entries whose private key matches an RSA certificate, and another ranks candidates by end of
 * validity. For OpenPGP, stored keys are parsed again and asked whether they can sign. The
 * certificate lists come in by value, so results are moved out of them.
 */
#include "secure/certs/own_identities.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/ascii.h"
#include "core/crypto/x509.h"
#include "secure/certs/cert_summary.h"
#include "secure/certs/pgp_key.h"

namespace vn::secure {

bool can_protect_with(const OwnCert& own) {
    auto info = crypto::public_key_info_der(own.cert);
    if (!info) return false;
    auto public_key = crypto::signer_rsa_key(*info);
    if (!public_key) return false;
    const unsigned char* p = own.key.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(own.key.size()));
    // The decoder moves p past what it read, so bytes left over after the PKCS #8 structure
    // disqualify the key.
    const bool whole = p8 && p == own.key.data() + own.key.size();
    EVP_PKEY* key = whole ? EVP_PKCS82PKEY(p8) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(p8);  // its free wipes the key bytes
    // EVP_PKEY_eq can also return negative values, which are not a match, hence the comparison
    // with 1.
    const bool ok = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_eq(key, public_key->get()) == 1;
    EVP_PKEY_free(key);
    return ok;
}

std::vector<OwnCert> protecting_identities(std::vector<OwnCert> certs) {
    std::vector<OwnCert> out;
    for (auto& c : certs)
        if (can_protect_with(c)) out.push_back(std::move(c));
    return out;
}

std::optional<OwnCert> find_own_cert_for_sender(std::vector<OwnCert> certs, std::string_view address, std::int64_t now) {
    std::optional<std::size_t> best;
    std::int64_t best_valid_to = 0;
    for (std::size_t i = 0; i < certs.size(); ++i) {
        if (certs[i].retired) continue;
        auto s = cert_summary(certs[i].cert);
        if (!s || s->valid_to <= now || !s->email || !ascii_iequals(*s->email, address)) continue;
        // With ends of validity 300, 500 and 500, index 2 is chosen, because >= lets a later equal
        // entry replace the earlier one.
        if (!best || s->valid_to >= best_valid_to) {
            best = i;
            best_valid_to = s->valid_to;
        }
    }
    if (!best) return std::nullopt;
    return std::move(certs[*best]);
}

bool has_own_pgp_key_for(const std::vector<StoredKey>& keys, std::string_view address, std::int64_t now) {
    for (const auto& k : keys) {
        if (!k.secret) continue;
        auto info = read_pgp_key(k.armored, k.password);
        // read_pgp_key tests the password; can_sign_with ignores it, so both calls are needed.
        if (info && info->email && ascii_iequals(*info->email, address) && can_sign_with(k, now)) return true;
    }
    return false;
}

}  // namespace vn::secure
