#include "api/account_state.h"

#include "api/events.h"
#include "store/accounts.h"
#include "store/settings.h"
#include "store/wipe.h"

namespace vn {

bool wipe_for_server_change(State& state) {
    // While the old server's data is still there nothing else goes: the keys and the browsing data stay
    // with it, and the caller reports the failure.
    if (!store::wipe_local_data(*state.store)) return false;
    store::delete_settings_like(*state.store, "device_key");
    store::delete_settings_like(*state.store, "device_bound");
    state.revoked.store(false);
    get_desktop_hooks(state)->clear_all_browsing_data();
    return true;
}

void activate_account(State& state, std::string_view account_key, std::uint64_t generation) {
    store::activate_store_account(*state.store, account_key);
    state.account.with([&](CurrentAccount& current) {
        current.key = std::string(account_key);
        current.generation = generation;
    });
}

}  // namespace vn
