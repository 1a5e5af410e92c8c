// S/MIME protection of a composed outgoing message: the MIME entity (its content headers and body) is
// signed as a detached SignedData in a multipart/signed entity, then encrypted as an EnvelopedData in an
// application/pkcs7-mime entity; the message's other header lines stay outside.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "secure/certs/cert_records.h"
#include "secure/composer/compose_sources.h"

namespace vn::secure {

struct ProtectSplit {
    Bytes outer_headers;  // every header line but the content headers and MIME-Version, line ends kept
    Bytes entity;         // the content header lines, the empty line and the body
};

// Divides a message at its first empty line; without one, all of it counts as header block.
ProtectSplit split_for_protection(ByteView message);

// Signs when `signer` is given, then encrypts when `recipients` is given (an empty list is the error
// "keine Empfaenger"; a recipient certificate that cannot be used is an error too, never passed over).
// With neither, the message is only split and joined again. The error is the CryptoError's display text.
Result<Bytes> smime_protect(ByteView message, const OwnCert* signer,
                                                const std::vector<Bytes>* recipients, std::int64_t signing_time,
                                                std::optional<std::string_view> extra_header);
// The same with the boundary's random bytes taken from `sources`.
Result<Bytes> smime_protect(ByteView message, const OwnCert* signer,
                                                const std::vector<Bytes>* recipients, std::int64_t signing_time,
                                                std::optional<std::string_view> extra_header,
                                                ComposeSources& sources);

}  // namespace vn::secure
