// Reads an own S/MIME identity out of a PKCS#12 file: the first key entry by name, with the chain that
// its localKeyId and the issuer names lead to. Older files (RC2-40, 3DES) read as well.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "secure/certs/cert_records.h"

namespace vn::secure {

// Error codes: "unreadable" (no PKCS#12, a failed MAC or decryption, a wrong password) and "no_key" (no
// private key with a certificate of its own).
Result<OwnCert> read_pkcs12(ByteView file, std::string_view password);

}  // namespace vn::secure
