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

// A context per thread, kept between digests: making and freeing one cost more than a short digest.
EVP_MD_CTX* thread_context() {
    struct Owned {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Owned() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Owned owned;
    if (!owned.ctx) fail_fast("SHA-256");
    return owned.ctx;
}


Sha256Digest sha256_of(std::initializer_list<ByteView> parts) {
    EVP_MD_CTX* ctx = thread_context();
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) fail_fast("SHA-256");
    for (ByteView part : parts)
        if (EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) fail_fast("SHA-256");
    if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) fail_fast("SHA-256");
    return out;
}
}  // namespace

Sha256Digest sha256(ByteView data) { return sha256_of({data}); }

std::string sha256_hex(ByteView data) {
    auto d = sha256(data);
    return hex_encode(ByteView(d.data(), d.size()));
}

std::string sha256_hex(std::initializer_list<ByteView> parts) {
    auto d = sha256_of(parts);
    return hex_encode(ByteView(d.data(), d.size()));
}

}  // namespace vn
