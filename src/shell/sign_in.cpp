#include "shell/sign_in.h"

#include <optional>
#include <utility>
#include <vector>

#include "api/account_state.h"
#include "gate/device_binding.h"
#include "gate/gate.h"
#include "gate/sessions.h"
#include "shell/ui_scheme.h"
#include "state/state.h"

namespace vn::shell {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A further account keeps the previous account's session under the first free further name; with all
// three taken it is not kept.
void keep_previous_session(gate::Gate& gate) {
    auto jar = gate.cookies.lock();
    auto previous = jar->find("vnm_session");
    if (previous == jar->end()) return;
    for (const char* name : kFurtherSessionNames) {
        if (jar->contains(name)) continue;
        std::string value = previous->second;
        jar->emplace(name, std::move(value));
        gate::save_session_or_log(gate, *jar);
        return;
    }
}

}  // namespace

void complete_sign_in(const AppHandle& app, const std::string& label) {
    platform::Shell* shell = app.shell;
    if (!shell || !shell->has_window(label)) return;
    auto state = shell->state<State>();
    if (!state || !state->gate) return;
    std::shared_ptr<gate::Gate> gate = state->gate;
    Url server = gate::current_server_url(*gate);

    // The shell gives up on an unanswered read after its own time limit; then only the binding and the
    // return to the app follow.
    if (auto cookies = shell->get_cookies(label, server.href())) {
        Pairs kept;
        for (const auto& c : *cookies)
            if (c.name.starts_with("vnm_")) kept.emplace_back(c.name, c.value);
        if (kept.empty()) {
            state->further_account.store(false);
        } else if (state->further_account.exchange(false)) {
            bool new_session = false;
            for (const auto& [name, value] : kept) new_session = new_session || name == "vnm_session";
            if (new_session) keep_previous_session(*gate);
        }
        state->return_server.with([](std::optional<Url>& s) { s.reset(); });
        state->session_changes_in_flight.fetch_add(1);
        std::uint64_t generation = gate::next_session_generation(*gate);
        activate_account(*state, "", generation);
        {
            auto jar = gate->cookies.lock();
            for (auto& [name, value] : kept) (*jar)[name] = std::move(value);
            gate::save_session_or_log(*gate, *jar);
        }
        for (const auto& c : *cookies) (void)shell->delete_cookie(label, c);
        state->session_changes_in_flight.fetch_sub(1);
    }
    gate::bind_device_blocking(gate, state->store);
    (void)shell->navigate(label, app_ui_url("/mail").href());
}

}  // namespace vn::shell
