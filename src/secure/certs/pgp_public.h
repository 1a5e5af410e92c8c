// The public form of a stored OpenPGP key, fingerprint comparison, and the choice of the subkey that
// messages to a key are encrypted to.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secure/certs/cert_records.h"

struct rnp_ffi_st;
struct rnp_key_handle_st;

namespace vn::secure {

struct PgpPublicKey {
    std::string armored;      // public parts only
    std::string fingerprint;  // lower-case hex of the primary key's fingerprint
};

// A secret record is read as a secret key and its public parts given; a public record as a public key.
// No signature is verified; none when the text does not read as such a key.
std::optional<PgpPublicKey> public_key_from_stored(const StoredKey& key);

// Whether the hex fingerprint is in the list. Equal means the same bytes (letter case of the hex
// aside); the length tells the key versions apart (16 bytes v3, 20 v4), so fingerprints of different
// versions never match.
bool find_key_by_fingerprint(std::string_view fingerprint, const std::vector<std::string>& fingerprints);

// True when the key has a subkey that pgp_encrypt_message would use at `now` (seconds since 1970).
bool can_encrypt_to(const PgpPublicKey& key, std::int64_t now);

// True when the stored secret key has a key that signs at `now` (its primary or a signing subkey, as
// pgp_sign_message chooses): one whose only signing subkey expired, or that has none, cannot sign.
bool can_sign_with(const StoredKey& key, std::int64_t now);

// Loads the key's public parts into `ffi` and gives the subkey encryption uses: the first, in the key's
// order, that is valid at the store's time (bound, neither revoked nor expired, its primary too), whose
// key flags allow encryption (without a key-flags subpacket: whose algorithm can encrypt), and whose
// algorithm is RSA, Elgamal or ECDH. The primary key is never chosen. Null when there is none; the
// caller destroys the handle.
rnp_key_handle_st* load_encryption_subkey(rnp_ffi_st* ffi, const PgpPublicKey& key);

// Makes the store judge validity at `now` instead of the system clock (RNP takes 0 as "use the clock",
// so times up to 1970 become its first second, before any key existed).
void set_store_time(rnp_ffi_st* ffi, std::int64_t now);

}  // namespace vn::secure
