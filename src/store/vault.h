// The vault: values sealed with AES-256-GCM (12-byte nonce, ciphertext, 16-byte tag, no associated data)
// under one key per user, which the credential store keeps as its 44-character base64 text.
//
// The key is made new only when the credential is definitely missing or definitely malformed and nothing
// sealed is stored yet. When the credential store cannot be read, when a new key cannot be written, or
// when stored data exists that the key found (or none) does not open, the vault runs on a key for this run
// only: what only speeds things up may be sealed under it, but every write meant to last asks
// `seal_lasting`, which refuses then ("vault_ephemeral"), and standard error says once why.
#pragma once
#include <array>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "platform/credentials.h"

namespace vn::store {

// A sealed value in a buffer of its own that the cipher fills without its being zeroed first: a large
// value is written once, not cleared and then written.
struct SealedBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    ByteView view() const { return {data.get(), size}; }
};

inline constexpr const char* kVaultService = "Varnelo Mail";
inline constexpr const char* kVaultUser = "Geraeteschluessel";

// Values sealed under the key that the stored data needs, or none when nothing sealed is stored.
using SealedSamples = std::function<std::vector<Bytes>()>;

class Vault {
public:
    explicit Vault(std::shared_ptr<platform::CredentialStore> credentials, SealedSamples samples = {});

    // Never fails; an impossible encryption failure ends the process.
    Bytes seal(ByteView plain);
    // The pieces, in order, sealed as one value (the same as seal of their concatenation), without
    // that concatenation being made.
    SealedBuffer seal_pieces(std::span<const ByteView> pieces);
    // None when the bytes are not a value sealed under this vault's key.
    std::optional<Bytes> unseal(ByteView sealed);
    // True when the key serves this run only (nothing of it is stored).
    bool is_ephemeral();
    // Why the key serves this run only (empty while it lasts).
    const std::string& why_ephemeral();
    // Gives the samples before the key is loaded; ignored once it is.
    void set_sealed_samples(SealedSamples samples);
    // Loads the key now (start-up does, so that no request waits on the keyring's dialog).
    void load() { load_key(); }

private:
    void load_key();
    // Seals the pieces into `out`, which has room for their size and the nonce and tag.
    void seal_to(std::span<const ByteView> pieces, std::uint8_t* out);
    void run_only(std::string why);

    std::shared_ptr<platform::CredentialStore> credentials_;
    SealedSamples samples_;
    std::mutex samples_mutex_;
    std::once_flag loaded_;
    std::array<std::uint8_t, 32> key_{};
    bool ephemeral_ = false;
    std::string why_;
};

// The error of a write meant to last while the key serves this run only.
Error lasting_write_refused();

// The process's vault. Start-up (or a test) installs one before the first sealing; without that, the
// first use makes one over the session's credential store (the Secret Service, else the layer's files).
void set_process_vault(std::shared_ptr<Vault> vault);
Vault& process_vault();

Bytes seal(ByteView plain);
SealedBuffer seal_pieces(std::span<const ByteView> pieces);
std::optional<Bytes> unseal(ByteView sealed);
bool vault_is_ephemeral();
// Seals a value meant to last: refused ("vault_ephemeral") while the key serves this run only, since
// whatever is sealed then is lost with the run.
Result<Bytes> seal_lasting(ByteView plain);
// Ok while the key lasts, else the refusal above: for writes of what the vault seals elsewhere.
Status vault_lasts();

}  // namespace vn::store
