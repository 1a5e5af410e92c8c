// Shared set-up of the store tests: a vault over an in-memory credential store, a fresh store in a
// temporary folder, and the sqlite3 command line as an independent reader and writer of the file.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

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
