/*
 * Keeps the table of known server accounts and ties the other tables to them through the account
 * key. Server and user are normalized before they are hashed or stored, so different spellings of
 * one login meet in one row. Signing in inserts that row or clears its "out" mark, and removing an
 * account's data sets the mark but leaves the row. The functions here take the connection lock
 * themselves, so none may be called while the caller holds it. Steps that belong together run in
 * one transaction.
 */
#include "store/accounts.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/encoding.h"
#include "common/sha256.h"
#include "common/text_case.h"
#include "platform/clock.h"
#include "store/blobs.h"
#include "store/rows.h"

namespace vn::store {

namespace {

bool white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

Status run_bound(Database& db, const char* sql, std::string_view a) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, a);
    return stmt->execute();
}

}  // namespace

std::string normalize_account_server(std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return std::string(server);
}

std::string normalize_account_user(std::string_view user) {
    // Invalid UTF-8 becomes U+FFFD, the same on every run.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(user.data(), static_cast<int32_t>(user.size())));
    // Both ends move by whole code points, so a surrogate pair is never split. The end is
    // exclusive: for " Bob " start becomes 1 and end 4, which leaves "Bob" and then "bob". A text
    // of white space alone brings start up to end and gives an empty user.
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && white_space(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        int32_t before = text.moveIndex32(end, -1);
        if (!white_space(text.char32At(before))) break;
        end = before;
    }
    icu::UnicodeString trimmed(text, start, end - start);
    std::string out;
    trimmed.toUTF8String(out);
    return lower_case_full(out);
}

std::string account_key(std::string_view server, std::string_view user) {
    // The line feed keeps the two parts apart: without it, server "ab" with user "c" and server
    // "a" with user "bc" would hash the same input. A change to the normalizing or to this layout
    // gives other keys, and rows stored under the old ones would no longer be found.
    std::string input = normalize_account_server(server) + "\n" + normalize_account_user(user);
    auto digest = sha256(input);
    return hex_encode(ByteView(digest.data(), 8));
}

Result<std::string> remember_known_account(OfflineStore& store, std::string_view server, std::string_view user) {
    std::string trimmed_server = normalize_account_server(server);
    std::string normal_user = normalize_account_user(user);
    std::string key = account_key(server, user);
    auto now = platform::unix_now(*store.clock);
    auto db = store.connection.lock();
    // On a conflict only the seen time and the mark change, since server and user in normalized
    // form are what the key was made from.
    auto stmt = db->prepare(
        "insert into known_accounts(account, server, user, seen) values(?1, ?2, ?3, ?4) "
        "on conflict(account) do update set seen=excluded.seen, out=0");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key).bind(2, trimmed_server).bind(3, normal_user).bind(4, now);
    if (auto s = stmt->execute(); !s) return std::unexpected(s.error());
    return key;
}

Status note_signed_in_account(OfflineStore& store, std::string_view server, std::string_view user) {
    std::string key = account_key(server, user);
    auto now = platform::unix_now(*store.clock);
    auto db = store.connection.lock();
    // The seen time is left out of the update, so an account that is merely listed does not move
    // up in known_account_logins, which sorts by it.
    auto stmt = db->prepare(
        "insert into known_accounts(account, server, user, seen) values(?1, ?2, ?3, ?4) "
        "on conflict(account) do update set out=0");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key).bind(2, normalize_account_server(server)).bind(3, normalize_account_user(user)).bind(4, now);
    return stmt->execute();
}

Status activate_store_account(OfflineStore& store, std::string_view account_key) {
    store.active_account.with_write([&](std::string& active) { active = std::string(account_key); });
    auto db = store.connection.lock();
    return in_transaction(*db, [&]() -> Status {
        // With an empty key no account is active, so rows without owner stay as they are until an
        // activation brings a key. The setting below is still written, as the empty text.
        if (!account_key.empty()) {
            if (auto s = run_bound(*db, "update outbox set account=?1 where account=''", account_key); !s) return s;
            if (auto s = run_bound(*db, "update ext_accounts set owner=?1 where owner=''", account_key); !s) return s;
        }
        return run_bound(*db,
                         "insert into settings(key,value) values('active_account',?1) on conflict(key) do update set value=excluded.value",
                         account_key);
    });
}

// A failed read ends in an empty or shorter set, which the caller cannot tell from accounts that
// are not signed out.
std::set<std::string> signed_out_accounts(OfflineStore& store) {
    std::set<std::string> out;
    auto db = store.connection.lock();
    auto stmt = db->prepare("select account from known_accounts where out=1");
    if (!stmt) return out;
    while (stmt->step() == Step::row)
        if (auto a = stmt->text(0)) out.insert(std::move(*a));
    return out;
}

std::vector<std::pair<std::string, std::string>> known_account_logins(OfflineStore& store) {
    std::vector<std::pair<std::string, std::string>> out;
    auto db = store.connection.lock();
    auto stmt = db->prepare("select server, user from known_accounts order by seen desc");
    if (!stmt) return out;
    while (stmt->step() == Step::row) {
        auto server = stmt->text(0);
        auto user = stmt->text(1);
        if (server && user) out.emplace_back(std::move(*server), std::move(*user));
    }
    return out;
}

// An account without queued rows has no entry, so a missing key means zero.
std::map<std::string, std::int64_t> outbox_counts_by_account(OfflineStore& store) {
    std::map<std::string, std::int64_t> out;
    auto db = store.connection.lock();
    auto stmt = db->prepare("select account, count(*) from outbox group by account");
    if (!stmt) return out;
    while (stmt->step() == Step::row) {
        auto account = stmt->text(0);
        auto count = stmt->integer(1);
        if (account && count) out[std::move(*account)] = *count;
    }
    return out;
}

namespace {

Status run_key(Database& db, const char* sql, std::string_view key) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key);
    return stmt->execute();
}

// The deletions of remove_account_data, inside the caller's transaction; stops at the first failure.
Status delete_account_rows(Database& db, const std::string& key) {
    // The blob ids stand only inside the sealed bodies, so these are read before the outbox rows
    // are deleted; afterwards nothing would tell which blobs belonged to them.
    std::vector<Bytes> bodies;
    {
        auto stmt = db.prepare("select body from outbox where account=?1");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, key);
        while (auto body = collect_blob_rows(*stmt)) bodies.push_back(std::move(*body));
        // The loop stops without a body both at the end and on a failure. Only SQLITE_DONE proves
        // that every row was read; going on after a failure would delete the rows and leave their
        // blobs behind.
        if (stmt->result_code() != SQLITE_DONE) return engine_failure(db.error_text());
    }
    for (const auto& id : outbox_body_blob_ids(bodies)) {
        // An id whose number does not fit 64 bits names no row and is passed over, so it does not
        // stop the removal.
        auto row = offline_blob_row(id);
        if (!row) continue;
        auto stmt = db.prepare("delete from blobs where id=?1");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, *row);
        if (auto s = stmt->execute(); !s) return s;
    }
    if (auto s = run_key(db, "delete from outbox where account=?1", key); !s) return s;
    // Cache keys are "<account>|...": the range of keys that begin with exactly that, in byte order
    // ("}" follows "|"), so no pattern character of the key can widen it.
    {
        auto stmt = db.prepare("delete from cache where key >= ?1 and key < ?2");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, key + "|").bind(2, key + "}");
        if (auto s = stmt->execute(); !s) return s;
    }
    // The known_accounts row is updated, not deleted: signed_out_accounts reports it from now on,
    // and known_account_logins still lists it.
    for (const char* sql : {"delete from peer_certs where account=?1", "delete from peer_pgp where account=?1",
                            "delete from ext_accounts where owner=?1", "update known_accounts set out=1 where account=?1"})
        if (auto s = run_key(db, sql, key); !s) return s;
    // The id map is still needed while any queued row might name an offline id: clear it only when the
    // outbox is known to be empty.
    auto count = db.prepare("select count(*) from outbox");
    // Counted after this account's rows are gone, in the same transaction, so what is left belongs
    // to others. With two rows of this account and one of another, the count is 1 and the id map
    // stays.
    if (!count) return std::unexpected(count.error());
    if (count->step() != Step::row) return engine_failure(db.error_text());
    if (count->integer(0) == 0) return db.exec("delete from idmap");
    return ok();
}

}  // namespace

Status remove_account_data(OfflineStore& store, std::string_view account_key) {
    // Rows without owner carry the empty account, so an empty key would delete queued mail that
    // still waits for an activation.
    if (account_key.empty()) return ok();
    std::string key(account_key);
    // Done before the lock is taken and the range deleted, so that a pending cache write does not
    // bring back a row of this account afterwards.
    drain_cache_writes(store);
    auto db = store.connection.lock();
    // One transaction: a removal cut short must not leave queued mail whose attachments are gone.
    return in_transaction(*db, [&] { return delete_account_rows(*db, key); });
}

Status forget_server_data(OfflineStore& store, std::string_view server) {
    std::string trimmed = normalize_account_server(server);
    Status outcome = ok();
    // The list is a copy and its lock is released before the loop starts, which
    // remove_account_data needs because it locks the connection itself for each account.
    for (const auto& [known_server, user] : known_account_logins(store)) {
        if (known_server != trimmed) continue;
        // Every account is tried; the first failure is the answer.
        if (auto s = remove_account_data(store, account_key(trimmed, user)); !s && outcome) outcome = s;
    }
    return outcome;
}

// Deletes the account's row alone; its outbox, cache and certificates stay. Call
// remove_account_data or forget_server_data first where those should go too, since
// forget_server_data finds accounts only through these rows. An account that is not known counts
// as success.
Status delete_known_account(OfflineStore& store, std::string_view server, std::string_view user) {
    std::string key = account_key(server, user);
    auto db = store.connection.lock();
    return run_bound(*db, "delete from known_accounts where account=?1", key);
}

}  // namespace vn::store
