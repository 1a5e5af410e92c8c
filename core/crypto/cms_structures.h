// Internal to the CMS core: the small structures both signed and enveloped data read.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "core/crypto/crypto_error.h"
#include "core/crypto/der.h"
#include "core/crypto/openssl_handles.h"

namespace vn::crypto::detail {

// SHA-1/256/384/512 by dotted OID, or null.
const EVP_MD* digest_by_oid(std::string_view oid);

struct AlgorithmId {
    std::string oid;
    std::optional<DerValue> parameters;  // none when absent (not the same as NULL)
};
CryptoResult<AlgorithmId> read_algorithm(const DerValue& value);

// The contentType and the value inside content [0] of a ContentInfo that is the whole input.
struct ContentInfo {
    std::string type;
    DerValue content;
};
CryptoResult<ContentInfo> read_content_info(ByteView der);

// A private key from PKCS#8 DER that is the whole input; `InvalidData` "privater Schluessel nicht
// lesbar" otherwise. The decoded PKCS#8 structure is freed with its cleansing free function.
CryptoResult<PKey> read_private_key(ByteView pkcs8);

}  // namespace vn::crypto::detail
