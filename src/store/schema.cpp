#include "store/schema.h"

namespace vn::store {

bool has_peer_certs_table(Database& db) {
    auto stmt = db.prepare("select count(*) from sqlite_master where type='table' and name='peer_certs'");
    if (!stmt || stmt->step() != Step::row) return false;
    return stmt->integer(0).value_or(0) != 0;
}

namespace {

// The totals are counted from the table only when their row is missing (a new file, or one older than
// the totals): an open must not read the whole cache. The triggers keep them from then on.
Status count_cache_totals_once(Database& db) {
    auto stmt = db.prepare("select 1 from cache_stats where id=1");
    if (!stmt) return fail("sqlite", stmt.error().message);
    switch (stmt->step()) {
        case Step::row: return ok();
        case Step::done: break;
        case Step::error: return fail("sqlite", db.error_text());
    }
    return db.exec("insert or ignore into cache_stats(id, rows, bytes) select 1, count(*), coalesce(sum(size), 0) from cache;");
}

}  // namespace

Status create_schema(Database& db) {
    if (auto s = create_tables(db); !s) return s;
    return count_cache_totals_once(db);
}

Status create_tables(Database& db) {
    return db.exec(
        "pragma journal_mode=wal;"
        "create table if not exists cache(key text primary key, value blob not null, size integer not null, at integer not null);"
        "create index if not exists cache_at on cache(at);"
        "create table if not exists outbox(id integer primary key autoincrement, path text not null, body blob not null, summary blob not null, created integer not null, error text);"
        "create table if not exists blobs(id integer primary key autoincrement, kind text not null, data blob not null);"
        "create table if not exists settings(key text primary key, value text not null);"
        "create table if not exists idmap(queued text primary key, real text not null);"
        "create table if not exists ext_accounts(id text primary key, sealed blob not null);"
        "create table if not exists certs(fingerprint text primary key, email text, own integer not null, sealed blob not null);"
        "create table if not exists pgp_keys(fingerprint text primary key, email text, secret integer not null, sealed blob not null);"
        "create table if not exists known_accounts(account text primary key, server text not null, user text not null, seen integer not null, out integer not null default 0);"
        "create table if not exists peer_certs(account text not null, fingerprint text not null, email text, confirmed integer not null default 0, sealed blob not null, primary key(account, fingerprint));"
        "create table if not exists peer_pgp(account text not null, fingerprint text not null, email text, sealed blob not null, primary key(account, fingerprint));"
        // The cache's row count and total size, kept by triggers, so that the size policy after every
        // write reads one row instead of the whole table.
        "create table if not exists cache_stats(id integer primary key check(id = 1), rows integer not null, bytes integer not null);"
        "create trigger if not exists cache_stats_insert after insert on cache begin "
        "update cache_stats set rows = rows + 1, bytes = bytes + new.size where id = 1; end;"
        "create trigger if not exists cache_stats_delete after delete on cache begin "
        "update cache_stats set rows = rows - 1, bytes = bytes - old.size where id = 1; end;"
        "create trigger if not exists cache_stats_update after update of size on cache begin "
        "update cache_stats set bytes = bytes - old.size + new.size where id = 1; end;"
        // An account's rows by time: the offline search reads the newest straight from it instead of
        // sorting the sealed values of all of them. Its expression is the account part of the key
        // ("<account>|"), written the same way in the query.
        "create index if not exists cache_account_at on cache(substr(key, 1, instr(key, '|')), at);");
}

void drop_foreign_key_rows(Database& db) {
    (void)db.exec("delete from certs where own=0; delete from pgp_keys where secret=0;");
}

void run_migrations(Database& db) {
    (void)db.run("alter table certs add column confirmed integer not null default 0");
    (void)db.run("alter table ext_accounts add column owner text not null default ''");
    (void)db.run("alter table known_accounts add column out integer not null default 0");
    // Cache keys gained the account in front ("<account>|..."); keys of the older form belong to nobody.
    if (db.run("alter table outbox add column account text not null default ''"))
        (void)db.run("delete from cache where key not like '%|%'");
    // What a replay already did to a queued row (sealed; null while nothing was stored or sent).
    (void)db.run("alter table outbox add column progress blob");
}

}  // namespace vn::store
