// Choosing among the own identities: the S/MIME certificate that signs for a sender, and whether a
// secret OpenPGP key exists for an address.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "secure/certs/cert_records.h"

namespace vn::secure {

// Whether outgoing mail can be protected with the identity: the CMS writer signs with RSA only, and a
// sent message is encrypted to the sender too, so the key must be the certificate's RSA key of at most
// 4096 bits.
bool can_protect_with(const OwnCert& own);

// The identities of the list that can_protect_with, in order: an identity of another kind is passed
// over as if it were missing, so that the method choice falls back to what the sender can use.
std::vector<OwnCert> protecting_identities(std::vector<OwnCert> certs);

// Of the certificates not retired, readable, valid after `now` (seconds) and whose e-mail equals the
// address ignoring ASCII case, the one with the latest end of validity; on a tie the later one in order.
std::optional<OwnCert> find_own_cert_for_sender(std::vector<OwnCert> certs, std::string_view address, std::int64_t now);

// A secret key whose stored password still unlocks it, whose e-mail equals the address ignoring ASCII
// case and that can sign at `now` (seconds since 1970).
bool has_own_pgp_key_for(const std::vector<StoredKey>& keys, std::string_view address, std::int64_t now);

}  // namespace vn::secure
