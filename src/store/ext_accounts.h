// The private IMAP/SMTP accounts (table ext_accounts), each owned by the server account that was
// active when it was added and sealed in the stored Account form.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/account.h"
#include "common/result.h"
#include "store/offline_store.h"

namespace vn::store {

// The active owner's accounts by id (byte order); with no active account, the rows without owner.
// Rows that do not open or parse are left out.
std::vector<Account> load_ext_accounts(OfflineStore& store);

// Stores the account under the active owner, or replaces its content when the active owner already
// has that id. Fails with "no_active_account", with "owned_elsewhere" when the id belongs to another
// server account (that row is left as it is), or with "Speicher" when the write failed.
[[nodiscard]] Status save_ext_account(OfflineStore& store, const Account& account);

// Replaces the content of the active owner's existing row of that id and never adds one, so that a write
// after the account was removed cannot bring it back. Fails with "no_active_account", with "not_found"
// when the active owner has no such row (any more), or with "Speicher" when the write failed.
[[nodiscard]] Status update_ext_account(OfflineStore& store, const Account& account);

// Deletes the active owner's row of that id and the raw messages cached for it under this owner (keys
// "<owner>|ext-raw:<id>:..."), the latter also when no row was deleted, in one transaction. Fails with
// "Speicher" when the deletions could not be made; then both stay.
[[nodiscard]] Status delete_ext_account(OfflineStore& store, std::string_view id);

// The number of the next private account from the setting "next_account" (1 when it is missing or not a
// signed 64-bit decimal number), with the setting raised by one in the same transaction under the
// store's lock, so that two callers never get the same number. Fails with "Speicher" when the raised
// counter could not be written.
[[nodiscard]] Result<std::int64_t> take_next_account_number(OfflineStore& store);

}  // namespace vn::store
