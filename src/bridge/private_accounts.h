// The private IMAP/SMTP accounts of the active owner: the provider presets, building a record from the
// interface's form, testing it against the provider, the lookups the bridge uses, and the pruning of
// cached sessions of accounts that are gone.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/connector.h"
#include "common/account.h"
#include "common/json.h"

namespace vn {
struct State;
namespace store {
class OfflineStore;
}
}  // namespace vn

namespace vn::bridge {

// What State keeps per private account between requests; the bridge's session slot derives from it
// (bridge/private_sessions.h) and State::private_sessions holds them by account id.
class PrivateSession {
public:
    virtual ~PrivateSession() = default;
};

// A built-in provider: its IMAP host (port 993), its SMTP submission host and port.
struct ProviderPreset {
    std::string_view kind, imap_host, smtp_host;
    std::uint16_t smtp_port;
};

// The preset of a kind, matched exactly (case counts); none for "other" and every unknown kind.
const ProviderPreset* find_provider_preset(std::string_view kind);

// The account of the add form: the name of the first argument that is missing or wrong ("email" or
// "imapHost") when it cannot be built. Ports outside 1..65535 count as absent.
std::expected<Account, std::string> build_private_account(const json& arguments, std::string id);

enum class AccountCheck { unreachable, login, ok };

// Signs in over IMAP (then LOGOUT) and authenticates over SMTP (then QUIT), with the token when one is
// given, else with login and password.
asio::awaitable<AccountCheck> test_private_account(Account account, std::optional<std::string> token,
                                                   NetOptions options = {});

// The active owner's private accounts in id order.
std::vector<Account> load_ext_accounts(store::OfflineStore& store);
// {"id","email","name","kind"} per account of the active owner; never passwords or tokens.
json list_private_accounts(store::OfflineStore& store);
// The active owner's account with exactly this id.
std::optional<Account> find_private_account(store::OfflineStore& store, std::string_view id);

// Drops the cached sessions whose account is not among `live` ids; the dropped sessions end after the
// lock is released.
void drop_sessions_except(State& state, const std::set<std::string>& live);
// Drops the cached session of one account, if any, after the lock is released.
void drop_session(State& state, const std::string& id);

// Drops the cached sessions of accounts that no longer exist for the active owner (the accounts are
// read on the blocking pool). A store that cannot be read keeps nothing, as no account is found.
asio::awaitable<void> prune_private_sessions(std::shared_ptr<State> state);

}  // namespace vn::bridge
