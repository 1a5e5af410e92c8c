// Server accounts known on this device (table known_accounts), the active account, and the removal of
// one account's local data. The AccountKey is 16 lower-case hex digits: the first 8 bytes of SHA-256
// over the server without trailing "/", a line feed and the user trimmed of Unicode White_Space and
// fully lower-cased (ICU, so that the key does not change between versions).
#pragma once
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "store/offline_store.h"

namespace vn::store {

std::string normalize_account_server(std::string_view server);  // every trailing "/" removed
std::string normalize_account_user(std::string_view user);      // trimmed, lower-cased
std::string account_key(std::string_view server, std::string_view user);

// Records the account (seen now, signed in again) and gives its key (account_key), or the failure.
[[nodiscard]] Result<std::string> remember_known_account(OfflineStore& store, std::string_view server, std::string_view user);

// Records an account the server lists as signed in: a new row is seen now; an existing one is only marked
// signed in again (its seen time stays).
[[nodiscard]] Status note_signed_in_account(OfflineStore& store, std::string_view server, std::string_view user);

// The store's half of activate_account: the active account under "Konto", then, under "Speicher", the
// unowned outbox rows and private accounts go to a non-empty key and the setting "active_account" is
// written, in one transaction. The locks are taken one after the other. The active account changes
// whatever the outcome, which tells whether the file records it (else a later start begins with the one
// recorded before, and the unowned rows wait for the next activation).
Status activate_store_account(OfflineStore& store, std::string_view account_key);

std::set<std::string> signed_out_accounts(OfflineStore& store);
// (server, user) of every known account, most recently seen first.
std::vector<std::pair<std::string, std::string>> known_account_logins(OfflineStore& store);
// Outbox rows (waiting or failed) per account; rows without owner under the empty text.
std::map<std::string, std::int64_t> outbox_counts_by_account(OfflineStore& store);

// Deletes the account's outbox rows with the blobs they name, its cache rows, peer certificates and
// keys and private accounts, and marks it signed out; idmap goes when no outbox row is left. The empty
// key does nothing. All in one transaction: on a failure, which is returned, nothing was removed.
[[nodiscard]] Status remove_account_data(OfflineStore& store, std::string_view account_key);
// remove_account_data for every known account of the server (trailing "/" ignored); each is tried, the
// first failure is returned.
[[nodiscard]] Status forget_server_data(OfflineStore& store, std::string_view server);
[[nodiscard]] Status delete_known_account(OfflineStore& store, std::string_view server, std::string_view user);

}  // namespace vn::store
