#include "store/schema.h"

#include <initializer_list>
#include <string_view>

#include "common/log.h"

namespace vn::store {

namespace {

// One statement of the schema; without a `needed` one the store would misread or lose rows, the others
// (indexes) only speed reads up.
struct SchemaStatement {
    const char* sql;
    bool needed = true;
};

// In this order, which is the order of the file's schema.
constexpr SchemaStatement kSchema[] = {
    {"create table if not exists cache(key text primary key, value blob not null, size integer not null, at integer not null)"},
    {"create index if not exists cache_at on cache(at)", false},
    {"create table if not exists outbox(id integer primary key autoincrement, path text not null, body blob not null, summary blob not null, created integer not null, error text)"},
    {"create table if not exists blobs(id integer primary key autoincrement, kind text not null, data blob not null)"},
    {"create table if not exists settings(key text primary key, value text not null)"},
    {"create table if not exists idmap(queued text primary key, real text not null)"},
    {"create table if not exists ext_accounts(id text primary key, sealed blob not null)"},
    {"create table if not exists certs(fingerprint text primary key, email text, own integer not null, sealed blob not null)"},
    {"create table if not exists pgp_keys(fingerprint text primary key, email text, secret integer not null, sealed blob not null)"},
    {"create table if not exists known_accounts(account text primary key, server text not null, user text not null, seen integer not null, out integer not null default 0)"},
    {"create table if not exists peer_certs(account text not null, fingerprint text not null, email text, confirmed integer not null default 0, sealed blob not null, primary key(account, fingerprint))"},
    {"create table if not exists peer_pgp(account text not null, fingerprint text not null, email text, sealed blob not null, primary key(account, fingerprint))"},
    // The cache's row count and total size, kept by triggers, so that the size policy after every write
    // reads one row instead of the whole table.
    {"create table if not exists cache_stats(id integer primary key check(id = 1), rows integer not null, bytes integer not null)"},
    {"create trigger if not exists cache_stats_insert after insert on cache begin "
     "update cache_stats set rows = rows + 1, bytes = bytes + new.size where id = 1; end"},
    {"create trigger if not exists cache_stats_delete after delete on cache begin "
     "update cache_stats set rows = rows - 1, bytes = bytes - old.size where id = 1; end"},
    {"create trigger if not exists cache_stats_update after update of size on cache begin "
     "update cache_stats set bytes = bytes - old.size + new.size where id = 1; end"},
    // An account's rows by time: the offline search reads the newest straight from it instead of sorting
    // the sealed values of all of them. Its expression is the account part of the key ("<account>|"),
    // written the same way in the query.
    {"create index if not exists cache_account_at on cache(substr(key, 1, instr(key, '|')), at)", false},
};

// A column older files lack, and what its arrival changes in the rows already there.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
    const char* then = nullptr;
};

constexpr AddedColumn kAddedColumns[] = {
    {"certs", "confirmed", "integer not null default 0"},
    {"ext_accounts", "owner", "text not null default ''"},
    {"known_accounts", "out", "integer not null default 0"},
    // Cache keys gained the account in front ("<account>|...") with it; keys of the older form belong to
    // nobody.
    {"outbox", "account", "text not null default ''", "delete from cache where key not like '%|%'"},
    // What a replay already did to a queued row (sealed; null while nothing was stored or sent).
    {"outbox", "progress", "blob"},
};

// A failed fix-up, with what it was for.
std::unexpected<Error> fixup_failed(std::string_view what, const Error& cause) {
    return engine_failure(std::string(what) + ": " + cause.message);
}

// Whether the query, its parameters bound in order, finds a row.
Result<bool> finds_row(Database& db, std::string_view sql, std::initializer_list<std::string_view> values) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    int index = 0;
    for (std::string_view value : values) stmt->bind(++index, value);
    switch (stmt->step()) {
        case Step::row: return true;
        case Step::done: return false;
        case Step::error: break;
    }
    return std::unexpected(stmt->failure());
}

Status make_tables(Database& db) {
    for (const SchemaStatement& statement : kSchema) {
        auto made = db.exec(statement.sql);
        if (made) continue;
        // A failure the engine ended the transaction for leaves nothing to go on in.
        if (statement.needed || !db.in_transaction()) return fixup_failed(statement.sql, made.error());
        log_line("store: left for the next open (" + std::string(statement.sql) + "): " + made.error().text());
    }
    return ok();
}

// Files older than the table peer_certs kept other people's certificates and keys in certs and pgp_keys;
// the first open after the upgrade drops them.
Status drop_foreign_key_rows(Database& db) {
    if (auto s = db.exec("delete from certs where own=0; delete from pgp_keys where secret=0;"); !s)
        return fixup_failed("the certificates of others kept by an older version", s.error());
    return ok();
}

Status add_missing_columns(Database& db) {
    for (const AddedColumn& c : kAddedColumns) {
        const std::string name = std::string(c.table) + "." + c.column;
        auto there = finds_row(db, "select 1 from pragma_table_info(?1) where name=?2", {c.table, c.column});
        if (!there) return fixup_failed("the columns of " + std::string(c.table), there.error());
        if (*there) continue;
        if (auto s = db.exec("alter table " + std::string(c.table) + " add column " + c.column + " " + c.definition); !s)
            return fixup_failed("the column " + name, s.error());
        if (c.then)
            if (auto s = db.exec(c.then); !s) return fixup_failed("the rows older than the column " + name, s.error());
    }
    return ok();
}

// The totals are counted from the table only when their row is missing (a new file, or one older than
// the totals): an open must not read the whole cache. The triggers keep them from then on.
Status count_cache_totals_once(Database& db) {
    auto there = finds_row(db, "select 1 from cache_stats where id=1", {});
    if (!there) return fixup_failed("the cache's totals", there.error());
    if (*there) return ok();
    if (auto s = db.exec("insert or ignore into cache_stats(id, rows, bytes) select 1, count(*), coalesce(sum(size), 0) from cache;"); !s)
        return fixup_failed("the cache's totals", s.error());
    return ok();
}

// The active account, read with the rest so that a store never opens as if none were active.
Result<std::string> read_active_account(Database& db) {
    auto stmt = db.prepare("select value from settings where key='active_account'");
    if (!stmt) return fixup_failed("the active account", stmt.error());
    switch (stmt->step()) {
        case Step::row: return stmt->text(0).value_or("");
        case Step::done: return std::string();
        case Step::error: break;
    }
    return fixup_failed("the active account", stmt->failure());
}

}  // namespace

Result<std::string> update_schema(Database& db) {
    // WAL lets the cache reader read while a large answer is written; without it the store is the same,
    // its reads only wait for writes.
    if (auto wal = db.exec("pragma journal_mode=wal"); !wal) log_line("store: the journal mode stays as it was: " + wal.error().text());
    std::string active;
    enum class Reached { nothing, begun, all_made } reached = Reached::nothing;
    auto updated = in_transaction(db, [&]() -> Status {
        reached = Reached::begun;
        auto had_peer_certs = finds_row(db, "select 1 from sqlite_master where type='table' and name='peer_certs'", {});
        if (!had_peer_certs) return fixup_failed("the file's tables", had_peer_certs.error());
        if (auto s = make_tables(db); !s) return s;
        if (!*had_peer_certs)
            if (auto s = drop_foreign_key_rows(db); !s) return s;
        if (auto s = add_missing_columns(db); !s) return s;
        if (auto s = count_cache_totals_once(db); !s) return s;
        auto read = read_active_account(db);
        if (!read) return std::unexpected(read.error());
        active = std::move(*read);
        reached = Reached::all_made;
        return ok();
    });
    if (updated) return active;
    switch (reached) {
        case Reached::nothing: return fixup_failed("no transaction for the fix-ups", updated.error());
        case Reached::begun: break;
        case Reached::all_made: return fixup_failed("the fix-ups were not committed", updated.error());
    }
    return std::unexpected(updated.error());
}

}  // namespace vn::store
