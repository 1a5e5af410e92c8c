// The credential store: one secret per (service, user). A read tells "found", "not found" and "could not
// ask" apart, so that a caller never mistakes a store that failed for a secret that is missing.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"

namespace vn::platform {

enum class CredentialStatus { found, not_found, error };

struct CredentialRead {
    CredentialStatus status = CredentialStatus::error;
    std::string secret;  // the bytes of the secret when found
    std::string error;   // the store's text when status is error
};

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
    void fail_reads(bool on);
    void fail_writes(bool on);
    int reads() const;
    int writes() const;  // attempted writes, failed ones included

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> secrets_;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
    int reads_ = 0;
    int writes_ = 0;
};

// The Secret Service of the desktop session (libsecret), the credential kept under the attributes
// "service" and "user" in the default collection.
std::shared_ptr<CredentialStore> make_secret_service_credential_store();

}  // namespace vn::platform
