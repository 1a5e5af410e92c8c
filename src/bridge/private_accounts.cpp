#include "bridge/private_accounts.h"

namespace vn::bridge {

// Private accounts cannot be added yet (no command takes them and no rows are read), so the owner has
// none, and no session is cached that could be pruned.
std::vector<Account> load_ext_accounts(store::OfflineStore&) { return {}; }

asio::awaitable<void> prune_private_sessions(std::shared_ptr<State>) { co_return; }

}  // namespace vn::bridge
