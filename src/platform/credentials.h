// The credential store: one secret per (service, user). A read tells "found", "not found" and "could not
// ask" apart, so that a caller never mistakes a store that failed for a secret that is missing.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/folders.h"

namespace vn::platform {

enum class CredentialStatus { found, not_found, error };

struct CredentialRead {
    CredentialStatus status = CredentialStatus::error;
    std::string secret;  // the bytes of the secret when found
    std::string error;   // the store's text when status is error
    bool unavailable = false;  // with error: no store answered at all (no Secret Service on the bus)
    std::vector<std::string> others = {};  // with found: further secrets kept for it elsewhere, to try in turn
};

// The code of a write that failed because no store answered at all.
inline constexpr const char* kNoKeyring = "credential_unavailable";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual CredentialRead read(const std::string& service, const std::string& user) = 0;
    // Creates the credential or replaces its secret.
    virtual Status write(const std::string& service, const std::string& user, const std::string& secret) = 0;
};

// Kept in memory; reads and writes can be made to fail.
class MemoryCredentialStore final : public CredentialStore {
public:
    CredentialRead read(const std::string& service, const std::string& user) override;
    Status write(const std::string& service, const std::string& user, const std::string& secret) override;

    void put(const std::string& service, const std::string& user, const std::string& secret);
    std::optional<std::string> get(const std::string& service, const std::string& user) const;
    void fail_reads(bool on);  // as a locked store: it answers, but not with the secret
    void fail_writes(bool on);
    void set_unavailable(bool on);  // as no store at all: reads and writes fail, reads as unavailable
    int reads() const;
    int writes() const;  // attempted writes, failed ones included

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> secrets_;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
    bool unavailable_ = false;
    int reads_ = 0;
    int writes_ = 0;
};

// The Secret Service of the desktop session (libsecret), the credential kept under the attributes
// "service" and "user" in the default collection. A search that finds nothing counts as "not found" only
// when the default collection is unlocked: a locked one is unlocked first (the desktop's prompt) and
// searched again, and one that stays locked is "error".
std::shared_ptr<CredentialStore> make_secret_service_credential_store();

// The credential store of the user's session: the keyring (the Secret Service) whenever it answers, else a
// file of this layer's own per credential, 0600 in the 0700 folder `folder`, written atomically; standard
// error then says once that the secret is protected by file permissions only.
//
// A stored secret is never replaced because the keyring is locked or away on one start: the folder keeps
// a record for every credential that names where it lives. A credential recorded as the keyring's is
// "error" while the keyring cannot be asked (never "not found", which would make its owner write a new
// one); one kept in a file is moved into the keyring once the keyring answers and holds none, the record
// then naming the keyring and the file's copy gone (rename over it); a keyring that answers but refuses to
// take it (its creation declined) is recorded, and the file then serves without asking again. Where the
// keyring and a file both hold one that differ, the file's is read first and the keyring's is given as the
// other to try (`others`); neither is changed. A credential recorded as the keyring's is never written
// over while the keyring holds one. A record or folder that cannot be used is "error", its text naming
// the path, what is wrong and what the user can do.
class SessionCredentialStore final : public CredentialStore {
public:
    SessionCredentialStore(std::shared_ptr<CredentialStore> keyring, std::filesystem::path folder);
    CredentialRead read(const std::string& service, const std::string& user) override;
    Status write(const std::string& service, const std::string& user, const std::string& secret) override;

private:
    std::shared_ptr<CredentialStore> keyring_;
    std::filesystem::path folder_;
    std::mutex mutex_;
};

// $XDG_CONFIG_HOME/com.varnelo.mail/credentials (below ~/.config without an absolute XDG_CONFIG_HOME).
std::optional<std::filesystem::path> credential_folder(const EnvReader& env = read_environment);
// The session store over the Secret Service and credential_folder; the Secret Service alone without a folder.
std::shared_ptr<CredentialStore> make_session_credential_store(const EnvReader& env = read_environment);

}  // namespace vn::platform
