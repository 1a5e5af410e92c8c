// The vault: values sealed with AES-256-GCM (12-byte nonce, ciphertext, 16-byte tag, no associated data)
// under one key per user, which the credential store keeps as its 44-character base64 text.
//
// The key is made new only when the credential is definitely missing or definitely malformed. When the
// credential store cannot be read, or a new key cannot be written, the vault runs on a key for this run
// only; callers then must not overwrite a value already sealed on disk (vault_is_ephemeral).
#pragma once
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "common/bytes.h"
#include "platform/credentials.h"

namespace vn::store {

inline constexpr const char* kVaultService = "Varnelo Mail";
inline constexpr const char* kVaultUser = "Geraeteschluessel";

class Vault {
public:
    explicit Vault(std::shared_ptr<platform::CredentialStore> credentials);

    // Never fails; an impossible encryption failure ends the process.
    Bytes seal(ByteView plain);
    // None when the bytes are not a value sealed under this vault's key.
    std::optional<Bytes> unseal(ByteView sealed);
    // True when the key serves this run only (nothing of it is stored).
    bool is_ephemeral();

private:
    void load_key();

    std::shared_ptr<platform::CredentialStore> credentials_;
    std::once_flag loaded_;
    std::array<std::uint8_t, 32> key_{};
    bool ephemeral_ = false;
};

// The process's vault. Start-up (or a test) installs one before the first sealing; without that, the
// first use makes one over the session's credential store (the Secret Service, else the layer's files).
void set_process_vault(std::shared_ptr<Vault> vault);
Vault& process_vault();

Bytes seal(ByteView plain);
std::optional<Bytes> unseal(ByteView sealed);
bool vault_is_ephemeral();

}  // namespace vn::store
