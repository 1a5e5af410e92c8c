// Opens the keys the server seals for this installation: single-shot HPKE (RFC 9180) in base mode with
// DHKEM(P-256, HKDF-SHA256), HKDF-SHA256 and AES-256-GCM, built on libcrypto (OpenSSL 3.0 has no HPKE).
#pragma once
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "core/crypto/secret.h"

namespace vn::gate {
class DeviceKey;
}

namespace vn::secure {

inline constexpr std::string_view kKeyEnvelopeInfo = "varnelo-mail-keys-v1";

// The shared secret, key and base nonce of the recipient's side of the key schedule.
struct HpkeContext {
    crypto::SecretBytes shared_secret;  // 32 bytes, the KEM's output
    crypto::SecretBytes key;            // 32 bytes
    crypto::SecretBytes base_nonce;     // 12 bytes
};

// Decapsulation and key schedule on the recipient's side for "enc" (an uncompressed P-256 point); none
// when it is not a valid point. `key_size` is the AEAD key length (16 or 32) and `aead_id` its suite id,
// so that the published AES-128-GCM vectors check the shared steps as well.
std::optional<HpkeContext> hpke_receiver_context(const gate::DeviceKey& recipient, ByteView enc, ByteView info,
                                                 std::size_t key_size, std::uint16_t aead_id);

// AES-GCM open of ciphertext-and-tag with the given nonce and associated data; none on any failure.
std::optional<crypto::SecretBytes> aes_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// The plaintext of one envelope sealed to the device key, or none (wrong key, damaged text, bad point).
std::optional<crypto::SecretBytes> open_key_envelope(const gate::DeviceKey& device_key, ByteView enc,
                                                     ByteView ciphertext);

}  // namespace vn::secure
