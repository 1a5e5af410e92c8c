// The tables of "offline.db" and the migrations that bring an older file up to date.
#pragma once
#include "common/result.h"
#include "store/database.h"

namespace vn::store {

// True when the file already has the table peer_certs (files older than it kept foreign keys in certs
// and pgp_keys, which the first open after the upgrade drops).
bool has_peer_certs_table(Database& db);

// Creates every missing table and index, journal in WAL mode; stops at the first failing statement. The
// cache's totals are counted only when their row is missing, so that an open does not grow with the cache.
[[nodiscard]] Status create_schema(Database& db);
// The tables, indexes and triggers alone.
[[nodiscard]] Status create_tables(Database& db);

// Drops the rows older versions kept of other people's certificates and keys.
void drop_foreign_key_rows(Database& db);

// Adds the columns older files lack; a column that exists already makes its statement fail, which is
// the normal case and ignored.
void run_migrations(Database& db);

}  // namespace vn::store
