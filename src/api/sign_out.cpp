#include "api/sign_out.h"

#include <algorithm>
#include <utility>

#include "api/device_binding.h"
#include "api/events.h"
#include "api/server_switch.h"
#include "api/session_change_mark.h"
#include "gate/device_binding.h"
#include "gate/policy_server.h"
#include "gate/server_address.h"
#include "gate/sessions.h"
#include "state/json_answers.h"
#include "state/state.h"
#include "store/accounts.h"
#include "store/settings.h"
#include "store/vault.h"
#include "store/wipe.h"

namespace vn {

namespace {

// The held sessions of servers other than the current one, in list order.
std::vector<Url> other_sessions(State& state) {
    std::string current = gate::current_server_text(*state.gate);
    auto sessions = gate::list_sessions(*state.gate);
    std::erase_if(sessions, [&](const Url& url) { return url.href() == current; });
    return sessions;
}

std::optional<std::string> switch_to_dormant(State& state) {
    auto candidates = other_sessions(state);
    if (candidates.empty()) return std::nullopt;
    auto signed_out = store::signed_out_accounts(*state.store);
    std::optional<std::pair<Url, std::string>> choice;
    // The most recently seen account that is still signed in on one of the held servers.
    for (const auto& [server, user] : store::known_account_logins(*state.store)) {
        auto it = std::find_if(candidates.begin(), candidates.end(), [&](const Url& url) {
            return store::normalize_account_server(url.href()) == server;
        });
        if (it == candidates.end()) continue;
        if (signed_out.contains(store::account_key(server, user))) continue;
        choice.emplace(*it, user);
        break;
    }
    if (!choice) choice.emplace(candidates.front(), std::string());
    SessionChangeMark mark(state);
    store::log_unwritten("saved session", gate::reset_session(*state.gate));
    use_server(state, choice->first);
    return std::move(choice->second);
}

}  // namespace

bool has_other_session(State& state) { return !other_sessions(state).empty(); }

asio::awaitable<std::optional<std::string>> switch_to_dormant_session(std::shared_ptr<State> state) {
    co_return switch_to_dormant(*state);
}

asio::awaitable<ApiResponse> finish_sign_out(std::shared_ptr<State> state) {
    gate::Gate& gate = *state->gate;
    if (has_other_session(*state)) {
        auto forgotten = store::forget_server_data(*state->store, gate::current_server_text(gate));
        auto user = switch_to_dormant(*state);
        if (!forgotten) co_return wipe_failed_response(forgotten.error());
        co_return json_response(200, json{{"next", user.value_or("")}, {"ok", true}});
    }
    Status saved = gate::reset_session(gate);
    // The binding outlives the sign-out: the next sign-in on this server signs with the same key.
    if (is_device_bound(*state)) gate::set_device_key(gate, load_or_create_device_key(*state));
    auto wiped = store::wipe_local_data(*state->store);
    get_desktop_hooks(*state)->clear_all_browsing_data();
    // The interface must not take a sign-out for done while the account's data is still on the device.
    if (!wiped) co_return wipe_failed_response(wiped.error());
    if (!gate::policy_server_url(state->policies)) state->show_start_after_sign_out = true;
    else state->show_mail_after_sign_out = true;
    // A saved session left on disk would sign the user in again at the next start.
    if (!saved) {
        store::log_unwritten("saved session", saved);
        co_return json_response(200, json{{"error", saved.error().code}, {"next", nullptr}, {"ok", false}});
    }
    co_return json_response_text(200, R"({"next":null,"ok":true})");
}

asio::awaitable<bool> mark_device_revoked(std::shared_ptr<State> state, std::uint64_t generation) {
    State& s = *state;
    bool recorded = s.revoked_host.with([&](std::optional<std::string>& revoked_host) {
        gate::Gate& gate = *s.gate;
        if (gate.generation.load() != generation) return true;
        Url url = gate::current_server_url(gate);
        std::string text = url.href();
        // With a vault key for this run only, the proofs were signed with a key made for this run, and the
        // server's verdict may be about that key: nothing lasting is deleted on its word (the lasting key,
        // its binding mark, the data sealed under the lasting vault key).
        const bool lasting = !store::vault_is_ephemeral();
        const bool other = has_other_session(s);
        if (!other && lasting) {
            // Work in flight for this session keeps nothing of what comes back once the data is gone.
            gate::next_session_generation(gate);
            if (!store::log_unwritten("wipe for a revoked binding", store::wipe_local_data(*s.store))) return false;
        }
        s.revoked = true;
        if (lasting) {
            store::log_unwritten("revoked device key", store::delete_setting(*s.store, std::string(gate::kDeviceKeyPrefix) + ":" + text));
            store::log_unwritten("revoked binding", store::delete_setting(*s.store, std::string(gate::kDeviceBoundPrefix) + ":" + text));
        }
        if (other) {
            revoked_host = gate::server_host_label(url);
            bool forgotten = !lasting || store::log_unwritten("removal of the revoked server's data", store::forget_server_data(*s.store, text));
            switch_to_dormant(s);
            if (!forgotten) return false;
        } else {
            store::log_unwritten("saved session", gate::reset_session(gate));
            get_desktop_hooks(s)->clear_all_browsing_data();
        }
        return true;
    });
    co_return recorded;
}

ApiResponse wipe_failed_response() { return json_response_text(500, R"({"error":"wipe_failed"})"); }

ApiResponse wipe_failed_response(const Error& cause) {
    store::log_unwritten("removal of local data", std::unexpected(cause));
    return wipe_failed_response();
}

ApiResponse device_revoked_response(State& state) {
    auto host = state.revoked_host.with([](const std::optional<std::string>& h) { return h; });
    json body{{"error", "device_revoked"}, {"host", host ? json(*host) : json(nullptr)}};
    return json_response(401, body);
}

}  // namespace vn
