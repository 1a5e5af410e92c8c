// A State over a real offline store in a test folder, with an in-memory vault.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/credentials.h"
#include "state/state.h"
#include "store/offline_store.h"
#include "store/vault.h"

namespace vn::test {

inline std::shared_ptr<State> make_store_state(const std::filesystem::path& dir) {
    store::set_process_vault(std::make_shared<store::Vault>(std::make_shared<platform::MemoryCredentialStore>()));
    auto opened = store::open_offline_store(dir, std::nullopt);
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? std::make_shared<State>(Policies{}, *opened) : nullptr;
}

}  // namespace vn::test
