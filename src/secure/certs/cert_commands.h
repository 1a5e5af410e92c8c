// The desktop commands of the own certificates and keys: "/app/certs/list", "/app/certs/import" and
// "/app/certs/remove". Every answer has status 200 and a JSON body.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/api_types.h"
#include "common/json.h"
#include "common/result.h"
#include "secure/certs/cert_records.h"
#include "secure/certs/cert_summary.h"
#include "secure/certs/pgp_key.h"

namespace vn {
class AppCommandHandlers;
}
namespace vn::store {
class OfflineStore;
}

namespace vn::secure {

// One "smime" entry per own certificate that parses, in the order given.
std::vector<json> collect_smime_list_entries(const std::vector<OwnCert>& certs);
// One "pgp" entry per secret key whose stored password still unlocks it.
void collect_pgp_list_entries(const std::vector<StoredKey>& keys, std::vector<json>& out);

// Stores an identity read from a PKCS#12 file: its summary, or "unreadable" (no summary of the
// certificate) or "store".
Result<CertSummary> store_own_identity(store::OfflineStore& store, const OwnCert& own);
// Stores a key that was read; "store" when that failed. `stored` tells whether a row was written (a
// public key without an active account, or one of the own keys, is skipped).
Status store_pgp_key(store::OfflineStore& store, const PgpKeyInfo& info,
                                               bool* stored = nullptr);

// {"certificates":[smime entries, then pgp entries]}
asio::awaitable<ApiResponse> certs_list_command(std::shared_ptr<State> state);
// "asc" (armored key) before "p12" (base64 PKCS#12), each with "password": {"ok":true,"email",("secret")}
// or {"ok":false,"error":"unreadable"|"no_key"|"password"|"store"}.
asio::awaitable<ApiResponse> certs_import_command(std::shared_ptr<State> state, json body);
// Deletes "fingerprint" from the certificate and the key rows: {"ok":true}, or {"ok":false,"error":"store"}.
asio::awaitable<ApiResponse> certs_remove_command(std::shared_ptr<State> state, json body);

void install_cert_commands(AppCommandHandlers& handlers);

}  // namespace vn::secure
