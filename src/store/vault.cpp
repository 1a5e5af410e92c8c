#include "store/vault.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "common/encoding.h"
#include "common/fail_fast.h"

namespace vn::store {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

void random_bytes(std::uint8_t* out, size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) fail_fast("Zufallsquelle");
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// One EVP call takes at most INT_MAX bytes; longer values go through in pieces.
constexpr size_t kChunk = 1u << 30;

}  // namespace

Vault::Vault(std::shared_ptr<platform::CredentialStore> credentials) : credentials_(std::move(credentials)) {}

void Vault::load_key() {
    std::call_once(loaded_, [this] {
        auto fresh = [this] { random_bytes(key_.data(), key_.size()); };
        if (!credentials_) {
            fresh();
            ephemeral_ = true;
            return;
        }
        auto got = credentials_->read(kVaultService, kVaultUser);
        if (got.status == platform::CredentialStatus::error) {
            // The store did not answer: whatever it holds may be the right key, so leave it alone.
            fresh();
            ephemeral_ = true;
            return;
        }
        if (got.status == platform::CredentialStatus::found) {
            auto decoded = base64_decode(got.secret);
            if (decoded && decoded->size() == key_.size()) {
                std::copy(decoded->begin(), decoded->end(), key_.begin());
                return;
            }
        }
        // Definitely missing or definitely malformed: a new key replaces it.
        fresh();
        if (!credentials_->write(kVaultService, kVaultUser, base64_encode(ByteView(key_.data(), key_.size())))) {
            fresh();
            ephemeral_ = true;
        }
    });
}

bool Vault::is_ephemeral() {
    load_key();
    return ephemeral_;
}

Bytes Vault::seal(ByteView plain) {
    load_key();
    Bytes out(kNonce + plain.size() + kTag);
    random_bytes(out.data(), kNonce);
    CipherContext c;
    int len = 0;
    bool good = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
                EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), out.data()) == 1;
    size_t done = 0;
    while (good && done < plain.size()) {
        size_t n = std::min(kChunk, plain.size() - done);
        good = EVP_EncryptUpdate(c.ctx, out.data() + kNonce + done, &len, plain.data() + done, static_cast<int>(n)) == 1;
        done += static_cast<size_t>(len);
    }
    good = good && EVP_EncryptFinal_ex(c.ctx, out.data() + kNonce + done, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + plain.size()) == 1;
    if (!good) fail_fast("AES-GCM verschluesselt immer");
    return out;
}

std::optional<Bytes> Vault::unseal(ByteView sealed) {
    load_key();
    if (sealed.size() < kNonce + kTag) return std::nullopt;
    size_t n_cipher = sealed.size() - kNonce - kTag;
    Bytes plain(n_cipher);
    CipherContext c;
    int len = 0;
    bool good = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
                EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), sealed.data()) == 1;
    size_t done = 0;
    while (good && done < n_cipher) {
        size_t n = std::min(kChunk, n_cipher - done);
        good = EVP_DecryptUpdate(c.ctx, plain.data() + done, &len, sealed.data() + kNonce + done, static_cast<int>(n)) == 1;
        done += static_cast<size_t>(len);
    }
    // The tag is only read by OpenSSL, but the call takes a non-const pointer.
    std::array<std::uint8_t, kTag> tag;
    std::copy(sealed.end() - kTag, sealed.end(), tag.begin());
    good = good && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(c.ctx, plain.data() + done, &len) == 1;
    if (!good) return std::nullopt;
    return plain;
}

namespace {
std::mutex vault_mutex;
std::shared_ptr<Vault>& vault_slot() {
    static std::shared_ptr<Vault> slot;
    return slot;
}
}  // namespace

void set_process_vault(std::shared_ptr<Vault> vault) {
    // Replaced vaults stay alive: a caller on another thread may still be using one.
    static std::vector<std::shared_ptr<Vault>> kept;
    std::lock_guard lock(vault_mutex);
    if (vault_slot()) kept.push_back(vault_slot());
    vault_slot() = std::move(vault);
}

Vault& process_vault() {
    std::lock_guard lock(vault_mutex);
    auto& slot = vault_slot();
    if (!slot) slot = std::make_shared<Vault>(platform::make_session_credential_store());
    return *slot;
}

Bytes seal(ByteView plain) { return process_vault().seal(plain); }
std::optional<Bytes> unseal(ByteView sealed) { return process_vault().unseal(sealed); }
bool vault_is_ephemeral() { return process_vault().is_ephemeral(); }

}  // namespace vn::store
