/*
 * Carries out the commands that choose a server and add, list, activate, forget or sign out
 * sessions. A change of server goes through use_server, under a SessionChangeMark. Requests to the
 * current server go through ask_server, while sign-out reaches a resting server with that server's
 * own session and leaves the current one in place. Blocking store work is put in a named lambda
 * and run by off_scheduler. Account keys made of server and user link the known accounts, the
 * outbox counts and the signed-out records.
 */
#include "api/session_commands.h"

#include <algorithm>
#include <array>
#include <utility>

#include "api/account_state.h"
#include "api/events.h"
#include "api/server_switch.h"
#include "api/session_change_mark.h"
#include "api/sign_out.h"
#include "common/runtime.h"
#include "common/white_space.h"
#include "gate/device_binding.h"
#include "gate/dormant_request.h"
#include "gate/forward.h"
#include "gate/policy_server.h"
#include "gate/server_address.h"
#include "gate/sessions.h"
#include "state/json_answers.h"
#include "state/state.h"
#include "store/accounts.h"
#include "store/outbox.h"
#include "store/settings.h"

namespace vn {

namespace {

// Brings an address to the form in which the store keeps servers. Compare it only with other texts
// in that form; Url::href() and current_server_text belong to the other form, used for the
// gateway's sessions.
std::string without_trailing_slash(std::string text) { return store::normalize_account_server(text); }

// The trimmed address, or none when nothing is left.
void offer_address(State& state, const json& body) {
    std::string email(trim_white_space(member_text(body, "email").value_or("")));
    // The slot is written even when no address was given, so one offered by an earlier command
    // does not linger.
    state.next_address.with([&](std::optional<std::string>& slot) {
        slot = email.empty() ? std::nullopt : std::optional<std::string>(std::move(email));
    });
}

// g++ 12 cannot take string literals as arguments inside a co_await expression: the requests are built
// from named values.
asio::awaitable<Result<ApiResponse>> ask_server(std::shared_ptr<State> state, std::string method, std::string path,
                                                Bytes body, bool session_change) {
    HeaderPairs headers;
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    return gate::forward_to_server(state->gate, std::nullopt, std::move(method), std::move(path), std::move(headers),
                                   std::move(body), session_change);
}

// These gateway statuses are treated like no answer at all: they say nothing about the account, so
// the callers must not read them as a refused or ended session.
bool unreachable_status(std::uint16_t status) { return status == 502 || status == 503 || status == 504; }

std::int64_t outbox_count(const std::map<std::string, std::int64_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

// Store and file work of a command, off the scheduler.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_scheduler(F& work) {
    // The callable is passed by reference and must stay alive until the await ends. That is why
    // callers name their lambdas as locals; their reference captures hold because the calling
    // coroutine is suspended meanwhile.
    co_return co_await run_blocking_here(std::ref(work));
}

// The users the server names on the current session: "active" (when a string), then each string of
// "others".
struct SessionAccounts {
    std::optional<std::string> active;
    std::vector<std::string> users;
};

// A body that is not a JSON object gives an empty result. For example
// {"active":"a","others":["b",5]} gives active "a" and users "a", "b"; the number is skipped.
SessionAccounts read_session_accounts(ByteView body) {
    SessionAccounts out;
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return out;
    out.active = json_string(*parsed, "active");
    if (out.active) out.users.push_back(*out.active);
    if (auto others = parsed->find("others"); others != parsed->end() && others->is_array())
        for (const auto& other : *others)
            if (other.is_string()) out.users.push_back(other.get<std::string>());
    return out;
}

}  // namespace

// Compares exact href texts, so `server` must come from Url::href() or current_server_text and not
// from without_trailing_slash.
bool session_list_contains(const std::string& server, const std::vector<Url>& sessions) {
    return std::any_of(sessions.begin(), sessions.end(), [&](const Url& url) { return url.href() == server; });
}

// Accepts only the current server or one the gateway holds a session for. The text from the page
// is parsed first and compared as href, and an unknown address gives none, which the callers
// answer as "invalid".
std::optional<Url> known_session_server(State& state, const json& body) {
    auto text = member_text(body, "server");
    if (!text) return std::nullopt;
    auto url = Url::parse(*text);
    if (!url) return std::nullopt;
    std::string href = url->href();
    if (href == gate::current_server_text(*state.gate)) return std::move(*url);
    if (session_list_contains(href, gate::list_sessions(*state.gate))) return std::move(*url);
    return std::nullopt;
}

ApiResponse use_server_command(State& state, const json& body) {
    if (gate::policy_server_url(state.policies)) return json_response_ok(status_only("managed"));
    auto url = gate::normalize_server_address(member_text(body, "server").value_or(""));
    if (!url) return json_response_ok(status_only("invalid"));
    gate::Gate& gate = *state.gate;
    // Before the first configuration the whole change runs even for the address already current.
    // Once configured, choosing the same server again wipes nothing and only records the offered
    // address.
    if (!gate.configured.load() || gate::current_server_text(gate) != url->href()) {
        auto waiting = store::waiting_mail_count(*state.store, store::active_account_key(*state.store));
        // A missing "confirmOutbox" counts as not confirmed. Nothing has changed at this point, so
        // the page can show the count and send the command again with the flag set.
        if (waiting > 0 && member_flag(body, "confirmOutbox") != true)
            return json_response_ok(json{{"count", waiting}, {"status", "outbox"}});
        // One mark for the whole change: no request sees the old server's data half gone.
        SessionChangeMark mark(state);
        // The old server's data must be gone before anything switches: else the new server's account
        // would come to sit beside it.
        if (!wipe_for_server_change(state)) return wipe_failed_response();
        // use_server takes a mark of its own. Marks are counted, so the outer one still holds
        // after the inner one is released and covers the wipe before and the ending of sessions
        // after.
        use_server(state, *url);
        gate.configured = true;
        // A new server choice keeps no session of any server; a saved session that could not be
        // written would bring the old one back at the next start.
        if (auto saved = gate::end_all_sessions(gate); !saved) {
            store::log_unwritten("saved session", saved);
            return refusal_response(saved.error().code);
        }
    }
    offer_address(state, body);
    return json_response_ok(status_only("ok"));
}

// Prepares the sign-in of a further account, on the current server or on another one that is made
// current first. It signs nobody in itself: it leaves the offered address, the server to return to
// and the further_account flag in State.
json add_session_command(State& state, const json& body) {
    gate::Gate& gate = *state.gate;
    std::optional<Url> other;
    if (auto text = member_text(body, "server")) {
        auto url = gate::normalize_server_address(*text);
        // An address that cannot be normalised, or that is the current one, leaves `other` empty,
        // and the command goes on with the current server.
        if (url && url->href() != gate::current_server_text(gate)) other = std::move(url);
    }
    if (other) {
        if (gate::policy_server_url(state.policies)) return status_only("managed");
        std::string current = gate::current_server_text(gate);
        auto sessions = gate::list_sessions(gate);
        if (!sessions.empty() && !session_list_contains(other->href(), sessions)) {
            // At most three servers: the current one and two others. With sessions on A (current),
            // B and C, adding D finds two others and is refused, while adding B passes because it
            // already holds a place. The current server takes a place even when it has no session.
            auto others = std::count_if(sessions.begin(), sessions.end(),
                                        [&](const Url& url) { return url.href() != current; });
            if (others >= 2) return status_only("servers");
        }
        // Must be recorded before use_server, after which the current server is already the new
        // one.
        state.return_server.with([&](std::optional<Url>& slot) { slot = gate::current_server_url(gate); });
        use_server(state, *other);
    }
    // Asked after a possible switch, so it concerns the server the new account will join:
    // further_account becomes true only if a session exists there already.
    bool session = gate::has_session(gate);
    if (session) {
        // The lock on the cookies is held for this block only. The session counts as full when all
        // three names are present; one missing is enough to go on.
        auto jar = gate.cookies.lock();
        if (jar->contains("vnm_more_0") && jar->contains("vnm_more_1") && jar->contains("vnm_more_2"))
            return status_only("full");
    }
    offer_address(state, body);
    state.further_account = session;
    return status_only("ok");
}

// Works in two stages: the current server is asked who is signed in, then the list is put together
// from the store and the gateway's sessions. Resting servers are not asked. Without an answer from
// the current server, the store's records stand in for it and "offline" is true.
asio::awaitable<json> session_list_command(std::shared_ptr<State> state) {
    gate::Gate& gate = *state->gate;
    std::string current = without_trailing_slash(gate::current_server_text(gate));
    SessionAccounts listed;
    bool offline = false;
    if (gate::has_session(gate)) {
        auto answer = co_await ask_server(state, std::string("GET"), std::string("/api/session/accounts"), Bytes{}, false);
        // Any other status than 200, such as 401, leaves `offline` false and `listed` empty, so
        // the current server's accounts then show as signed out.
        if (!answer || unreachable_status(answer->status)) {
            offline = true;
        } else if (answer->status == 200) {
            listed = read_session_accounts(answer->body);
            auto note = [&] {
                // An account not noted stays unknown here until the next listing notes it.
                for (const auto& user : listed.users)
                    store::log_unwritten("signed-in account", store::note_signed_in_account(*state->store, current, trim_white_space(user)));
            };
            // Has to finish before gather runs, so that users noted just now are already among the
            // known accounts of this same listing.
            co_await off_scheduler(note);
        }
    }
    auto gather = [&] {
        std::vector<std::string> dormant;
        bool session = false;
        for (const Url& url : gate::list_sessions(gate)) {
            std::string text = without_trailing_slash(url.href());
            // The current server's session is kept out of `dormant` and counted through `session`:
            // a current session and two resting ones give "servers": 3, a current server without a
            // session adds nothing.
            if (text == current) session = true;
            else dormant.push_back(std::move(text));
        }
        auto counts = store::outbox_counts_by_account(*state->store);
        auto signed_out = store::signed_out_accounts(*state->store);
        auto policy = gate::policy_server_url(state->policies);
        std::optional<std::string> managed;
        if (policy) managed = without_trailing_slash(policy->href());
        std::string active_key = store::active_account_key(*state->store);

        json accounts = json::array();
        for (const auto& [server, user] : store::known_account_logins(*state->store)) {
            // Under a policy, accounts of other servers are left out of the list though they
            // remain in the store.
            if (managed && server != *managed) continue;
            std::string key = store::account_key(server, user);
            bool signed_in = false;
            bool active = false;
            if (server == current) {
                if (!offline) {
                    // Known users are kept trimmed and lower-cased; the server's spelling may differ.
                    signed_in = std::any_of(listed.users.begin(), listed.users.end(), [&](const std::string& u) {
                        return store::normalize_account_user(u) == user;
                    });
                    active = listed.active && store::normalize_account_user(*listed.active) == user;
                } else {
                    // With no word from the server, an account counts as signed in unless the
                    // store has it as signed out, and the active one is the one the store last
                    // made active.
                    signed_in = !signed_out.contains(key);
                    active = key == active_key;
                }
            } else if (std::find(dormant.begin(), dormant.end(), server) != dormant.end()) {
                // A resting session is judged by the store's record alone. An account whose server
                // has no session at all keeps both flags false.
                signed_in = !signed_out.contains(key);
            }
            // A stored server text that does not parse is shown as it stands in place of a host
            // label.
            auto url = Url::parse(server);
            accounts.push_back(json{{"active", active},
                                    {"host", url ? gate::server_host_label(*url) : server},
                                    {"server", server},
                                    {"signedIn", signed_in},
                                    {"user", user},
                                    {"waiting", outbox_count(counts, key)}});
        }
        return json{{"accounts", std::move(accounts)},
                    {"current", current},
                    {"managed", managed.has_value()},
                    {"maxServers", 3},
                    {"offline", offline},
                    {"servers", dormant.size() + (session ? 1 : 0)},
                    {"switchWithOutbox", true}};
    };
    co_return co_await off_scheduler(gather);
}

// Makes one user of a known server the active one: switch the server if needed, ask it to switch
// the user, then activate the account locally. An unreachable server undoes the server switch; a
// user who is not signed in leaves the gateway on the target and answers "signin".
asio::awaitable<json> activate_session_command(std::shared_ptr<State> state, json body) {
    auto target = known_session_server(*state, body);
    auto user = member_text(body, "user");
    if (!target || !user) co_return status_only("invalid");
    // Held across every await until the coroutine ends, so ordinary requests get 409 throughout,
    // also between the server switch and the activation of the account.
    SessionChangeMark mark(*state);
    gate::Gate& gate = *state->gate;
    Url previous = gate::current_server_url(gate);
    // Read before the switch because use_server clears the active account; the way back needs both
    // the old server and this key.
    std::string previous_account = store::active_account_key(*state->store);
    bool switched = false;
    if (target->href() != previous.href()) {
        if (gate::policy_server_url(state->policies)) co_return status_only("managed");
        auto go = [&] { use_server(*state, *target); };
        co_await off_scheduler(go);
        switched = true;
    }
    json request{{"user", *user}};
    auto answer = co_await ask_server(state, std::string("POST"), std::string("/api/session/switch"),
                                       to_bytes(dump_json(request)), true);
    if (!answer || unreachable_status(answer->status)) {
        if (switched) {
            auto back = [&] {
                use_server(*state, previous);
                // Must follow use_server, which has just cleared the active account, and must read
                // the generation after that switch rather than keep an earlier one.
                activate_account(*state, previous_account, gate.generation.load());
            };
            co_await off_scheduler(back);
        }
        co_return status_only("unreachable");
    }
    std::string wanted(trim_white_space(*user));
    std::uint64_t generation = 0;
    if (answer->status == 200) {
        // The server changed the user behind the session, so a new generation begins. In the other
        // branch no user was switched and the present generation is kept.
        generation = gate::next_session_generation(gate);
    } else {
        generation = gate.generation.load();
        // A refused switch may only mean that the user is active already. The server's own list
        // decides: if it names the wanted user as active, the command goes on as a success, and a
        // missing "active" never matches.
        auto accounts = co_await ask_server(state, std::string("GET"), std::string("/api/session/accounts"), Bytes{},
                                             false);
        bool already = accounts && accounts->status == 200 && read_session_accounts(accounts->body).active == wanted;
        if (!already) {
            // The gateway stays on the target, whose sign-in page comes next.
            if (switched) state->return_server.with([&](std::optional<Url>& slot) { slot = previous; });
            co_return status_only("signin");
        }
    }
    auto activate = [&] {
        // The gateway now stands on the target in both cases, so the current server's text gives
        // the right account key.
        std::string key = remember_account(*state, without_trailing_slash(gate::current_server_text(gate)), *user);
        activate_account(*state, key, generation);
    };
    co_await off_scheduler(activate);
    co_return status_only("ok");
}

// Removes a known account and its local data without asking any server. Mail still waiting in its
// outbox blocks this, since it would be lost with the data. If "server" or "user" is missing,
// nothing is done and the answer is still ok.
ApiResponse forget_session_command(State& state, const json& body) {
    auto server = member_text(body, "server");
    auto user = member_text(body, "user");
    if (server && user) {
        std::string key = store::account_key(*server, *user);
        if (outbox_count(store::outbox_counts_by_account(*state.store), key) > 0)
            return json_response_text(200, R"({"ok":false,"status":"outbox"})");
        // The account stays known while its data is still here, so that forgetting it can be tried again.
        auto removed = store::remove_account_data(*state.store, key);
        // Runs only if the data was removed, so `removed` carries the first failure of the two
        // steps.
        if (removed) removed = store::delete_known_account(*state.store, *server, *user);
        if (!store::log_unwritten("forgotten account", removed)) return json_response_text(200, R"({"ok":false,"status":"failed"})");
    }
    return json_response_text(200, R"({"ok":true})");
}

// True when any known account of the server has mail waiting, not just the one being signed out.
// It guards the steps that drop a whole server's data.
bool server_has_outbox(State& state, const std::string& server) {
    std::string text = without_trailing_slash(server);
    auto counts = store::outbox_counts_by_account(*state.store);
    for (const auto& [known_server, user] : store::known_account_logins(*state.store))
        if (known_server == text && outbox_count(counts, store::account_key(known_server, user)) > 0) return true;
    return false;
}

// Signs a user out on a resting server; the current server is answered "invalid". The order is:
// check the outbox, ask who is signed in, sign out there, and only then remove local data. A
// server that cannot be reached therefore leaves the account's data and session here untouched.
asio::awaitable<json> sign_out_session_command(std::shared_ptr<State> state, json body) {
    auto target = known_session_server(*state, body);
    auto user = member_text(body, "user");
    if (!target || !user) co_return status_only("invalid");
    gate::Gate& gate = *state->gate;
    std::string server = target->href();
    if (server == gate::current_server_text(gate)) co_return status_only("invalid");
    if (!session_list_contains(server, gate::list_sessions(gate))) co_return status_only("invalid");
    std::string key = store::account_key(server, *user);
    std::shared_ptr<const gate::DeviceKey> device_key;
    // Reads the outbox and the device key in one trip off the scheduler. False means mail is
    // waiting, and the key is then not read.
    auto prepare = [&] {
        if (outbox_count(store::outbox_counts_by_account(*state->store), key) > 0) return false;
        device_key = gate::bound_device_key(*state->store, server);
        return true;
    };
    bool prepared = co_await off_scheduler(prepare);
    if (!prepared) co_return status_only("outbox");

    gate::DormantRequest ask{state->gate, *target, "GET", "/api/session/accounts", {}, {}, device_key};
    auto accounts = co_await gate::request_with_session(std::move(ask));
    if (!accounts) co_return status_only("unreachable");

    std::optional<std::string> active;
    bool no_others = false;
    bool parsed = false;
    // Another status leaves `parsed` false, so an error answer is not taken for a server with
    // nobody signed in.
    if (accounts->status == 200) {
        if (auto doc = parse_json(accounts->body); doc && doc->is_object()) {
            parsed = true;
            active = json_string(*doc, "active");
            auto others = doc->find("others");
            no_others = others == doc->end() || !others->is_array() || others->empty();
        }
    }
    auto forget_server = [&] {
        // Checked again and for all of the server's accounts, because forget_server_data reaches
        // beyond the one user that `prepare` looked at.
        if (server_has_outbox(*state, server)) return "outbox";
        gate::drop_dormant_session(gate, server);
        return store::log_unwritten("signed-out server's data", store::forget_server_data(*state->store, server)) ? "ok" : "failed";
    };
    // A 401, or a readable list naming neither an active user nor others, means there is nobody
    // left to sign out there. No logout is sent and only the local clean-up remains.
    if (accounts->status == 401 || (parsed && !active && no_others)) {
        const char* forgotten = co_await off_scheduler(forget_server);
        co_return status_only(forgotten);
    }

    gate::DormantRequest out{state->gate, *target, "POST", "/api/logout", {{"content-type", "application/json"}},
                             {}, device_key};
    // The active user leaves through "/api/logout" with an empty body; anyone else is named in a
    // POST to "/api/session/accounts". With "a" active, " a " is trimmed and logs out, while "b"
    // takes the second road, as does every user when no one is active.
    if (active != std::string(trim_white_space(*user))) {
        out.path = "/api/session/accounts";
        out.body = to_bytes(dump_json(json{{"user", *user}}));
    }
    auto signed_out = co_await gate::request_with_session(std::move(out));
    if (!signed_out) co_return status_only("unreachable");
    // A refusal by the server ends the command before any local data is removed, so it can be
    // tried again.
    if (signed_out->status >= 400) co_return status_only("failed");
    auto settle = [&] {
        // The session list is read anew after the sign-out. If the server still has a session,
        // only this account's data goes; otherwise the resting session and all data kept for the
        // server go.
        if (session_list_contains(server, gate::list_sessions(gate))) return store::remove_account_data(*state->store, key);
        gate::drop_dormant_session(gate, server);
        return store::forget_server_data(*state->store, server);
    };
    bool settled = store::log_unwritten("signed-out account's data", co_await off_scheduler(settle));
    // "failed" here means the server has accepted the sign-out but the local data could not be
    // removed.
    co_return status_only(settled ? "ok" : "failed");
}

// Commands written as plain functions run whole inside off_scheduler, since they block on the
// store. The coroutine commands are awaited directly and send only their store steps there.
void install_session_commands(AppCommandHandlers& h) {
    h.install(AppRoute::server_use, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        // Captures `c` by reference, which holds because `c` lives in this coroutine's frame until
        // the await has returned.
        auto work = [&] { return use_server_command(*c.state, c.body); };
        co_return co_await off_scheduler(work);
    });
    h.install(AppRoute::session_add, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        auto work = [&] { return add_session_command(*c.state, c.body); };
        co_return json_response_ok(co_await off_scheduler(work));
    });
    h.install(AppRoute::session_list, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        json answer = co_await session_list_command(std::move(c.state));
        co_return json_response_ok(answer);
    });
    h.install(AppRoute::session_activate, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        json answer = co_await activate_session_command(std::move(c.state), std::move(c.body));
        co_return json_response_ok(answer);
    });
    h.install(AppRoute::session_forget, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        auto work = [&] { return forget_session_command(*c.state, c.body); };
        co_return co_await off_scheduler(work);
    });
    h.install(AppRoute::session_signout, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        json answer = co_await sign_out_session_command(std::move(c.state), std::move(c.body));
        co_return json_response_ok(answer);
    });
}

}  // namespace vn
