/*
 * Gets OAuth tokens for an account in two ways, by a first sign-in through the browser and by a
 * later refresh. Both send their form pairs through request_tokens and turn the JSON answer into
 * Tokens with parse_token_response. The sign-in binds the loopback listener, opens the browser,
 * waits for the code and exchanges it together with the PKCE verifier. The refresh asks the
 * provider only once the stored expiry is reached, and has the new tokens written before the
 * caller's account changes. Clock, provider lookup and client options come in with OAuthSetup.
 */
#include "bridge/oauth.h"

#include <openssl/rand.h>

#include <array>
#include <limits>
#include <utility>

#include "common/encoding.h"
#include "common/fail_fast.h"
#include "common/runtime.h"
#include "common/sha256.h"
#include "common/url.h"
#include "gate/client_settings.h"
#include "gate/http_client.h"
#include "platform/env.h"
#include "state/desktop_hooks.h"
#include "store/ext_accounts.h"

namespace vn::bridge {
namespace {

// Token answers are small; a larger body is a broken or hostile endpoint.
constexpr std::size_t kMaxTokenAnswer = 1 << 20;
constexpr std::int64_t kDefaultLifetime = 3600;
// Taken off each lifetime, so that a token counts as expired 60 seconds early and is not handed
// out just before the provider drops it.
constexpr std::int64_t kExpiryMargin = 60;

std::int64_t unix_now(const OAuthSetup& setup) {
    const platform::Clock& clock = setup.clock ? *setup.clock : *platform::system_wall_clock();
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// a + b - c without overflow: the lifetime comes from the provider and may be any 64-bit value.
std::int64_t saturating_expiry(std::int64_t now, std::int64_t lifetime) {
    std::int64_t sum;
    // An addition overflows only when both operands have the same sign, so the sign of the
    // lifetime tells which end of the range was passed.
    if (__builtin_add_overflow(now, lifetime, &sum))
        return lifetime > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    std::int64_t expires;
    // Subtracting a positive margin can only pass the lower end. With now 1000 and lifetime 3600
    // the sum is 4600 and the result 4540.
    if (__builtin_sub_overflow(sum, kExpiryMargin, &expires)) return std::numeric_limits<std::int64_t>::min();
    return expires;
}

}  // namespace

std::string make_pkce_verifier() {
    std::array<std::uint8_t, 32> bytes{};
    // Verifier and state both rest on these bytes being unpredictable, so there is no fallback
    // source.
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) fail_fast("Zufallsquelle");
    return base64url_encode(ByteView(bytes.data(), bytes.size()));
}

std::string pkce_challenge(std::string_view verifier) {
    // Hashes the verifier's characters, not the 32 bytes they encode, because the provider
    // computes the same hash over the code_verifier text it gets at the exchange.
    auto digest = sha256(verifier);
    return base64url_encode(ByteView(digest.data(), digest.size()));
}

// run_oauth_authorization sends this one string in the authorization URL and again in the code
// exchange, where OAuth wants the identical value: the slash or its absence counts.
std::string oauth_redirect_uri(std::string_view host, std::uint16_t port) {
    if (host == "localhost") return "http://localhost:" + std::to_string(port);
    return "http://" + std::string(host) + ":" + std::to_string(port) + "/";
}

std::string oauth_authorization_url(const OAuthProvider& provider, std::string_view scope,
                                    std::string_view redirect_uri, std::string_view state,
                                    std::string_view code_challenge) {
    std::string query;
    append_query_pair(query, "client_id", provider.client_id.value_or(""));
    append_query_pair(query, "response_type", "code");
    append_query_pair(query, "redirect_uri", redirect_uri);
    append_query_pair(query, "scope", scope);
    append_query_pair(query, "state", state);
    append_query_pair(query, "code_challenge", code_challenge);
    append_query_pair(query, "code_challenge_method", "S256");
    // Google's way to ask for a refresh token; the forced consent makes a repeated sign-in bring
    // one too. parse_token_response fails a sign-in without it.
    append_query_pair(query, "access_type", "offline");
    append_query_pair(query, "prompt", "consent");
    return provider.authorize_endpoint + "?" + query;
}

// Provider, pairs and options are taken by value so that they live in the coroutine frame while
// the send is suspended.
asio::awaitable<Result<json>> request_tokens(OAuthProvider provider, FormPairs pairs, TokenClientOptions options) {
    if (!provider.client_id) co_return fail_coded(ErrorKind::unsupported, "client_id");
    // The body carries the code, the verifier or the refresh token: never over a plain connection.
    auto endpoint = Url::parse(provider.token_endpoint);
    if (!endpoint || endpoint->scheme() != "https") co_return fail_coded(ErrorKind::invalid, "token_endpoint");
    pairs.emplace_back("client_id", *provider.client_id);
    if (provider.client_secret) pairs.emplace_back("client_secret", *provider.client_secret);

    // A client of its own with the program's defaults (trust roots, proxy), not the gateway's.
    gate::HttpClientSettings settings = gate::configure_http_client(provider.token_endpoint);
    settings.total_timeout = options.limit;
    settings.clock = options.clock;
    settings.max_body_bytes = kMaxTokenAnswer;
    if (options.ca_file) settings.ca_file = options.ca_file;
    auto client = gate::HttpClient::create(std::move(settings));
    if (!client) co_return std::unexpected(client.error());

    gate::HttpRequest request;
    request.method = "POST";
    request.url = provider.token_endpoint;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = to_bytes(encode_form(pairs));
    auto response = co_await (*client)->send(std::move(request));
    if (!response) co_return std::unexpected(response.error());

    // The parser's own message would quote the body, which may hold a token.
    auto answer = parse_json(ByteView(response->body));
    // The body is parsed before the status is looked at, so a 502 with an HTML page ends here and
    // not as "token".
    if (!answer) co_return fail_coded(ErrorKind::invalid, "unverstaendliche Antwort");
    if (response->status >= 200 && response->status <= 299) co_return std::move(*answer);
    co_return fail_coded(ErrorKind::network, "token", json_string(*answer, "error").value_or(""));
}

Result<Tokens> parse_token_response(const json& answer, const std::optional<std::string>& previous_refresh,
                                    std::int64_t now) {
    auto access = json_string(answer, "access_token");
    if (!access) return fail_coded(ErrorKind::invalid, "access_token");
    auto refresh = json_string(answer, "refresh_token");
    // A refresh answer may leave out refresh_token, and the old one then stays in use. The sign-in
    // passes no previous token, so there the field is required.
    if (!refresh) refresh = previous_refresh;
    if (!refresh) return fail_coded(ErrorKind::invalid, "refresh_token");
    // At now 1000 without expires_in the expiry is 1000 + 3600 - 60 = 4540. A zero or negative
    // lifetime gives a time already past, so the next use refreshes.
    std::int64_t lifetime = json_int(answer, "expires_in").value_or(kDefaultLifetime);
    return Tokens{std::move(*access), std::move(*refresh), saturating_expiry(now, lifetime)};
}

std::optional<std::string> email_from_id_token(std::string_view id_token) {
    auto first = id_token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    // The payload lies between the first two dots: "h.p.s" gives "p". Without a second dot find
    // returns npos and the whole rest is kept.
    std::string_view payload = id_token.substr(first + 1);
    payload = payload.substr(0, payload.find('.'));
    if (payload.find('=') != std::string_view::npos) return std::nullopt;
    auto bytes = base64url_decode(payload);
    if (!bytes) return std::nullopt;
    auto claims = parse_json(ByteView(*bytes));
    if (!claims || !claims->is_object()) return std::nullopt;
    // An email claim that is present decides alone: preferred_username is not tried, even if the
    // claim yields no string.
    if (claims->contains("email")) return json_string(*claims, "email");
    return json_string(*claims, "preferred_username");
}

asio::awaitable<Result<OAuthSignIn>> run_oauth_authorization(Runtime& runtime, std::string kind,
                                                             std::optional<std::string> scope,
                                                             std::shared_ptr<DesktopHooks> hooks,
                                                             OAuthSetup setup) {
    auto provider = setup.provider(kind);
    if (!provider || !provider->client_id) co_return fail_coded(ErrorKind::unsupported, "nicht eingerichtet");
    // Bound before the URL is built, which needs the port, and before the browser opens, so that
    // the redirect finds a listening socket.
    auto listener = bind_oauth_listener(provider->redirect_host);
    if (!listener) co_return std::unexpected(listener.error());

    std::string verifier = make_pkce_verifier();
    // A second random value, independent of the verifier. The listener takes a code only along
    // with this state, which ties the redirect to this sign-in.
    std::string state = make_pkce_verifier();
    std::string redirect_uri = oauth_redirect_uri(provider->redirect_host, listener->port());
    std::string url = oauth_authorization_url(*provider, scope.value_or(provider->scope), redirect_uri, state,
                                              pkce_challenge(verifier));
    if (hooks) hooks->spawn_open_external(std::move(url));

    auto code = co_await await_oauth_listener(runtime, std::move(*listener), std::move(state), setup.listener);
    if (!code) co_return std::unexpected(code.error());

    // Built before the co_await: g++ 12 cannot keep a braced list alive across one.
    FormPairs exchange;
    exchange.emplace_back("grant_type", "authorization_code");
    exchange.emplace_back("code", std::move(*code));
    exchange.emplace_back("redirect_uri", redirect_uri);
    exchange.emplace_back("code_verifier", std::move(verifier));
    auto answer = co_await request_tokens(*provider, std::move(exchange), setup.token_client);
    if (!answer) co_return std::unexpected(answer.error());
    auto id_token = json_string(*answer, "id_token");
    std::optional<std::string> email = id_token ? email_from_id_token(*id_token) : std::nullopt;
    if (!email) co_return fail_coded(ErrorKind::invalid, "Adresse fehlt");
    auto tokens = parse_token_response(*answer, std::nullopt, unix_now(setup));
    if (!tokens) co_return std::unexpected(tokens.error());
    co_return OAuthSignIn{std::move(*tokens), std::move(*email)};
}

asio::awaitable<Result<std::optional<std::string>>> refresh_account_tokens(AccountWriter& writer, Account& account,
                                                                           OAuthSetup setup) {
    if (!account.oauth) co_return std::optional<std::string>();
    // The margin is already taken off, so a plain comparison does: with expires 4540 the stored
    // token is used at 4539 and refreshed at 4540.
    if (unix_now(setup) < account.oauth->expires) co_return std::optional<std::string>(account.oauth->access);
    auto provider = setup.provider(account.kind);
    if (!provider) co_return fail_coded(ErrorKind::not_found, "Anbieter unbekannt");
    FormPairs refresh;
    refresh.emplace_back("grant_type", "refresh_token");
    refresh.emplace_back("refresh_token", account.oauth->refresh);
    auto answer = co_await request_tokens(*provider, std::move(refresh), setup.token_client);
    if (!answer) co_return std::unexpected(answer.error());
    auto tokens = parse_token_response(*answer, account.oauth->refresh, unix_now(setup));
    if (!tokens) co_return std::unexpected(tokens.error());
    // The new tokens go into a copy first; the caller's account is replaced only after the write
    // succeeded, so a failure leaves its old tokens in place.
    Account refreshed = account;
    refreshed.oauth = std::move(*tokens);
    // The account may have been removed while the provider answered: then nothing is written and the
    // request that asked ends as for a removed account.
    if (auto written = co_await writer.update_account(refreshed); !written) {
        if (written.error().is(ErrorKind::not_found)) co_return fail_coded(ErrorKind::not_found, "Konto nicht mehr vorhanden");
        co_return std::unexpected(written.error());
    }
    account = std::move(refreshed);
    co_return std::optional<std::string>(account.oauth->access);
}

asio::awaitable<Status> StoreAccountWriter::update_account(Account account) {
    // The account is a by-value parameter in this coroutine's frame and stays there until the
    // awaited write ends, so the lambda can hold it by reference. The writer must live that long
    // too.
    auto write = [&] { return store::update_ext_account(store_, account); };
    co_return co_await run_blocking_here(write);
}

}  // namespace vn::bridge
