/*
 * Keeps private accounts as sealed rows tied to the active server account: load, save, update and
 * delete name the owner in their SQL, so one owner's call leaves another's rows alone. Save and
 * update seal the content before they take the connection lock, and the change count tells them
 * whether the owner's condition matched. Account numbers come from a counter in the settings
 * table, read and raised in one transaction.
 */
#include "store/ext_accounts.h"

#include <charconv>
#include <limits>

#include "store/rows.h"
#include "store/vault.h"

namespace vn::store {

std::vector<Account> load_ext_accounts(OfflineStore& store) {
    std::vector<Bytes> plain;
    {
        // The lock covers only fetching the rows; parsing waits until this block has ended the
        // statement and released the connection.
        auto db = store.connection.lock();
        auto stmt = db->prepare("select sealed from ext_accounts where owner=?1 order by id");
        if (!stmt) return {};
        stmt->bind(1, active_account_key(store));
        while (auto value = next_unsealed_row(*stmt)) plain.push_back(std::move(*value));
    }
    std::vector<Account> out;
    for (const auto& value : plain)
        if (auto account = parse_account(ByteView(value))) out.push_back(std::move(*account));
    return out;
}

Status save_ext_account(OfflineStore& store, const Account& account) {
    std::string stored = account_json(account);
    std::string owner = active_account_key(store);
    if (owner.empty()) return fail_coded(ErrorKind::not_found, "no_active_account");
    auto sealed = seal_lasting(as_bytes(stored));
    if (!sealed) return std::unexpected(sealed.error());
    auto db = store.connection.lock();
    // A row of another owner is not touched: the conflict clause updates only the owner's own row, and
    // then no row changes.
    auto stmt = db->prepare(
        "insert into ext_accounts(id,sealed,owner) values(?1,?2,?3) "
        "on conflict(id) do update set sealed=excluded.sealed where ext_accounts.owner=excluded.owner");
    if (!stmt) return store_failure(db->error_text());
    stmt->bind(1, account.id).bind_blob(2, *sealed).bind(3, owner);
    if (!stmt->run()) return store_failure(db->error_text());
    // A new row or the owner's own row counts 1 change; a conflict with another owner's row runs
    // without error and counts 0.
    if (db->changes() == 0) return fail_coded(ErrorKind::refused, "owned_elsewhere");
    return ok();
}

Status update_ext_account(OfflineStore& store, const Account& account) {
    std::string stored = account_json(account);
    std::string owner = active_account_key(store);
    if (owner.empty()) return fail_coded(ErrorKind::not_found, "no_active_account");
    auto sealed = seal_lasting(as_bytes(stored));
    if (!sealed) return std::unexpected(sealed.error());
    auto db = store.connection.lock();
    auto stmt = db->prepare("update ext_accounts set sealed=?2 where id=?1 and owner=?3");
    if (!stmt) return store_failure(db->error_text());
    stmt->bind(1, account.id).bind_blob(2, *sealed).bind(3, owner);
    if (!stmt->run()) return store_failure(db->error_text());
    // Zero means no row matched id and owner; SQLite counts a matched row even when the content
    // written equals the old.
    if (db->changes() == 0) return fail(ErrorKind::not_found);
    return ok();
}

Status delete_ext_account(OfflineStore& store, std::string_view id) {
    std::string owner = active_account_key(store);
    // A raw message still queued for the cache could otherwise be written after the delete and
    // outlive its account.
    drain_cache_writes(store);
    auto db = store.connection.lock();
    auto deleted = in_transaction(*db, [&]() -> Status {
        auto account = db->prepare("delete from ext_accounts where id=?1 and owner=?2");
        if (!account) return std::unexpected(account.error());
        account->bind(1, id).bind(2, owner);
        if (auto s = account->execute(); !s) return s;
        // The keys that begin with exactly the prefix, as a byte range: ";" follows ":", so nothing in the
        // owner or the id can widen the match.
        std::string prefix = owner + "|ext-raw:" + std::string(id);
        // For owner "a" and id "7" the range runs from "a|ext-raw:7:" up to but not including
        // "a|ext-raw:7;". Keys of id "70" sort before it, since "0" is below ":".
        auto cached = db->prepare("delete from cache where key >= ?1 and key < ?2");
        if (!cached) return std::unexpected(cached.error());
        cached->bind(1, prefix + ":").bind(2, prefix + ";");
        return cached->execute();
    });
    if (!deleted) return store_failure(deleted.error().message);
    return ok();
}

Result<std::int64_t> take_next_account_number(OfflineStore& store) {
    auto db = store.connection.lock();
    // Immediate takes the write lock before the read, so another connection cannot take the same
    // number in between.
    if (!db->run("begin immediate")) return store_failure(db->error_text());
    std::int64_t number = 1;
    if (auto stmt = db->prepare("select value from settings where key='next_account'"); stmt && stmt->step() == Step::row) {
        std::string text = stmt->text(0).value_or("");
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be a number: "12" gives 12, while "12x" stops from_chars before the
        // end and leaves number at 1.
        if (ec == std::errc{} && end == text.data() + text.size() && !text.empty()) number = value;
    }
    // The last number cannot be raised: handing it out again would repeat an id.
    if (number == std::numeric_limits<std::int64_t>::max()) {
        (void)db->run("rollback");
        return store_failure("next_account");
    }
    auto stmt = db->prepare(
        "insert into settings(key,value) values('next_account',?1) on conflict(key) do update set value=excluded.value");
    // With "7" stored, "8" is written, and 7 is returned only once the commit succeeded. The limit
    // check above keeps number + 1 from overflowing.
    if (!stmt || !stmt->bind(1, std::to_string(number + 1)).run() || !db->run("commit")) {
        // Taken before the rollback, which would replace the connection's message.
        std::string text = db->error_text();
        (void)db->run("rollback");
        return store_failure(text);
    }
    return number;
}

}  // namespace vn::store
