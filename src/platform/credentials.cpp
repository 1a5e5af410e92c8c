#include "platform/credentials.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/encoding.h"
#include "common/files.h"
#include "common/json.h"
#include "common/sha256.h"
#include "platform/desktop_session.h"
#include "platform/gerror_text.h"

namespace vn::platform {

CredentialRead MemoryCredentialStore::read(const std::string& service, const std::string& user) {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (unavailable_) return {CredentialStatus::error, {}, "no store", true};
    if (fail_reads_) return {CredentialStatus::error, {}, "read refused"};
    auto it = secrets_.find({service, user});
    if (it == secrets_.end()) return {CredentialStatus::not_found, {}, {}};
    return {CredentialStatus::found, it->second, {}};
}

Status MemoryCredentialStore::write(const std::string& service, const std::string& user, const std::string& secret) {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (unavailable_) return fail_coded(ErrorKind::io, kNoKeyring, "no store");
    if (fail_writes_) return fail_coded(ErrorKind::io, "credential", "write refused");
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

void MemoryCredentialStore::set_unavailable(bool on) {
    std::lock_guard lock(mutex_);
    unavailable_ = on;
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

// True for the errors that say no Secret Service is there at all: no session bus, no owner of the name,
// nothing to start it. A store that is there but slow (a time limit, say while it waits for an unlock
// prompt) is not among them.
bool no_service(const GError* e) {
    if (!e) return false;
    if (e->domain == G_IO_ERROR) return e->code != G_IO_ERROR_TIMED_OUT && e->code != G_IO_ERROR_CANCELLED;
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID: return true;
        default: return false;
    }
}

CredentialRead read_failed(GError* error) {
    bool absent = no_service(error);
    return {CredentialStatus::error, {}, gerror_text(error), absent};
}

CredentialRead search(SecretService* secrets, GHashTable* attributes, SecretSearchFlags flags) {
    GError* error = nullptr;
    GList* items = secret_service_search_sync(secrets, credential_schema(), attributes, flags, nullptr, &error);
    CredentialRead out{CredentialStatus::not_found, {}, {}};
    if (error) {
        out = read_failed(error);
    } else {
        for (GList* l = items; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
            if (!value) {
                // Present but locked or unreadable: neither the secret nor its absence is known.
                out = {CredentialStatus::error, {}, "der Eintrag im Schluesselbund ist gesperrt"};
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
    return out;
}

// unlocked: there is none, or it is open; locked: it was locked and is open now; stays_locked: it could
// not be opened (the prompt cancelled, no prompt to show).
enum class Collection { unlocked, locked, stays_locked };

Collection default_collection_state(SecretService* secrets) {
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) {
        g_error_free(error);
        return Collection::stays_locked;
    }
    if (!collection) return Collection::unlocked;
    Collection state = Collection::unlocked;
    if (secret_collection_get_locked(collection)) {
        GList* objects = g_list_append(nullptr, collection);
        GList* unlocked = nullptr;
        gint count = secret_service_unlock_sync(secrets, objects, nullptr, &unlocked, &error);
        g_list_free(objects);
        g_list_free_full(unlocked, g_object_unref);
        if (error) g_error_free(error);
        state = count > 0 ? Collection::locked : Collection::stays_locked;
    }
    g_object_unref(collection);
    return state;
}

class SecretServiceCredentialStore final : public CredentialStore {
public:
    // A search rather than a plain lookup: a lookup answers "nothing" for an item it could not unlock,
    // which must not pass for a missing credential.
    CredentialRead read(const std::string& service, const std::string& user) override {
        GError* error = nullptr;
        SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!secrets) return read_failed(error);
        GHashTable* attributes = secret_attributes_build(credential_schema(), "service", service.c_str(), "user",
                                                         user.c_str(), nullptr);
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
        CredentialRead out = search(secrets, attributes, flags);
        // A locked collection hides its items from the search: unlock it (the desktop's prompt) and ask
        // again; one that stays locked tells nothing of the credential.
        if (out.status == CredentialStatus::not_found) {
            switch (default_collection_state(secrets)) {
                case Collection::unlocked: break;
                case Collection::locked: out = search(secrets, attributes, flags); break;
                case Collection::stays_locked:
                    out = {CredentialStatus::error, {}, "der Schluesselbund ist gesperrt"};
                    break;
            }
        }
        g_hash_table_unref(attributes);
        g_object_unref(secrets);
        return out;
    }

    Status write(const std::string& service, const std::string& user, const std::string& secret) override {
        GError* error = nullptr;
        std::string label = service + " (" + user + ")";
        gboolean stored = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     secret.c_str(), nullptr, &error, "service", service.c_str(),
                                                     "user", user.c_str(), nullptr);
        if (error) {
            bool absent = no_service(error);
            return fail_coded(ErrorKind::io, absent ? kNoKeyring : "credential", gerror_text(error));
        }
        if (!stored) return fail_coded(ErrorKind::io, "credential", "not stored");
        return ok();
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_credential_store() {
    return std::make_shared<SecretServiceCredentialStore>();
}

namespace {

constexpr std::size_t kMaxRecordBytes = 1 << 20;

// What the folder says of one credential.
struct CredentialRecord {
    enum class Kind { none, keyring, file, broken } kind = Kind::none;
    std::string secret;  // file
    std::string error;   // broken
    bool keyring_refused = false;  // file: the keyring answered but would not take it; it is not asked again
};

std::string record_name(const std::string& service, const std::string& user) {
    return sha256_hex(service + "\n" + user).substr(0, 32) + ".json";
}

// The text of a record or folder that cannot be used: where, what is wrong, what the user can do.
CredentialRecord unusable(const std::filesystem::path& path, const std::string& why) {
    return {CredentialRecord::Kind::broken, {},
            "die Schluesselablage " + path.string() + " ist unbrauchbar (" + why +
                "); sie muss ein eigener Ordner (0700) mit eigenen Dateien sein, keine Verknuepfung: bitte "
                "richtigstellen oder sichern und entfernen",
            false};
}

CredentialRecord read_credential_record(const std::filesystem::path& folder, const std::string& service, const std::string& user) {
    auto path = folder / record_name(service, user);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    if (auto checked = create_private_folder(folder); !checked) return unusable(folder, checked.error().message);
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return unusable(path, "keine gewoehnliche Datei");
    FileRead read = read_regular_file(path, kMaxRecordBytes);
    if (read.outcome == FileRead::Outcome::missing) return {};
    if (read.outcome != FileRead::Outcome::ok) return unusable(path, "nicht lesbar oder zu gross");
    auto record = parse_json_no_duplicates(read.bytes);
    if (!record || !record->is_object()) return unusable(path, "kein gueltiger Eintrag");
    auto text = [&](const char* name) -> std::optional<std::string> {
        if (!record->contains(name) || !(*record)[name].is_string()) return std::nullopt;
        return (*record)[name].get<std::string>();
    };
    // A record of another credential under this name (it cannot happen by chance) is not this one's.
    if (text("service") != service || text("user") != user) return unusable(path, "Eintrag eines anderen Schluessels");
    auto kept = text("keptIn");
    if (kept == "keyring") return {CredentialRecord::Kind::keyring, {}, {}};
    if (kept == "file") {
        if (auto secret = text("secret"))
            if (auto bytes = base64_decode(*secret))
                return {CredentialRecord::Kind::file, to_string(*bytes), {}, text("keyring") == "refused"};
    }
    return unusable(path, "kein gueltiger Eintrag");
}

Status write_credential_record(const std::filesystem::path& folder, const std::string& service, const std::string& user,
                    const std::optional<std::string>& secret, bool keyring_refused = false) {
    if (auto made = create_private_folder(folder); !made) return fail_coded(ErrorKind::io, "credential", made.error().message);
    ordered_json record{{"service", service}, {"user", user}, {"keptIn", secret ? "file" : "keyring"}};
    if (secret) record["secret"] = base64_encode(*secret);
    if (secret && keyring_refused) record["keyring"] = "refused";
    if (auto st = write_entry_atomically(folder, record_name(service, user), dump_json(record) + "\n", 0600); !st)
        return fail_coded(ErrorKind::io, "credential", st.error().message);
    return ok();
}

std::atomic<bool> announced_file{false};
std::atomic<bool> announced_conflict{false};

void announce_file_use(const std::filesystem::path& folder) {
    if (announced_file.exchange(true)) return;
    std::fprintf(stderr,
                 "Varnelo Mail: Kein Schluesselbund (Secret Service) haelt den Schluessel; er liegt in %s und ist "
                 "nur durch die Dateirechte geschuetzt.\n",
                 folder.c_str());
}

}  // namespace

SessionCredentialStore::SessionCredentialStore(std::shared_ptr<CredentialStore> keyring, std::filesystem::path folder)
    : keyring_(std::move(keyring)), folder_(std::move(folder)) {}

CredentialRead SessionCredentialStore::read(const std::string& service, const std::string& user) {
    std::lock_guard lock(mutex_);
    using Kind = CredentialRecord::Kind;
    CredentialRecord record = read_credential_record(folder_, service, user);
    if (record.kind == Kind::broken) return {CredentialStatus::error, {}, record.error};
    CredentialRead kept = keyring_->read(service, user);
    switch (kept.status) {
        case CredentialStatus::found:
            if (record.kind == Kind::file && record.secret != kept.secret) {
                // Two different secrets: the file's has been in use since it was made; both stay as they are.
                if (!announced_conflict.exchange(true))
                    std::fprintf(stderr,
                                 "Varnelo Mail: Schluesselbund und %s halten verschiedene Schluessel; der aus der "
                                 "Datei gilt, keiner wird ersetzt.\n",
                                 folder_.c_str());
                announce_file_use(folder_);
                CredentialRead both{CredentialStatus::found, record.secret, {}};
                both.others.push_back(kept.secret);
                return both;
            }
            // The record follows the keyring (a move that was cut short ends here too).
            if (record.kind != Kind::keyring) (void)write_credential_record(folder_, service, user, std::nullopt);
            return kept;
        case CredentialStatus::not_found:
            if (record.kind == Kind::file) {
                // The keyring answers now: the secret moves there, and the file keeps it until the keyring
                // gives it back. A keyring that declined once is not asked again.
                if (!record.keyring_refused) {
                    if (keyring_->write(service, user, record.secret)) {
                        CredentialRead back = keyring_->read(service, user);
                        if (back.status == CredentialStatus::found && back.secret == record.secret &&
                            write_credential_record(folder_, service, user, std::nullopt))
                            return back;
                    } else {
                        (void)write_credential_record(folder_, service, user, record.secret, true);
                    }
                }
                announce_file_use(folder_);
                return {CredentialStatus::found, record.secret, {}};
            }
            // An answering keyring that holds none is a definite answer, even where it once held one.
            return kept;
        case CredentialStatus::error:
            if (record.kind == Kind::file) {
                announce_file_use(folder_);
                return {CredentialStatus::found, record.secret, {}};
            }
            // Only where no keyring is there at all and it never held the secret is the secret missing.
            if (record.kind == Kind::none && kept.unavailable) return {CredentialStatus::not_found, {}, {}};
            kept.unavailable = false;
            return kept;
    }
    return kept;
}

Status SessionCredentialStore::write(const std::string& service, const std::string& user, const std::string& secret) {
    std::lock_guard lock(mutex_);
    CredentialRecord record = read_credential_record(folder_, service, user);
    if (record.kind == CredentialRecord::Kind::broken) return fail_coded(ErrorKind::io, "credential", record.error);
    if (record.kind == CredentialRecord::Kind::keyring) {
        // What the keyring holds is never written over: only a keyring that answers and holds none takes one.
        if (CredentialRead now = keyring_->read(service, user); now.status != CredentialStatus::not_found)
            return fail_coded(ErrorKind::io, "credential", "der Schluesselbund haelt den Schluessel schon oder antwortet nicht");
    }
    // A record of the file kind whose keyring declined keeps to the file.
    bool refused = record.kind == CredentialRecord::Kind::file && record.keyring_refused;
    if (!refused) {
        Status in_keyring = keyring_->write(service, user, secret);
        if (in_keyring) return write_credential_record(folder_, service, user, std::nullopt);
        // The keyring holds this credential but cannot take it now: a copy in a file would stand beside it.
        if (record.kind == CredentialRecord::Kind::keyring) return in_keyring;
        // A keyring that is there and declined (its creation refused) is recorded, and not asked again.
        refused = in_keyring.error().code != kNoKeyring;
    }
    if (auto written = write_credential_record(folder_, service, user, secret, refused); !written) return written;
    announce_file_use(folder_);
    return ok();
}

std::optional<std::filesystem::path> credential_folder(const EnvReader& env) {
    if (auto v = env("XDG_CONFIG_HOME"); v && !v->empty() && v->front() == '/')
        return std::filesystem::path(*v) / kAppFolderName / "credentials";
    if (auto home = env("HOME"); home && !home->empty() && home->front() == '/')
        return std::filesystem::path(*home) / ".config" / kAppFolderName / "credentials";
    return std::nullopt;
}

std::shared_ptr<CredentialStore> make_session_credential_store(const EnvReader& env) {
    auto keyring = make_secret_service_credential_store();
    auto folder = credential_folder(env);
    if (!folder) return keyring;
    return std::make_shared<SessionCredentialStore>(std::move(keyring), std::move(*folder));
}

}  // namespace vn::platform
