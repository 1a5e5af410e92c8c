// This installation's P-256 key for one server: made from the system's random source, kept as its 32-byte
// secret scalar (stored sealed by the binding code), and used to sign DPoP proofs (ES256).
#pragma once
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/json.h"
#include "common/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vn::gate {

class DeviceKey {
public:
    ~DeviceKey();
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;

    // The secret scalar, 32 bytes big-endian.
    Bytes secret_scalar() const;
    // The public point's coordinates, 32 bytes big-endian each.
    const Bytes& public_x() const { return x_; }
    const Bytes& public_y() const { return y_; }
    // The uncompressed public point: 0x04, x, y.
    Bytes public_point() const;
    // The public key as a JWK: {"crv":"P-256","kty":"EC","x":…,"y":…} (base64url without padding).
    json public_jwk() const;

    // The fixed first part of every DPoP proof this key signs: base64url (no padding) of the compact
    // header {"alg":"ES256","jwk":public_jwk(),"typ":"dpop+jwt"}, built once with the key.
    const std::string& dpop_header() const { return dpop_header_; }

    // ECDSA P-256 with SHA-256 over data; the signature as r and s, 32 big-endian bytes each (64 bytes).
    Result<Bytes> sign_es256(ByteView data) const;

    // The key for other OpenSSL operations (such as opening keys sealed to this device); owned by this object.
    EVP_PKEY* pkey() const { return pkey_; }

    // Builds a key from a secret scalar; none unless it is 32 bytes and 0 < scalar < group order.
    static std::shared_ptr<const DeviceKey> from_scalar(ByteView scalar);

private:
    DeviceKey() = default;
    EVP_PKEY* pkey_ = nullptr;
    Bytes x_, y_;
    std::string dpop_header_;
};

// A key from 32 random bytes of the system's random source, drawn again until they form a valid scalar.
std::shared_ptr<const DeviceKey> generate_device_key();

// A key from stored bytes; nullptr unless they are a valid non-zero P-256 scalar of 32 bytes.
std::shared_ptr<const DeviceKey> device_key_from_scalar(ByteView scalar);

// The secret scalar as 32 big-endian bytes, the form the settings keep (sealed).
Bytes device_key_bytes(const DeviceKey& key);

}  // namespace vn::gate
