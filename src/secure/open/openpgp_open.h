// PGP/MIME layers of an opened message (multipart/signed and multipart/encrypted), checked with RNP
// against the stored OpenPGP keys.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "secure/certs/cert_records.h"
#include "secure/open/secure_open.h"

namespace vn::secure {

struct PgpVerification {
    bool verified = false;
    std::size_t key_index = 0;  // meaningful only when verified
    bool issuer_known = false;
};

// The body parts between the delimiters, each with its header lines. A delimiter counts only at the start
// of a line; one line end before the next delimiter is the delimiter's.
std::vector<Bytes> cut_multipart_parts(ByteView content, std::string_view boundary);

Status open_pgp_signed_layer(SecureOpenState& state, std::string_view boundary, const std::vector<StoredKey>& keys);
// "no_key" unless a stored secret key decrypts the message with its integrity protection intact;
// "unreadable" when the message is not encrypted at all, or a key opened it but its content cannot be
// read (too deeply nested, no literal data) or would exceed `max_content` bytes.
Status open_pgp_encrypted_layer(SecureOpenState& state, std::string_view boundary, const std::vector<StoredKey>& keys,
                                std::size_t max_content = kMaxOpenedContent);

PgpVerification verify_pgp_signature(ByteView data, std::string_view armored_signature,
                                     const std::vector<StoredKey>& keys);

void record_pgp_result(SecureOpenState& state, const std::vector<StoredKey>& keys, const PgpVerification& outcome);

}  // namespace vn::secure
