#include "platform/credentials.h"

#include <libsecret/secret.h>

#include "platform/gerror_text.h"

namespace vn::platform {

CredentialRead MemoryCredentialStore::read(const std::string& service, const std::string& user) {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (fail_reads_) return {CredentialStatus::error, {}, "read refused"};
    auto it = secrets_.find({service, user});
    if (it == secrets_.end()) return {CredentialStatus::not_found, {}, {}};
    return {CredentialStatus::found, it->second, {}};
}

Status MemoryCredentialStore::write(const std::string& service, const std::string& user, const std::string& secret) {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (fail_writes_) return fail("credential", "write refused");
    secrets_[{service, user}] = secret;
    return ok();
}

void MemoryCredentialStore::put(const std::string& service, const std::string& user, const std::string& secret) {
    std::lock_guard lock(mutex_);
    secrets_[{service, user}] = secret;
}

std::optional<std::string> MemoryCredentialStore::get(const std::string& service, const std::string& user) const {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find({service, user});
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
}

void MemoryCredentialStore::fail_reads(bool on) {
    std::lock_guard lock(mutex_);
    fail_reads_ = on;
}

void MemoryCredentialStore::fail_writes(bool on) {
    std::lock_guard lock(mutex_);
    fail_writes_ = on;
}

int MemoryCredentialStore::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

int MemoryCredentialStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

namespace {

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "com.varnelo.mail.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

class SecretServiceCredentialStore final : public CredentialStore {
public:
    // A search rather than a plain lookup: a lookup answers "nothing" for an item it could not unlock,
    // which must not pass for a missing credential.
    CredentialRead read(const std::string& service, const std::string& user) override {
        GError* error = nullptr;
        SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!secrets) return {CredentialStatus::error, {}, gerror_text(error)};
        GHashTable* attributes = secret_attributes_build(credential_schema(), "service", service.c_str(), "user",
                                                         user.c_str(), nullptr);
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
        GList* items = secret_service_search_sync(secrets, credential_schema(), attributes, flags, nullptr, &error);
        g_hash_table_unref(attributes);
        CredentialRead out{CredentialStatus::not_found, {}, {}};
        if (error) {
            out = {CredentialStatus::error, {}, gerror_text(error)};
        } else {
            for (GList* l = items; l; l = l->next) {
                auto* item = static_cast<SecretItem*>(l->data);
                SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
                if (!value) {
                    // Present but locked or unreadable: neither the secret nor its absence is known.
                    out = {CredentialStatus::error, {}, "credential locked"};
                    break;
                }
                gsize length = 0;
                const gchar* data = secret_value_get(value, &length);
                out = {CredentialStatus::found, std::string(data ? data : "", data ? length : 0), {}};
                secret_value_unref(value);
                break;
            }
        }
        g_list_free_full(items, g_object_unref);
        g_object_unref(secrets);
        return out;
    }

    Status write(const std::string& service, const std::string& user, const std::string& secret) override {
        GError* error = nullptr;
        std::string label = service + " (" + user + ")";
        gboolean stored = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     secret.c_str(), nullptr, &error, "service", service.c_str(),
                                                     "user", user.c_str(), nullptr);
        if (error) return fail("credential", gerror_text(error));
        if (!stored) return fail("credential", "not stored");
        return ok();
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_credential_store() {
    return std::make_shared<SecretServiceCredentialStore>();
}

}  // namespace vn::platform
