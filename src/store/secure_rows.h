// The sealed certificate and key rows: own S/MIME identities (certs), recipients' certificates per
// server account (peer_certs), own OpenPGP keys (pgp_keys) and recipients' public keys per server
// account (peer_pgp). The values are the secure-mail code's (the OwnCert and StoredKey JSON, DER
// certificates); the store seals, keeps and returns them as plain bytes, and that code parses them.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "store/offline_store.h"

namespace vn::store {

// The plain OwnCert JSON of every own row, by fingerprint; rows that do not open are left out.
std::vector<Bytes> own_certs(OfflineStore& store);
// Own rows (OwnCert JSON) first, then the active account's peer rows (DER), whose address equals the
// given one ignoring the case of ASCII letters.
std::vector<Bytes> certs_for_address(OfflineStore& store, std::string_view address);
// The DER certificates of the account's confirmed peer rows, by fingerprint.
std::vector<Bytes> confirmed_peer_certs(OfflineStore& store, std::string_view account_key);

// Each write and delete below returns its outcome; one that fails changes nothing.
[[nodiscard]] Status save_own_cert(OfflineStore& store, std::string_view fingerprint, std::optional<std::string_view> address,
                                   ByteView own_cert_json);
// Nothing (and ok) for an empty account or a fingerprint of an own certificate; a replaced row keeps its
// confirmation.
[[nodiscard]] Status save_peer_cert(OfflineStore& store, std::string_view account_key, std::string_view fingerprint,
                                    std::optional<std::string_view> address, ByteView der);
[[nodiscard]] Status confirm_peer_cert(OfflineStore& store, std::string_view account_key, std::string_view fingerprint);
// From certs and from the peer rows of every account, in one transaction.
[[nodiscard]] Status delete_cert(OfflineStore& store, std::string_view fingerprint);

// Every own key, then the active account's public keys (the StoredKey JSON of each).
std::vector<Bytes> pgp_keys_for_account(OfflineStore& store);
// A secret key goes to pgp_keys; a public key to the active account's peer_pgp unless it is one of the
// own keys or no account is active (a skipped key is no failure). `stored`, when given, tells whether a
// row was written.
[[nodiscard]] Status save_pgp_key(OfflineStore& store, std::string_view fingerprint, std::optional<std::string_view> address,
                                  bool secret, ByteView stored_key_json, bool* stored = nullptr);
// From pgp_keys and from the peer rows of every account, in one transaction.
[[nodiscard]] Status delete_pgp_key(OfflineStore& store, std::string_view fingerprint);

}  // namespace vn::store
