#include "bridge/account_commands.h"

#include "bridge/oauth.h"
#include "bridge/private_accounts.h"
#include "common/log.h"
#include "common/runtime.h"
#include "state/app_commands.h"
#include "state/desktop_hooks.h"
#include "state/json_answers.h"
#include "state/state.h"
#include "store/ext_accounts.h"

namespace vn::bridge {

namespace {

// The answer stays "store"; the log says why the record could not be kept.
ApiResponse store_refusal(const Account& account, const Error& error) {
    if (error.code == "no_active_account")
        log_line("private account " + account.email + " not stored: no user is signed in to the server (a private account belongs to the signed-in user)");
    else
        log_line("private account " + account.email + " not stored: " + error.code + (error.message.empty() ? "" : ": " + error.message));
    // The vault's refusal says why in words: nothing can be kept while its key serves this run only.
    if (error.code == "vault_ephemeral")
        return json_response_ok(json{{"ok", false}, {"error", error.code}, {"message", error.message}});
    return refusal_response("store");
}

}  // namespace

asio::awaitable<ApiResponse> accounts_list_command(std::shared_ptr<State> state, OAuthSetup setup) {
    auto list = [&state] { return list_private_accounts(*state->store); };
    json accounts = co_await run_blocking_here(list);
    // Only what can sign in is offered: a build without a client id would let a sign-in wait in vain.
    json sign_in{{"microsoft", oauth_sign_in_offered(setup, "microsoft")},
                 {"google", oauth_sign_in_offered(setup, "google")}};
    co_return json_response_ok(json{{"accounts", std::move(accounts)},
                                    {"blocked", state->policies.block_private_accounts},
                                    {"signIn", std::move(sign_in)}});
}

asio::awaitable<ApiResponse> accounts_add_command(std::shared_ptr<State> state, json body, NetOptions options) {
    if (state->policies.block_private_accounts) co_return refusal_response("blocked");
    // The number is taken before the build and the test: an add that fails still uses it up.
    auto take = [&state] { return store::take_next_account_number(*state->store); };
    auto number = co_await run_blocking_here(take);
    if (!number) co_return refusal_response("store");
    auto account = build_private_account(body, "ext:" + std::to_string(*number));
    if (!account) co_return json_response_ok(json{{"ok", false}, {"error", "fields"}, {"field", account.error()}});
    switch (co_await test_private_account(*account, std::nullopt, options)) {
    case AccountCheck::unreachable: co_return refusal_response("unreachable");
    case AccountCheck::login: co_return refusal_response("login");
    case AccountCheck::ok: break;
    }
    // A record that could not be kept is no success: it would be missing from the next list.
    auto save = [&state, &account] { return store::save_ext_account(*state->store, *account); };
    if (auto saved = co_await run_blocking_here(save); !saved) co_return store_refusal(*account, saved.error());
    co_return json_response_ok(json{{"ok", true}, {"id", account->id}});
}

asio::awaitable<ApiResponse> accounts_remove_command(std::shared_ptr<State> state, json body) {
    if (auto id = json_string(body, "id")) {
        auto remove = [&state, &id]() -> Result<bool> {
            if (!find_private_account(*state->store, *id)) return false;
            if (auto s = store::delete_ext_account(*state->store, *id); !s) return std::unexpected(s.error());
            return true;
        };
        auto removed = co_await run_blocking_here(remove);
        // An account still stored is no removal: it would come back in the next list.
        if (!removed) {
            log_line("private account " + *id + " not removed: " + removed.error().text());
            co_return refusal_response("store");
        }
        if (*removed) drop_session(*state, *id);
    }
    co_return json_response_ok(json{{"ok", true}});
}

asio::awaitable<ApiResponse> accounts_sign_in_command(std::shared_ptr<State> state, json body, OAuthSetup setup,
                                                      NetOptions options) {
    if (state->policies.block_private_accounts) co_return refusal_response("blocked");
    if (!setup.clock) setup.clock = state->env.clock;
    std::string kind = json_string(body, "kind").value_or("");
    auto hooks = get_desktop_hooks(*state);
    // The reason of a failed sign-in stays here: it may come from the provider's answer.
    Runtime* runtime = Runtime::current();  // the listener waits on this run time's blocking pool
    if (!runtime) co_return refusal_response("sign_in");
    auto signed_in = co_await run_oauth_authorization(*runtime, kind, std::nullopt, std::move(hooks), setup);
    if (!signed_in) co_return refusal_response("sign_in");

    auto take = [&state] { return store::take_next_account_number(*state->store); };
    auto number = co_await run_blocking_here(take);
    if (!number) co_return refusal_response("store");
    auto account = build_private_account(json{{"kind", kind}, {"email", signed_in->email}},
                                         "ext:" + std::to_string(*number));
    if (!account) co_return json_response_ok(json{{"ok", false}, {"error", "fields"}, {"field", account.error()}});
    account->oauth = signed_in->tokens;
    if (co_await test_private_account(*account, signed_in->tokens.access, options) != AccountCheck::ok)
        co_return refusal_response("login");
    // As for an add: a record that could not be kept is no success.
    auto save = [&state, &account] { return store::save_ext_account(*state->store, *account); };
    if (auto saved = co_await run_blocking_here(save); !saved) co_return store_refusal(*account, saved.error());
    co_return json_response_ok(json{{"ok", true}, {"id", account->id}});
}

void install_account_commands(AppCommandHandlers& h) {
    h.install(AppRoute::accounts_list, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        co_return co_await accounts_list_command(std::move(c.state));
    });
    h.install(AppRoute::accounts_add, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        co_return co_await accounts_add_command(std::move(c.state), std::move(c.body));
    });
    h.install(AppRoute::accounts_remove, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        co_return co_await accounts_remove_command(std::move(c.state), std::move(c.body));
    });
    h.install(AppRoute::accounts_sign_in, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        co_return co_await accounts_sign_in_command(std::move(c.state), std::move(c.body));
    });
}

}  // namespace vn::bridge
