// Which recipients can be encrypted to, answered from the store: the usable S/MIME certificate of an
// address, the stored OpenPGP key of an address, the addresses a certificate names, and the addresses
// of a JMAP address list.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/json.h"
#include "secure/certs/cert_records.h"

namespace vn::store {
class OfflineStore;
}

namespace vn::secure {

// The "email" string of each element of a JSON array, exactly as given; other elements are skipped, and
// anything but an array gives nothing.
std::vector<std::string> collect_email_addresses(const json& list);

// The "cert" of a row holding an OwnCert record, else the row itself (a peer certificate's DER).
Bytes cert_der_of_row(ByteView row);

// Every rfc822Name of the subjectAltName in ASCII lower case; without one, the summary's e-mail; empty
// for bytes that are no certificate.
std::vector<std::string> cert_email_addresses(ByteView der);

// Of the rows, the certificate valid after `time`, naming the address (ASCII case aside) and not
// distrusted by the system: the latest end of validity wins, a tie goes to the later row. An unknown
// chain verdict still counts: only an explicit distrust rules a certificate out.
std::optional<Bytes> usable_recipient_cert(const std::vector<Bytes>& rows, std::string_view address, std::int64_t time);

// The uncertified and keyless recipients come as whole lists, in the given order, repeats kept: the
// callers want every such address, never just the first.

// The addresses without a usable certificate in the store at `time`.
std::vector<std::string> next_uncertified_recipient(const std::vector<std::string>& addresses,
                                                    store::OfflineStore& store, std::int64_t time);
// The same, the time read anew for each address.
std::vector<std::string> next_uncertified_recipient_at_send(const std::vector<std::string>& addresses,
                                                            store::OfflineStore& store);

// The first stored key (own keys, then the active account's) that reads and whose e-mail equals the
// address ignoring ASCII case; with `secret_only` only secret keys count.
std::optional<StoredKey> find_pgp_key_for_address(store::OfflineStore& store, std::string_view address,
                                                  bool secret_only);

// The stored keys that read and name an address, in the store's order: read once where one call asks
// about several addresses (each read of a secret key tests its password).
struct ReadPgpKey {
    StoredKey key;
    std::string email;
};
std::vector<ReadPgpKey> read_stored_pgp_keys(store::OfflineStore& store);
// The same choice as find_pgp_key_for_address among keys read before.
const StoredKey* pgp_key_for_address(const std::vector<ReadPgpKey>& keys, std::string_view address, bool secret_only);
// The addresses for which find_pgp_key_for_address (secret_only off) finds nothing.
std::vector<std::string> next_recipient_without_pgp_key(const std::vector<std::string>& addresses,
                                                        store::OfflineStore& store);
std::vector<std::string> next_recipient_without_pgp_key(const std::vector<std::string>& addresses,
                                                        const std::vector<ReadPgpKey>& keys);

}  // namespace vn::secure
