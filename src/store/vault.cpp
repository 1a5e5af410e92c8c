/*
 * Seals and opens byte strings with AES-256-GCM under one 32-byte key. The key is settled once, on
 * first use, by load_key, which sealing, opening and the status queries all go through: it takes a
 * stored key that fits the data already sealed, makes a new one when there is no such data, or
 * falls back to a random key for this run. In the last case seal_lasting refuses, while plain
 * sealing still works. The free functions forward to one process-wide vault, installed by
 * set_process_vault or created on demand.
 */
#include "store/vault.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "common/encoding.h"
#include "common/fail_fast.h"

namespace vn::store {

namespace {

// A sealed value is the nonce, the ciphertext and the tag in a row, 28 bytes longer than the plain
// one: 100 bytes become 128.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

void random_bytes(std::uint8_t* out, size_t n) {
    // Going on with unfilled bytes could mean a guessable key or a repeated nonce, so a failure is
    // not left to the caller to handle.
    if (RAND_bytes(out, static_cast<int>(n)) != 1) fail_fast("Zufallsquelle");
}

// Frees the context on every way out. The allocation may give null, which the users test before
// the first EVP call and which the free function accepts.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// One EVP call takes at most INT_MAX bytes; longer values go through in pieces.
constexpr size_t kChunk = 1u << 30;

}  // namespace

Vault::Vault(std::shared_ptr<platform::CredentialStore> credentials, SealedSamples samples)
    : credentials_(std::move(credentials)), samples_(std::move(samples)) {}

// The lock keeps this apart from the copy load_key takes. Samples set after the key is settled no
// longer influence its choice.
void Vault::set_sealed_samples(SealedSamples samples) {
    std::lock_guard lock(samples_mutex_);
    samples_ = std::move(samples);
}

namespace {

std::optional<Bytes> open_with(const std::array<std::uint8_t, 32>& key, ByteView sealed);

// The key text as bytes when it is the canonical text of 32 bytes.
std::optional<std::array<std::uint8_t, 32>> key_of(const std::string& text) {
    auto decoded = base64_decode(text);
    if (!decoded || decoded->size() != 32) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    std::copy(decoded->begin(), decoded->end(), key.begin());
    return key;
}

bool opens_any(const std::array<std::uint8_t, 32>& key, const std::vector<Bytes>& samples) {
    // Without samples nothing speaks against a well-formed key. With them one that opens is
    // enough, so a single damaged value does not rule out the right key.
    if (samples.empty()) return true;
    return std::ranges::any_of(samples, [&](const Bytes& s) { return open_with(key, s).has_value(); });
}

// Shared by all vaults of the process, so that the notice is printed once.
std::atomic<bool> announced_run_only{false};

}  // namespace

Error lasting_write_refused() {
    return Error(ErrorKind::store, "vault_ephemeral",
                 "Der Schluesselbund, der den Schluessel der gespeicherten Daten haelt, antwortet nicht: nichts "
                 "wird gespeichert, bis er antwortet.");
}

// Puts a random key in place, so that values sealed in this run can be opened again in it, and
// sets the flag that makes vault_lasts refuse. It also overwrites a new key that could not be
// stored.
void Vault::run_only(std::string why) {
    random_bytes(key_.data(), key_.size());
    ephemeral_ = true;
    why_ = std::move(why);
    if (announced_run_only.exchange(true)) return;
    std::fprintf(stderr,
                 "Varnelo Mail: Die gespeicherten Daten koennen in diesem Lauf nicht geoeffnet werden (%s). Bis zum "
                 "naechsten Start, bei dem der Schluessel wieder zu lesen ist, wird nichts dauerhaft gespeichert; "
                 "nichts Gespeichertes wird ersetzt.\n",
                 why_.c_str());
}

void Vault::load_key() {
    // Concurrent first callers wait here until the key is settled; afterwards key_, ephemeral_ and
    // why_ are no longer changed by it and are read without a lock.
    std::call_once(loaded_, [this] {
        if (!credentials_) return run_only("kein Schluesselspeicher");
        SealedSamples probe;
        {
            std::lock_guard lock(samples_mutex_);
            probe = samples_;
        }
        // The probe runs on a copy, outside samples_mutex_, but inside the once call: it must
        // return the sealed bytes as they are, since sealing or unsealing with this vault would
        // wait for the very call it is part of.
        std::vector<Bytes> samples = probe ? probe() : std::vector<Bytes>{};
        auto got = credentials_->read(kVaultService, kVaultUser);
        if (got.status == platform::CredentialStatus::error)
            // The store did not answer: whatever it holds may be the right key, so leave it alone.
            return run_only(got.error.empty() ? "der Schluesselbund antwortet nicht" : got.error);
        if (got.status == platform::CredentialStatus::found) {
            // Of two keys found (the keyring's and a file's), the one that opens the stored data serves.
            std::vector<std::string> texts{got.secret};
            texts.insert(texts.end(), got.others.begin(), got.others.end());
            for (const auto& text : texts) {
                // The texts are tried in order, got.secret first. Without samples the first
                // well-formed one wins; with them a malformed text, or a key that opens none, is
                // passed over.
                if (auto key = key_of(text); key && opens_any(*key, samples)) {
                    key_ = *key;
                    return;
                }
            }
        }
        // Data sealed under a key that is gone, short or another would be lost for good under a new one.
        if (!samples.empty())
            return run_only(got.status == platform::CredentialStatus::found
                                ? "der gefundene Schluessel oeffnet die gespeicherten Daten nicht"
                                : "der Schluessel der gespeicherten Daten fehlt");
        // Definitely missing or definitely malformed, and nothing sealed under it: a new key replaces it.
        random_bytes(key_.data(), key_.size());
        // Values sealed under a key that was not stored could not be opened after a restart, so a
        // failed write turns the vault into a run-only one.
        if (auto written = credentials_->write(kVaultService, kVaultUser, base64_encode(ByteView(key_.data(), key_.size())));
            !written)
            run_only("der neue Schluessel liess sich nicht speichern: " + written.error().text());
    });
}

bool Vault::is_ephemeral() {
    // Before the key is settled the flag would tell nothing, so asking may itself trigger the
    // load.
    load_key();
    return ephemeral_;
}

const std::string& Vault::why_ephemeral() {
    load_key();
    return why_;
}

// The pieces are encrypted as one continuous message, which later opens as a single value. The
// caller must provide room at out for their total size plus 28 bytes.
void Vault::seal_to(std::span<const ByteView> pieces, std::uint8_t* out) {
    load_key();
    // Each value gets a fresh nonce, written straight to its place in the output; using one twice
    // under the same key breaks GCM.
    random_bytes(out, kNonce);
    CipherContext c;
    int len = 0;
    // The cipher is chosen first, then the nonce length, and only then are key and nonce given,
    // because the length must be known when the nonce is read.
    bool good = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
                EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), out) == 1;
    size_t done = 0;
    for (ByteView plain : pieces)
        for (size_t at = 0; good && at < plain.size();) {
            // at counts within one piece, done across all of them. A piece of 2.5 GiB takes three
            // calls: 1, 1 and 0.5 GiB.
            size_t n = std::min(kChunk, plain.size() - at);
            good = EVP_EncryptUpdate(c.ctx, out + kNonce + done, &len, plain.data() + at, static_cast<int>(n)) == 1;
            done += static_cast<size_t>(len);
            at += n;
        }
    good = good && EVP_EncryptFinal_ex(c.ctx, out + kNonce + done, &len) == 1;
    done += static_cast<size_t>(len);
    // GCM adds no padding and the final call writes no bytes, so the tag lands directly behind the
    // ciphertext.
    good = good && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, out + kNonce + done) == 1;
    if (!good) fail_fast("AES-GCM verschluesselt immer");
}

Bytes Vault::seal(ByteView plain) {
    Bytes out(kNonce + plain.size() + kTag);
    seal_to(std::span(&plain, 1), out.data());
    return out;
}

SealedBuffer Vault::seal_pieces(std::span<const ByteView> pieces) {
    size_t size = kNonce + kTag;
    for (ByteView piece : pieces) size += piece.size();
    // The buffer is left uninitialised because seal_to fills all of it, which spares a large value
    // the zeroing.
    SealedBuffer out{std::make_unique_for_overwrite<std::uint8_t[]>(size), size};
    seal_to(pieces, out.data.get());
    return out;
}

namespace {
std::optional<Bytes> open_with(const std::array<std::uint8_t, 32>& key, ByteView sealed) {
    // Also keeps the subtraction below from wrapping around. Exactly 28 bytes pass and stand for
    // an empty plain value.
    if (sealed.size() < kNonce + kTag) return std::nullopt;
    size_t n_cipher = sealed.size() - kNonce - kTag;
    Bytes plain(n_cipher);
    CipherContext c;
    int len = 0;
    bool good = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
                EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), sealed.data()) == 1;
    size_t done = 0;
    while (good && done < n_cipher) {
        size_t n = std::min(kChunk, n_cipher - done);
        good = EVP_DecryptUpdate(c.ctx, plain.data() + done, &len, sealed.data() + kNonce + done, static_cast<int>(n)) == 1;
        done += static_cast<size_t>(len);
    }
    // The tag is only read by OpenSSL, but the call takes a non-const pointer.
    std::array<std::uint8_t, kTag> tag;
    std::copy(sealed.end() - kTag, sealed.end(), tag.begin());
    // The tag has to be set before the final call, which compares it with the one computed over
    // the ciphertext.
    good = good && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(c.ctx, plain.data() + done, &len) == 1;
    // plain may already hold decrypted bytes, but they are unverified. A wrong key or one altered
    // byte ends here, and the caller gets none of them.
    if (!good) return std::nullopt;
    return plain;
}
}  // namespace

std::optional<Bytes> Vault::unseal(ByteView sealed) {
    load_key();
    return open_with(key_, sealed);
}

namespace {
std::mutex vault_mutex;
// Gives out a reference to the shared slot, so vault_mutex must be held for as long as it is used.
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
    // A vault installed after this point serves later calls only; what was sealed before stays
    // under the key of the one created here.
    if (!slot) slot = std::make_shared<Vault>(platform::make_session_credential_store());
    return *slot;
}

Bytes seal(ByteView plain) { return process_vault().seal(plain); }
SealedBuffer seal_pieces(std::span<const ByteView> pieces) { return process_vault().seal_pieces(pieces); }
std::optional<Bytes> unseal(ByteView sealed) { return process_vault().unseal(sealed); }
bool vault_is_ephemeral() { return process_vault().is_ephemeral(); }

Status vault_lasts() {
    if (vault_is_ephemeral()) return std::unexpected(lasting_write_refused());
    return ok();
}

// Refuses before encrypting, so a caller that stores the result does not get bytes a later start
// could not open.
Result<Bytes> seal_lasting(ByteView plain) {
    if (auto lasts = vault_lasts(); !lasts) return std::unexpected(lasts.error());
    return seal(plain);
}

}  // namespace vn::store
