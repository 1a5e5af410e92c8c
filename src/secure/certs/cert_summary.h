// What the settings page, the store and the trust checks read of a DER certificate: its SHA-256
// fingerprint, the subject in the RFC 4514 string form, its e-mail address and the end of its validity.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace vn::secure {

struct CertSummary {
    std::string fingerprint;  // SHA-256 of the DER, 64 lower-case hex digits
    std::string subject;      // RFC 4514
    std::optional<std::string> email;
    std::int64_t valid_to = 0;  // notAfter, seconds since 1970
};

// None when the bytes are not one X.509 certificate.
std::optional<CertSummary> cert_summary(ByteView der);

// An encoded Name in the RFC 4514 form: RDNs last to first joined by ",", members of a multi-valued RDN
// by "+"; registered types with string values by short name, everything else as OID=#hex.
std::optional<std::string> rfc4514_name(ByteView name_der);

}  // namespace vn::secure
