#include "fakes/oauth_provider.h"

#include <chrono>

#include "common/encoding.h"
#include "common/form_urlencoded.h"
#include "gate/http_client.h"

namespace vn::test {
namespace {

// A missing name and an empty value both give an empty string; of repeated names the first counts.
std::string first_value(const FormPairs& pairs, const std::string& name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return v;
    return {};
}

FormPairs query_of(const std::string& target) {
    auto q = target.find('?');
    return q == std::string::npos ? FormPairs{} : parse_form(target.substr(q + 1));
}

}  // namespace

std::string make_id_token(const std::string& claims) {
    return base64url_encode(std::string(R"({"alg":"RS256"})")) + "." + base64url_encode(claims) + ".sig";
}

FakeOAuthProvider::FakeOAuthProvider() {
    server_.route("GET", "/authorize", [this](const RecordedRequest& r) {
        auto query = query_of(r.target);
        std::string state;
        {
            std::lock_guard lock(mutex_);
            state = redirect_state_.empty() ? first_value(query, "state") : redirect_state_;
        }
        std::string location = first_value(query, "redirect_uri");
        location += location.ends_with("/") ? "?" : "/?";
        // parse_form has decoded the state, so it is encoded again; a raw "&" in it would
        // otherwise end the parameter early.
        location += std::string("code=") + kCode + "&state=" + form_encode(state);
        return FakeReply(302, "", {{"Location", location}});
    });
    set_token_reply(FakeReply(200, token_answer()));
}

bridge::OAuthProvider FakeOAuthProvider::provider(std::string redirect_host, std::optional<std::string> client_id) const {
    return bridge::OAuthProvider{server_.url() + "/authorize", server_.url() + "/token", "offline_access openid email",
                                 std::move(redirect_host), std::move(client_id), std::nullopt};
}

void FakeOAuthProvider::set_redirect_state(std::string state) {
    std::lock_guard lock(mutex_);
    redirect_state_ = std::move(state);
}

void FakeOAuthProvider::set_token_reply(FakeReply reply) { server_.reply("POST", "/token", std::move(reply)); }

std::string FakeOAuthProvider::token_answer(std::optional<std::string> refresh, const std::string& claims) {
    json j = {{"access_token", "access-1"}, {"expires_in", 3600}, {"id_token", make_id_token(claims)}};
    // Without a refresh token the member is left out entirely, not sent as null.
    if (refresh) j["refresh_token"] = *refresh;
    return dump_json(j);
}

std::vector<FormPairs> FakeOAuthProvider::authorize_queries() const {
    std::vector<FormPairs> out;
    for (const auto& r : server_.requests_to("/authorize")) out.push_back(query_of(r.target));
    return out;
}

std::vector<FormPairs> FakeOAuthProvider::token_forms() const {
    std::vector<FormPairs> out;
    for (const auto& r : server_.requests_to("/token")) out.push_back(parse_form(r.body));
    return out;
}

asio::awaitable<json> FollowingBrowser::start_update_check(std::string) { co_return json{{"available", false}}; }
asio::awaitable<json> FollowingBrowser::start_update_install() { co_return json{{"ok", false}}; }

void FollowingBrowser::spawn_open_external(std::string url) {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    threads_.emplace_back([this, url] {
        gate::HttpClientSettings s;
        s.ca_file = ca_file_;
        s.redirects = {.max_follow = 1, .https_only = false};
        s.total_timeout = std::chrono::seconds(30);
        auto client = gate::HttpClient::create(s);
        if (!client) return;
        gate::HttpRequest r;
        r.url = url;
        // Sent without holding the mutex, so urls() and page() stay usable during a slow request.
        // A failed request leaves the previous page in place.
        auto res = (*client)->send_blocking(r);
        std::lock_guard lock(mutex_);
        if (res) page_ = std::string(res->body.begin(), res->body.end());
    });
}

std::vector<std::string> FollowingBrowser::urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::string FollowingBrowser::page() const {
    std::lock_guard lock(mutex_);
    return page_;
}

void FollowingBrowser::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // The threads are taken out under the lock but joined outside it: each one locks the mutex
        // to store its page, so joining while holding it would deadlock. A second call finds an
        // empty list and returns at once.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

}  // namespace vn::test
