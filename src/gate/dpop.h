// DPoP proofs: the short signed token (a compact JWS of type "dpop+jwt", ES256) that every request to a
// bound server carries, so that the session cookies alone do not suffice to act as this device.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "gate/device_key.h"

namespace vn::gate {

// The target URL without its query and fragment, as the proof names it.
std::string dpop_htu(std::string_view target_url);

// The issue time of a proof: the local Unix time plus the server clock offset, 0 when that is below 1.
std::uint64_t dpop_issue_time(std::int64_t local_unix_seconds, std::int64_t clock_offset);

// The proof for one request: header {"alg":"ES256","jwk":{…},"typ":"dpop+jwt"}, claims
// {"htm":method,"htu":…,"iat":iat,"jti":16 fresh random bytes}, both compact in byte order of their names,
// signed over base64url(header) "." base64url(claims); every part base64url without padding.
std::string dpop_proof(const DeviceKey& key, std::string_view method, std::string_view target_url, std::uint64_t iat);
// The same for a target that is already a serialised URL (Url::href), whose query and fragment begin at
// its first "?" or "#": the proof of every request then costs its signature and little besides.
std::string dpop_proof_for_href(const DeviceKey& key, std::string_view method, std::string_view href, std::uint64_t iat);

}  // namespace vn::gate
