// "/app/certs/system": copies an own S/MIME identity with its key into the user's certificate store,
// the NSS shared database that the desktop's programs read (sql:$HOME/.pki/nssdb), through pk12util and
// a PKCS#12 file under a one-time password, both kept in memory only.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/api_types.h"
#include "common/json.h"
#include "common/result.h"
#include "secure/certs/cert_records.h"
#include "platform/env.h"

namespace vn::secure {

struct UserStoreOptions {
    std::filesystem::path nss_db;       // the database folder; empty: $HOME/.pki/nssdb
    std::filesystem::path temp_root;    // where earlier runs' leftovers are looked for; empty: $TMPDIR, else /tmp
};

// The first identity whose SHA-256 fingerprint (64 lower-case hex digits) equals the text exactly.
std::optional<OwnCert> find_own_cert_by_fingerprint(std::vector<OwnCert> certs, std::string_view fingerprint);

// 48 lower-case hex digits of 24 bytes from the system's random source; none when it gives nothing.
std::optional<std::string> make_one_time_password();

// The identity as a PKCS#12 file: one key entry named "Varnelo Mail" with local key id 20 x 0x01, the own
// certificate first and then the chain; key and certificates under PBES2 (PBKDF2-HMAC-SHA256, 10000
// iterations, 32-byte salt, AES-256-CBC), an HMAC-SHA256 MAC (10000 iterations, 8-byte salt).
Result<Bytes> build_user_pkcs12(const OwnCert& own, std::string_view password);

// Has pk12util import the file, which it reads, with the password (never an argument), from files that
// live in memory only and are handed to it as descriptors; the tools start through `env`'s runner, each
// given 60 s. Errors carry the parser's or writer's text, the system's, or "pk12util".
Status install_pfx_in_user_store(const OwnCert& own, const UserStoreOptions& options, const platform::Env& env);

// Removes the folders "varnelo-keys-*" of this user in the temporary folder (empty: $TMPDIR, else /tmp),
// in which earlier versions kept the file and its password while pk12util ran and which a kill left
// behind. Called at start and before each installation; gives how many went.
std::size_t remove_leftover_key_files(const std::filesystem::path& temp_root = {});

// False when nothing is given or the installation failed.
bool install_own_cert_in_user_store(std::optional<OwnCert> own, const UserStoreOptions& options,
                                    const platform::Env& env);

// {"ok":true} or {"ok":false}; the tools run on state's Env.
asio::awaitable<ApiResponse> certs_system_command(std::shared_ptr<State> state, json body,
                                                  UserStoreOptions options = {});

}  // namespace vn::secure
