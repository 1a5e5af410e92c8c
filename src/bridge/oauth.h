// OAuth 2.0 sign-in with PKCE for private accounts (authorization code in the browser, redirect to the
// loopback listener, code exchange) and the refresh of an account's tokens before IMAP or SMTP use them.
// Codes, verifiers and tokens travel only in requests and in the account record: no error text holds one.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "bridge/oauth_listener.h"
#include "common/account.h"
#include "common/form_urlencoded.h"
#include "common/json.h"
#include "common/result.h"

namespace vn {
class DesktopHooks;
namespace platform {
class Clock;
class SteadyClock;
}
}  // namespace vn

namespace vn::store {
class OfflineStore;
}

namespace vn::bridge {

struct OAuthProvider {
    std::string authorize_endpoint;
    std::string token_endpoint;
    std::string scope;  // blank-separated
    std::string redirect_host;
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
};

// The built-in rows for "google" and "microsoft" (exact match); endpoints and client ids are build settings.
std::optional<OAuthProvider> oauth_provider(std::string_view kind);

// The client id a build setting gives: none when it is empty or only a placeholder of zeros and hyphens.
std::optional<std::string> usable_client_id(std::string_view value);

// 32 bytes of the system's random source in base64url without padding: 43 characters.
std::string make_pkce_verifier();
// base64url (no padding) of the SHA-256 of the verifier's text: the "S256" challenge.
std::string pkce_challenge(std::string_view verifier);

// "http://localhost:<port>" for the host "localhost", else "http://<host>:<port>/".
std::string oauth_redirect_uri(std::string_view host, std::uint16_t port);

// The authorize endpoint, "?" and the form-encoded pairs client_id, response_type, redirect_uri, scope, state,
// code_challenge, code_challenge_method, access_type and prompt.
std::string oauth_authorization_url(const OAuthProvider& provider, std::string_view scope,
                                    std::string_view redirect_uri, std::string_view state,
                                    std::string_view code_challenge);

// How token requests reach the endpoint. Tests give their own trust roots and a short limit; nothing
// else redirects a request.
struct TokenClientOptions {
    std::chrono::milliseconds limit{std::chrono::seconds(60)};  // the whole exchange
    std::optional<std::string> ca_file;                         // none: the system's trust roots
    std::shared_ptr<const platform::SteadyClock> clock;         // the time the limit runs on; none: the system's
};

// Everything the sign-in and the refresh take from outside. The defaults are the program's own.
struct OAuthSetup {
    std::function<std::optional<OAuthProvider>(std::string_view kind)> provider = oauth_provider;
    TokenClientOptions token_client;
    ListenerLimits listener;
    std::shared_ptr<const platform::Clock> clock;  // none: the system's (a command gives its State's Env's)
};

// Whether the sign-in of `kind` can run at all: its provider has a client id.
bool oauth_sign_in_offered(const OAuthSetup& setup, std::string_view kind);

// POSTs the pairs with client_id (and client_secret when the provider has one) to the token endpoint over
// verified TLS. Errors: "client_id" (none configured), "token_endpoint" (not https), the HTTP client's
// codes ("timeout", "tls", "connect" ...), "unverstaendliche Antwort" (the body is no JSON), "token" with
// the answer's "error" text as message on a status outside 200..299.
asio::awaitable<Result<json>> request_tokens(OAuthProvider provider, FormPairs pairs, TokenClientOptions options = {});

// The tokens of a token answer at the Unix time `now`. Errors: "access_token", "refresh_token".
Result<Tokens> parse_token_response(const json& answer, const std::optional<std::string>& previous_refresh,
                                    std::int64_t now);

// The address ("email", else "preferred_username") in the payload of an id_token, or none.
std::optional<std::string> email_from_id_token(std::string_view id_token);

struct OAuthSignIn {
    Tokens tokens;
    std::string email;
};

// The whole sign-in: listener, browser (through the hooks' opener; not waited for), redirect, code exchange.
// `scope` none asks for the provider's own. Errors: "nicht eingerichtet" (no provider or no client id),
// "Adresse fehlt", and those of the steps.
asio::awaitable<Result<OAuthSignIn>> run_oauth_authorization(Runtime& runtime, std::string kind,
                                                             std::optional<std::string> scope,
                                                             std::shared_ptr<DesktopHooks> hooks,
                                                             OAuthSetup setup = {});

// Where a refresh writes the account with its new tokens: over its stored record, never as a new one.
class AccountWriter {
public:
    virtual ~AccountWriter() = default;
    virtual asio::awaitable<Status> update_account(Account account) = 0;
};

// Writes through the store's update_ext_account on the blocking pool: an account removed meanwhile is
// not written back.
class StoreAccountWriter final : public AccountWriter {
public:
    explicit StoreAccountWriter(store::OfflineStore& store) : store_(store) {}
    asio::awaitable<Status> update_account(Account account) override;

private:
    store::OfflineStore& store_;
};

// The access token to authenticate with: none for an account without tokens, the stored one until it
// expires, else a new one from the provider, written into `account` and stored. On failure the account
// stays as it was. Errors: "Anbieter unbekannt", those of request_tokens and parse_token_response, and
// for new tokens that could not be stored "Konto nicht mehr vorhanden" (the account was removed meanwhile)
// or the writer's error: tokens the store does not hold are not used.
asio::awaitable<Result<std::optional<std::string>>> refresh_account_tokens(AccountWriter& writer, Account& account,
                                                                           OAuthSetup setup = {});

}  // namespace vn::bridge
