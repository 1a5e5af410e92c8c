// The private IMAP/SMTP accounts of the active owner as the local API sees them, and the pruning of
// cached sessions of accounts that are gone.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/account.h"

namespace vn {
struct State;
namespace store {
class OfflineStore;
}
}  // namespace vn

namespace vn::bridge {

// The active owner's private accounts in id order.
std::vector<Account> load_ext_accounts(store::OfflineStore& store);

// Drops the cached sessions of accounts that no longer exist for the active owner.
asio::awaitable<void> prune_private_sessions(std::shared_ptr<State> state);

}  // namespace vn::bridge
