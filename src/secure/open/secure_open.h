// Opening a protected incoming message: up to four S/MIME or PGP/MIME layers are taken off, the
// signature verdict is collected in a SecureOpenState, and the innermost message becomes the answer's
// text, HTML and attachments.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/json.h"
#include "common/result.h"
#include "secure/certs/cert_records.h"

namespace vn::mime {
struct MimePart;
}

namespace vn::secure {

struct SecureOpenState {
    std::vector<Bytes> certificates;  // carried by the last S/MIME signature that verified
    Bytes content;                    // the current message; at the end the innermost one
    std::optional<Bytes> signer_cert;
    std::optional<std::string> signer_email;  // of the OpenPGP key that verified the last signature
    std::uint64_t check_time = 0;
    bool encrypted = false;
    bool signed_ = false;
    bool signature_ok = false;
    bool trusted = false;
    bool unknown = false;
    bool revoked = false;
    bool distrusted = false;
    // The content came out of a decryption without integrity protection (CBC) and no signature made
    // inside it verified: changed ciphertext blocks could have put someone else's markup beside the
    // secret text, so the answer carries no HTML that could send it away.
    bool unauthenticated = false;

    SecureOpenState() = default;
    SecureOpenState(SecureOpenState&&) = default;
    SecureOpenState& operator=(SecureOpenState&&) = default;
    ~SecureOpenState();  // decrypted content is wiped, not just released
};

inline constexpr unsigned kMaxSecureLayers = 4;
// Decrypted content counts as MIME input like any other: no larger than the largest message taken in.
inline constexpr std::size_t kMaxOpenedContent = std::size_t(64) << 20;

// Error codes: "unreadable", "unsupported", "no_key".
Result<SecureOpenState> open_secure_message(ByteView message, const std::vector<OwnCert>& own,
                                            const std::vector<StoredKey>& pgp_keys,
                                            const std::vector<Bytes>& confirmed_peers);

// The signer's chain verifies at the check time, without revocation lists.
bool check_signer_chain(ByteView signer_cert, const std::vector<Bytes>& certificates, const std::vector<OwnCert>& own,
                        std::uint64_t check_time);

// Both present, same length, equal once ASCII letters are lower-cased.
bool signer_matches(const std::optional<std::string>& signer_email, const std::optional<std::string>& from);

json secure_open_result_json(const SecureOpenState& state, const std::optional<std::string>& from);
json attachment_entry_json(const mime::MimePart& part);

// Plain text as an HTML document, with "&", "<" and ">" escaped.
std::string text_to_html(std::string_view text);

}  // namespace vn::secure
