/*
 * Clears memory through OPENSSL_cleanse, skipping null pointers and empty ranges.
 */
#include "core/crypto/secret.h"

#include <openssl/crypto.h>

namespace vn::crypto {

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace vn::crypto
