// The stored records of the own S/MIME identities (OwnCert) and of OpenPGP keys (StoredKey), their
// compact JSON forms (byte strings as arrays of numbers 0 to 255), and the small helpers every
// certificate-handling unit shares.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

namespace vn::secure {

struct OwnCert {
    Bytes cert;                // end-entity certificate, DER
    std::vector<Bytes> chain;  // issuers in chain order, DER
    Bytes key;                 // PKCS#8 PrivateKeyInfo, DER
    bool retired = false;

    OwnCert() = default;
    OwnCert(const OwnCert&) = default;
    OwnCert(OwnCert&&) = default;
    OwnCert& operator=(const OwnCert&) = default;
    OwnCert& operator=(OwnCert&&) = default;
    ~OwnCert();  // wipes the key
};

struct StoredKey {
    std::string armored;
    std::string password;  // the one that unlocked a secret key at import; empty for a public key
    bool secret = false;

    StoredKey() = default;
    StoredKey(const StoredKey&) = default;
    StoredKey(StoredKey&&) = default;
    StoredKey& operator=(const StoredKey&) = default;
    StoredKey& operator=(StoredKey&&) = default;
    ~StoredKey();  // wipes the password
};

// {"cert":[...],"chain":[[...],...],"key":[...],"retired":false}
std::string write_own_cert_json(const OwnCert& record);
Bytes own_cert_to_json_bytes(const OwnCert& record);
// The object form, or the same four values as an array (the fourth optional). A member twice, a missing
// required one, an element outside 0..255 or anything after the value is an error.
Result<OwnCert> read_own_cert_json(ByteView bytes);
std::optional<OwnCert> parse_own_cert(ByteView bytes);

// {"armored":"...","password":"...","secret":true}
std::string write_stored_key_json(const StoredKey& record);
Bytes stored_key_to_json_bytes(const StoredKey& record);
Result<StoredKey> read_stored_key_json(ByteView bytes);

std::string to_lower_hex(ByteView bytes);
// Standard base64 with canonical padding; none when absent or malformed.
std::optional<Bytes> base64_decode_opt(const std::optional<std::string>& text);

}  // namespace vn::secure
