// Shared set-up of the store tests: a vault over an in-memory credential store, a fresh store in a
// temporary folder, and the sqlite3 command line as an independent reader and writer of the file.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/encoding.h"
#include "platform/credentials.h"
#include "store/offline_store.h"
#include "store/vault.h"
#include "testkit.h"

namespace vn::test {

// Installs a new process vault over its own in-memory credential store and gives that store.
inline std::shared_ptr<platform::MemoryCredentialStore> use_memory_vault() {
    auto creds = std::make_shared<platform::MemoryCredentialStore>();
    store::set_process_vault(std::make_shared<store::Vault>(creds));
    return creds;
}

// Runs SQL through the sqlite3 command line on the file; the output with the trailing newline cut.
inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
    auto r = run_process({"sqlite3", "-batch", db.string()}, sql);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

// The tables of a file written by an older version: no peer tables or totals, columns missing.
inline constexpr const char* kOlderTables =
    "create table cache(key text primary key, value blob not null, size integer not null, at integer not null);"
    "create table outbox(id integer primary key autoincrement, path text not null, body blob not null, summary blob not null, created integer not null, error text);"
    "create table blobs(id integer primary key autoincrement, kind text not null, data blob not null);"
    "create table settings(key text primary key, value text not null);"
    "create table idmap(queued text primary key, real text not null);"
    "create table ext_accounts(id text primary key, sealed blob not null);"
    "create table certs(fingerprint text primary key, email text, own integer not null, sealed blob not null);"
    "create table pgp_keys(fingerprint text primary key, email text, secret integer not null, sealed blob not null);"
    "create table known_accounts(account text primary key, server text not null, user text not null, seen integer not null);";

// The independent AES-GCM check: Python's cryptography package.
inline const char* kPython = "/usr/bin/python3";

// Opens or seals with AES-256-GCM in Python: "open KEY" prints the plain hex of the hex on stdin,
// "seal KEY" the sealed hex (nonce, ciphertext, tag).
inline const char* kPyAesGcm = R"(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, key, data = sys.argv[1], base64.b64decode(sys.argv[2]), bytes.fromhex(sys.stdin.read())
g = AESGCM(key)
if mode == "open":
    print(g.decrypt(data[:12], data[12:], None).hex())
else:
    n = os.urandom(12)
    print((n + g.encrypt(n, data, None)).hex())
)";

inline std::string python_aes(const std::string& mode, const std::string& key_text, const Bytes& data) {
    auto r = run_process({kPython, "-c", kPyAesGcm, mode, key_text}, hex_encode(data));
    EXPECT_EQ(r.exit_code, 0) << r.out.substr(0, 2000);
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        creds_ = use_memory_vault();
        auto opened = store::open_offline_store(dir_.path(), std::nullopt);
        ASSERT_TRUE(opened) << opened.error().text();
        store_ = *opened;
    }
    std::filesystem::path db_path() const { return dir_ / "offline.db"; }
    std::string cli(const std::string& sql) const { return sqlite_cli(db_path(), sql); }

    TempDir dir_;
    std::shared_ptr<platform::MemoryCredentialStore> creds_;
    std::shared_ptr<store::OfflineStore> store_;
};

}  // namespace vn::test
