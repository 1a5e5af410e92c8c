#include "bridge/private_accounts.h"

#include "api/state.h"
#include "common/runtime.h"
#include "store/ext_accounts.h"

namespace vn::bridge {

std::vector<Account> load_ext_accounts(store::OfflineStore& store) { return store::load_ext_accounts(store); }

void drop_sessions_except(State& state, const std::set<std::string>& live) {
    std::vector<std::shared_ptr<PrivateSession>> dropped;
    {
        auto sessions = state.private_sessions.lock();
        for (auto it = sessions->begin(); it != sessions->end();) {
            if (live.contains(it->first)) {
                ++it;
            } else {
                dropped.push_back(std::move(it->second));
                it = sessions->erase(it);
            }
        }
    }
}

asio::awaitable<void> prune_private_sessions(std::shared_ptr<State> state) {
    auto accounts = co_await run_blocking_here([&state] { return store::load_ext_accounts(*state->store); });
    std::set<std::string> live;
    for (const auto& account : accounts) live.insert(account.id);
    drop_sessions_except(*state, live);
}

}  // namespace vn::bridge
