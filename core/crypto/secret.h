// Secrets of the CMS core (content keys, unwrapped keys, plaintext not yet authenticated): one wipe
// helper on OPENSSL_cleanse, so that every place that clears a secret is the same call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace vn::crypto {

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);
inline void wipe(Bytes& bytes) { wipe(bytes.data(), bytes.size()); }

// A byte buffer that is wiped whenever its memory is released: on destruction, on assignment and in
// `release` of what is cut off. It never grows past the capacity fixed at construction, so no
// reallocation leaves a copy behind.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe(bytes_.data(), bytes_.capacity());
            bytes_ = std::exchange(other.bytes_, {});
        }
        return *this;
    }
    ~SecretBytes() { wipe(bytes_.data(), bytes_.capacity()); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    ByteView view() const { return bytes_; }
    // Shrinks to `size` bytes (never grows); the cut-off bytes are wiped.
    void shrink(std::size_t size) {
        if (size >= bytes_.size()) return;
        wipe(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
    }
    // Hands the buffer to a caller that owns it from now on (a result, not a secret any more).
    Bytes release() && { return std::exchange(bytes_, {}); }

private:
    Bytes bytes_;
};

}  // namespace vn::crypto
