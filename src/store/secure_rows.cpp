/*
 * Keeps sealed blobs in two pairs of tables, own rows in one and other people's rows per account
 * in the other, with fingerprint and address in clear columns so that SQL can filter on them.
 * Writes that carry a value pass it through seal_lasting, which refuses while the vault's key is
 * good for this run only. Reads unseal what the query finds and give an empty list when it cannot
 * be prepared. A fingerprint held as own blocks saving a peer row, while a deletion clears it from
 * both tables.
 */
#include "store/secure_rows.h"

#include "store/rows.h"
#include "store/vault.h"

namespace vn::store {

namespace {

// A missing address is stored as SQL null, which the comparison on lower(email) in
// certs_for_address does not match. The statement comes back so that the blob can be bound in the
// same chain.
Statement& bind_address(Statement& stmt, int index, std::optional<std::string_view> address) {
    return address ? stmt.bind(index, *address) : stmt.bind_null(index);
}

Status run_fingerprint(Database& db, const char* sql, std::string_view fingerprint) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, fingerprint);
    return stmt->execute();
}

// Whether the query finds a row; a query that fails gives its failure.
Result<bool> exists(Database& db, const char* sql, std::string_view fingerprint) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, fingerprint);
    switch (stmt->step()) {
        case Step::row: return true;
        case Step::done: return false;
        case Step::error: break;
    }
    // A failed step must not pass for "no row": save_peer_cert and save_pgp_key would take the
    // fingerprint for a foreign one and store a peer row beside an own one.
    return std::unexpected(stmt->failure());
}

// Both deletions of a fingerprint, or neither.
Status delete_both(OfflineStore& store, const char* own_sql, const char* peer_sql, std::string_view fingerprint) {
    auto db = store.connection.lock();
    return in_transaction(*db, [&]() -> Status {
        // The first failure ends the lambda, and its status tells in_transaction that the deletion
        // did not succeed.
        if (auto s = run_fingerprint(*db, own_sql, fingerprint); !s) return s;
        return run_fingerprint(*db, peer_sql, fingerprint);
    });
}

// Keeps the order of the query. The caller must still hold the connection, because the statement
// is stepped here.
std::vector<Bytes> unsealed_rows(Statement& stmt) {
    std::vector<Bytes> out;
    while (auto plain = next_unsealed_row(stmt)) out.push_back(std::move(*plain));
    return out;
}

}  // namespace

std::vector<Bytes> own_certs(OfflineStore& store) {
    std::vector<Bytes> sealed;
    {
        // The inner scope copies the sealed blobs and then releases the connection, so that
        // decrypting, and a possible first load of the key, does not keep other users of the store
        // waiting.
        auto db = store.connection.lock();
        auto stmt = db->prepare("select sealed from certs where own=1 order by fingerprint");
        if (!stmt) return {};
        while (auto bytes = collect_blob_rows(*stmt)) sealed.push_back(std::move(*bytes));
    }
    std::vector<Bytes> out;
    // A blob that does not open is skipped: three rows with one sealed under another key give two
    // results.
    for (const auto& s : sealed)
        if (auto plain = unseal(s)) out.push_back(std::move(*plain));
    return out;
}

std::vector<Bytes> certs_for_address(OfflineStore& store, std::string_view address) {
    auto db = store.connection.lock();
    auto stmt = db->prepare(
        "select sealed from certs where own=1 and lower(email)=lower(?1) "
        "union all select sealed from peer_certs where account=?2 and lower(email)=lower(?1)");
    if (!stmt) return {};
    // ?1 is bound once and serves both halves of the union. With an empty account key the second
    // half finds nothing that save_peer_cert stored, since that refuses an empty account.
    stmt->bind(1, address).bind(2, active_account_key(store));
    return unsealed_rows(*stmt);
}

std::vector<Bytes> confirmed_peer_certs(OfflineStore& store, std::string_view account_key) {
    auto db = store.connection.lock();
    // A peer row starts with confirmed at 0, the column's default, so it shows up here only after
    // confirm_peer_cert.
    auto stmt = db->prepare("select sealed from peer_certs where account=?1 and confirmed=1 order by fingerprint");
    if (!stmt) return {};
    stmt->bind(1, account_key);
    return unsealed_rows(*stmt);
}

Status save_own_cert(OfflineStore& store, std::string_view fingerprint, std::optional<std::string_view> address,
                     ByteView own_cert_json) {
    // Sealing comes before the lock: the key may have to be loaded first, and a refusal returns
    // without touching the database.
    auto sealed = seal_lasting(own_cert_json);
    if (!sealed) return std::unexpected(sealed.error());
    auto db = store.connection.lock();
    // Setting own=1 on conflict as well turns a row once kept with own=0 into an own one;
    // otherwise own_certs would not see it.
    auto stmt = db->prepare(
        "insert into certs(fingerprint,email,own,sealed) values(?1,?2,1,?3) "
        "on conflict(fingerprint) do update set email=excluded.email, own=1, sealed=excluded.sealed");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, fingerprint);
    bind_address(*stmt, 2, address).bind_blob(3, *sealed);
    return stmt->execute();
}

Status save_peer_cert(OfflineStore& store, std::string_view account_key, std::string_view fingerprint,
                      std::optional<std::string_view> address, ByteView der) {
    if (account_key.empty()) return ok();
    auto db = store.connection.lock();
    // The check and the insert share one hold of the connection, so that save_own_cert on another
    // thread cannot store the same fingerprint between them.
    auto own = exists(*db, "select 1 from certs where fingerprint=?1 and own=1", fingerprint);
    if (!own) return std::unexpected(own.error());
    if (*own) return ok();
    auto sealed = seal_lasting(der);
    if (!sealed) return std::unexpected(sealed.error());
    // Neither list names confirmed: a new row gets the default 0, and a conflict leaves a 1 at 1.
    // An "insert or replace" would reset it to 0.
    auto stmt = db->prepare(
        "insert into peer_certs(account,fingerprint,email,sealed) values(?1,?2,?3,?4) "
        "on conflict(account,fingerprint) do update set email=excluded.email, sealed=excluded.sealed");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, account_key).bind(2, fingerprint);
    bind_address(*stmt, 3, address).bind_blob(4, *sealed);
    return stmt->execute();
}

Status confirm_peer_cert(OfflineStore& store, std::string_view account_key, std::string_view fingerprint) {
    auto db = store.connection.lock();
    // A pair that is not in the table matches no row, which is no SQL error: nothing changes and
    // no row is created.
    auto stmt = db->prepare("update peer_certs set confirmed=1 where account=?1 and fingerprint=?2");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, account_key).bind(2, fingerprint);
    return stmt->execute();
}

Status delete_cert(OfflineStore& store, std::string_view fingerprint) {
    return delete_both(store, "delete from certs where fingerprint=?1", "delete from peer_certs where fingerprint=?1",
                       fingerprint);
}

std::vector<Bytes> pgp_keys_for_account(OfflineStore& store) {
    auto db = store.connection.lock();
    // The first half needs no filter on secret, because save_pgp_key puts only secret keys into
    // pgp_keys.
    auto stmt = db->prepare("select sealed from pgp_keys union all select sealed from peer_pgp where account=?1");
    if (!stmt) return {};
    stmt->bind(1, active_account_key(store));
    return unsealed_rows(*stmt);
}

Status save_pgp_key(OfflineStore& store, std::string_view fingerprint, std::optional<std::string_view> address, bool secret,
                    ByteView stored_key_json, bool* stored) {
    bool ignored = false;
    // The reference has a target even when the caller passes no pointer, so the paths below assign
    // without a null check.
    bool& wrote = stored ? *stored : ignored;
    // Cleared before the first return, so that a refused seal, a failed statement and a skipped
    // key all leave false.
    wrote = false;
    std::string account = active_account_key(store);
    auto db = store.connection.lock();
    if (secret) {
        auto sealed = seal_lasting(stored_key_json);
        if (!sealed) return std::unexpected(sealed.error());
        auto stmt = db->prepare("insert or replace into pgp_keys(fingerprint,email,secret,sealed) values(?1,?2,1,?3)");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, fingerprint);
        bind_address(*stmt, 2, address).bind_blob(3, *sealed);
        auto written = stmt->execute();
        wrote = written.has_value();
        return written;
    }
    // A skipped key returns ok like a stored one; only the flag tells the two apart.
    if (account.empty()) return ok();
    // An OpenPGP fingerprint is computed from the public key, so the public half of an own secret
    // key carries the same one and is caught here.
    auto own = exists(*db, "select 1 from pgp_keys where fingerprint=?1", fingerprint);
    if (!own) return std::unexpected(own.error());
    if (*own) return ok();
    auto sealed = seal_lasting(stored_key_json);
    if (!sealed) return std::unexpected(sealed.error());
    // Replacing the whole row loses nothing here, since the statement fills every column of
    // peer_pgp; peer_certs has the confirmed flag to preserve.
    auto stmt = db->prepare("insert or replace into peer_pgp(account,fingerprint,email,sealed) values(?1,?2,?3,?4)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, account).bind(2, fingerprint);
    bind_address(*stmt, 3, address).bind_blob(4, *sealed);
    auto written = stmt->execute();
    wrote = written.has_value();
    return written;
}

Status delete_pgp_key(OfflineStore& store, std::string_view fingerprint) {
    return delete_both(store, "delete from pgp_keys where fingerprint=?1", "delete from peer_pgp where fingerprint=?1",
                       fingerprint);
}

}  // namespace vn::store
