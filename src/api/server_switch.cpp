#include "api/server_switch.h"

#include "api/account_state.h"
#include "api/device_binding.h"
#include "api/events.h"
#include "api/session_change_mark.h"
#include "gate/server_address.h"
#include "gate/sessions.h"
#include "store/settings.h"

namespace vn {

void use_server(State& state, const Url& url) {
    SessionChangeMark mark(state);
    gate::Gate& gate = *state.gate;
    (void)gate::switch_current_server(gate, url);
    // The store knows no active account until the next bootstrap answer names the user.
    activate_account(state, "", gate.generation.load());
    load_bound_device_key(state);
    Url current = gate::current_server_url(gate);
    // Not kept, the choice holds for this run; the next start comes back to the server recorded before.
    store::log_unwritten("server choice", store::set_setting(*state.store, "server", current.href()));
    std::optional<std::string> label;
    if (!gate::is_default_server(current)) label = gate::server_host_label(current);
    get_desktop_hooks(state)->set_all_window_titles(std::move(label));
}

}  // namespace vn
