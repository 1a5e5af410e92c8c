/*
 * Picks from the stored rows the certificate or OpenPGP key that serves an address, and lists the
 * addresses for which there is none. Certificate rows are reduced to DER, then tested for
 * validity, name and system trust, and the longest-lived survivor is taken. OpenPGP keys are first
 * read into a list and then matched by address, so one reading can serve many questions. No state
 * is kept here: a change in the store shows at the next call, except to callers who go on using a
 * key list read before.
 */
#include "secure/recipients/recipient_lookup.h"

#include <functional>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/ascii.h"
#include "common/jmap.h"
#include "platform/clock.h"
#include "secure/certs/cert_summary.h"
#include "secure/certs/chain.h"
#include "secure/certs/pgp_key.h"
#include "store/secure_rows.h"

namespace vn::secure {

namespace {

// Bytes that do not parse give an empty list. `p` is a copy because d2i_X509 moves the pointer it
// is given; `x` and `names` belong to this function and are freed before it returns.
std::vector<std::string> san_emails(ByteView der) {
    std::vector<std::string> out;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    if (!x) return out;
    int crit = 0;
    // Null when the extension is absent, repeated or undecodable; each case counts as naming no
    // address.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &crit, nullptr));
    if (names) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
            // The type has to be tested before d.rfc822Name is read, since `d` is a union and
            // other name kinds store something else there.
            if (n->type != GEN_EMAIL) continue;
            const ASN1_IA5STRING* s = n->d.rfc822Name;
            // Copied with its explicit length, as an ASN.1 string may hold zero bytes, and before
            // GENERAL_NAMES_free releases it.
            out.push_back(ascii_lowered(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                                    std::size_t(ASN1_STRING_length(s)))));
        }
        GENERAL_NAMES_free(names);
    }
    X509_free(x);
    return out;
}

// The addresses without a usable certificate at the time `time` gives for each.
std::vector<std::string> uncertified(const std::vector<std::string>& addresses, store::OfflineStore& store,
                                     const std::function<std::int64_t()>& time) {
    std::vector<std::string> out;
    for (const auto& a : addresses)
        if (!usable_recipient_cert(store::certs_for_address(store, a), a, time())) out.push_back(a);
    return out;
}

}  // namespace

std::vector<std::string> collect_email_addresses(const json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& element : list)
        if (auto email = address_email(element)) out.push_back(std::move(*email));
    return out;
}

Bytes cert_der_of_row(ByteView row) {
    // Parsing decides which kind of row this is. A row of neither kind comes back unchanged and is
    // sorted out later, when cert_summary cannot read it.
    if (auto own = parse_own_cert(row)) return std::move(own->cert);
    return Bytes(row.begin(), row.end());
}

std::vector<std::string> cert_email_addresses(ByteView der) {
    auto summary = cert_summary(der);
    if (!summary) return {};
    auto out = san_emails(der);
    if (out.empty() && summary->email) out.push_back(*summary->email);
    return out;
}

std::optional<Bytes> usable_recipient_cert(const std::vector<Bytes>& rows, std::string_view address, std::int64_t time) {
    // The subjectAltName addresses arrive in lower case, so the search below can compare exactly.
    const std::string wanted = ascii_lowered(std::string(address));
    std::optional<Bytes> best;
    std::int64_t best_valid_to = 0;
    for (const auto& row : rows) {
        Bytes der = cert_der_of_row(row);
        auto summary = cert_summary(der);
        // A certificate ending exactly at `time` no longer counts, the same limit keep_delivered
        // applies.
        if (!summary || summary->valid_to <= time) continue;
        auto names = cert_email_addresses(der);
        if (std::ranges::find(names, wanted) == names.end()) continue;
        // The system's verdict is asked last, for rows that passed the other tests. No further
        // certificates are handed over for the chain, and a negative time is asked as 0.
        if (check_chain_with_os(der, {}, time < 0 ? 0 : time).kind == OsChainVerdict::Kind::Distrusted) continue;
        // With ends of validity 500, 900 and 900 the third row wins. best_valid_to means nothing
        // until `best` is set, hence the first test.
        if (!best || summary->valid_to >= best_valid_to) {
            best = std::move(der);
            best_valid_to = summary->valid_to;
        }
    }
    return best;
}

std::vector<std::string> next_uncertified_recipient(const std::vector<std::string>& addresses,
                                                    store::OfflineStore& store, std::int64_t time) {
    // The fixed time judges every address alike, however long the lookups take.
    return uncertified(addresses, store, [time] { return time; });
}

std::vector<std::string> next_uncertified_recipient_at_send(const std::vector<std::string>& addresses,
                                                            store::OfflineStore& store) {
    // The clock is read inside the lambda, once per address, so a certificate that runs out during
    // a long list is noticed.
    return uncertified(addresses, store, [&store] { return platform::unix_now(*store.clock); });
}

std::vector<ReadPgpKey> read_stored_pgp_keys(store::OfflineStore& store) {
    std::vector<ReadPgpKey> out;
    for (const auto& row : store::pgp_keys_for_account(store)) {
        auto key = read_stored_key_json(row);
        if (!key) continue;
        auto info = read_pgp_key(key->armored, key->password);
        // A key that does not open with its stored password or carries no e-mail could not be
        // matched to an address, so it is left out.
        if (!info || !info->email) continue;
        // The key is moved only now, because read_pgp_key above still needed its text and
        // password.
        out.push_back(ReadPgpKey{std::move(*key), std::move(*info->email)});
    }
    return out;
}

// The result points into `keys` and is valid only while that vector lives unchanged. If a public
// key precedes a secret one for the same address, the public one is returned, but with
// `secret_only` the secret one.
const StoredKey* pgp_key_for_address(const std::vector<ReadPgpKey>& keys, std::string_view address, bool secret_only) {
    for (const auto& k : keys)
        if ((!secret_only || k.key.secret) && k.email.size() == address.size() && ascii_iequals(k.email, address))
            return &k.key;
    return nullptr;
}

std::optional<StoredKey> find_pgp_key_for_address(store::OfflineStore& store, std::string_view address,
                                                  bool secret_only) {
    const auto keys = read_stored_pgp_keys(store);
    // Returned as a copy, since the list it points into ends with this call.
    if (const StoredKey* k = pgp_key_for_address(keys, address, secret_only)) return *k;
    return std::nullopt;
}

std::vector<std::string> next_recipient_without_pgp_key(const std::vector<std::string>& addresses,
                                                        const std::vector<ReadPgpKey>& keys) {
    std::vector<std::string> out;
    for (const auto& a : addresses)
        if (!pgp_key_for_address(keys, a, false)) out.push_back(a);
    return out;
}

std::vector<std::string> next_recipient_without_pgp_key(const std::vector<std::string>& addresses,
                                                        store::OfflineStore& store) {
    // Spares reading the stored keys, with their password tests, when there is nobody to look up.
    if (addresses.empty()) return {};
    return next_recipient_without_pgp_key(addresses, read_stored_pgp_keys(store));
}

}  // namespace vn::secure
