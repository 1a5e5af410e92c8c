#include "common/sha256.h"

#include <openssl/evp.h>

#include "common/encoding.h"
#include "common/fail_fast.h"

namespace vn {

Sha256Digest sha256(ByteView data) {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
        fail_fast("SHA-256");
    return out;
}

std::string sha256_hex(ByteView data) {
    auto d = sha256(data);
    return hex_encode(ByteView(d.data(), d.size()));
}

}  // namespace vn
