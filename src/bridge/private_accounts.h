// The private IMAP/SMTP accounts of the active owner as the local API sees them, and the pruning of
// cached sessions of accounts that are gone.
#pragma once
#include <memory>
#include <set>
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

// What State keeps per private account between requests (an IMAP connection and what it learnt). The
// session cache derives its sessions from this and keeps them in State::private_sessions.
class PrivateSession {
public:
    virtual ~PrivateSession() = default;
};

// The active owner's private accounts in id order.
std::vector<Account> load_ext_accounts(store::OfflineStore& store);

// Drops the cached sessions whose account is not among `live` ids; the dropped sessions end after the
// lock is released.
void drop_sessions_except(State& state, const std::set<std::string>& live);

// Drops the cached sessions of accounts that no longer exist for the active owner (the accounts are
// read on the blocking pool). A store that cannot be read keeps nothing, as no account is found.
asio::awaitable<void> prune_private_sessions(std::shared_ptr<State> state);

}  // namespace vn::bridge
