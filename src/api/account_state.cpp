#include "api/account_state.h"

#include "api/events.h"
#include "store/accounts.h"
#include "store/settings.h"
#include "store/wipe.h"

namespace vn {

bool wipe_for_server_change(State& state) {
    // While the old server's data is still there nothing else goes: the keys and the browsing data stay
    // with it, and the caller reports the failure.
    if (!store::log_unwritten("wipe for a server change", store::wipe_local_data(*state.store))) return false;
    // Kept keys are per server: one left behind is never used for the next server.
    store::log_unwritten("device keys", store::delete_settings_like(*state.store, "device_key"));
    store::log_unwritten("device bindings", store::delete_settings_like(*state.store, "device_bound"));
    state.revoked.store(false);
    get_desktop_hooks(state)->clear_all_browsing_data();
    return true;
}

void activate_account(State& state, std::string_view account_key, std::uint64_t generation) {
    store::log_unwritten("active account", store::activate_store_account(*state.store, account_key));
    state.account.with([&](CurrentAccount& current) {
        current.key = std::string(account_key);
        current.generation = generation;
    });
}

std::string remember_account(State& state, std::string_view server, std::string_view user) {
    auto key = store::remember_known_account(*state.store, server, user);
    if (key) return std::move(*key);
    store::log_unwritten("known account", std::unexpected(key.error()));
    return store::account_key(server, user);
}

}  // namespace vn
