// Choosing among the own identities: the S/MIME certificate that signs for a sender, and whether a
// secret OpenPGP key exists for an address.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "secure/certs/cert_records.h"

namespace vn::secure {

// Of the certificates not retired, readable, valid after `now` (seconds) and whose e-mail equals the
// address ignoring ASCII case, the one with the latest end of validity; on a tie the later one in order.
std::optional<OwnCert> find_own_cert_for_sender(std::vector<OwnCert> certs, std::string_view address, std::int64_t now);

// A secret key whose stored password still unlocks it and whose e-mail equals the address ignoring ASCII case.
bool has_own_pgp_key_for(const std::vector<StoredKey>& keys, std::string_view address);

}  // namespace vn::secure
