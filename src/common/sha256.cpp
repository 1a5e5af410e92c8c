#include "common/sha256.h"

#include <openssl/evp.h>

#include "common/encoding.h"
#include "common/fail_fast.h"

namespace vn {

namespace {
// Fetched once: the implicit fetch behind EVP_sha256() looks the implementation up under a lock on every
// digest, which showed in the profile of every cacheable request (its key is a digest).
const EVP_MD* sha256_md() {
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}
}  // namespace

Sha256Digest sha256(ByteView data) {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1 || len != out.size())
        fail_fast("SHA-256");
    return out;
}

std::string sha256_hex(ByteView data) {
    auto d = sha256(data);
    return hex_encode(ByteView(d.data(), d.size()));
}

}  // namespace vn
