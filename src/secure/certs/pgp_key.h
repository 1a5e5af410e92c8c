// Reads an ASCII-armored OpenPGP key (RNP, one short-lived key store per read): checks its self
// signatures, tests a secret key's password with a probe signature, and gives what the store keeps.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "secure/certs/cert_records.h"
#include "secure/certs/pgp_public.h"  // the public form of the same keys

namespace vn::secure {

struct PgpKeyInfo {
    StoredKey key;
    std::string fingerprint;  // lower-case hex of the primary key's fingerprint
    std::optional<std::string> email;
    bool secret = false;
};

// Error codes: "unreadable" (no key, a self signature that does not verify, a subkey without a binding,
// a key version the library does not read) and "password" (a secret key the password does not unlock).
Result<PgpKeyInfo> read_pgp_key(std::string_view armored, std::string_view password);

// The address of a user id ("Name <a@b>" gives "a@b"), lower-cased; none without "@".
std::optional<std::string> email_of_user_id(std::string_view user_id);

}  // namespace vn::secure
