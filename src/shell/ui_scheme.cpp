#include "shell/ui_scheme.h"

#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "api/local_api.h"
#include "common/ascii.h"
#include "common/fail_fast.h"
#include "common/runtime.h"
#include "shell/asset_files.h"
#include "state/app_commands.h"

namespace vn::shell {

using platform::SchemeRequest;
using platform::SchemeResponder;
using platform::SchemeResponse;

namespace {

struct Target {
    std::string_view path;
    std::string_view path_and_query;
};

// Path and query exactly as received: no percent-decoding, no dot-segment removal, fragment dropped.
Target split_target(std::string_view uri) {
    auto first_of = [&](std::size_t from, auto stop) {
        while (from < uri.size() && !stop(uri[from])) ++from;
        return from;
    };
    auto path_stop = [](char c) { return c == '/' || c == '?' || c == '#'; };
    std::size_t start = 0;
    std::size_t special = first_of(0, path_stop);
    std::size_t colon = uri.find("://");
    if (colon != std::string_view::npos && colon < special) start = first_of(colon + 3, path_stop);
    std::size_t end = first_of(start, [](char c) { return c == '#'; });
    std::string_view rest = uri.substr(start, end - start);
    std::size_t question = rest.find('?');
    return Target{rest.substr(0, question), rest};
}

bool is_protected(std::string_view path) {
    return path.starts_with("/api/") || path.starts_with("/app/") || path.starts_with("/branding/");
}

// The narrowest protected prefix the path lies under ("/api/blob/" before "/api/"), or none.
std::optional<std::string_view> protected_prefix(std::string_view path) {
    for (std::string_view prefix : {"/api/blob/", "/branding/", "/api/", "/app/"})
        if (path.starts_with(prefix)) return prefix;
    return std::nullopt;
}

// The path and query as the gateway will send them: dot segments resolved and the characters the URL
// rules encode encoded, so that the checks below look at the same path the server receives.
std::optional<Url> resolved_target(std::string_view path_and_query) {
    std::string text(kUiOrigin);
    if (!path_and_query.starts_with('/')) text += '/';
    text += path_and_query;
    auto url = Url::parse(text);
    if (!url || url->host() != std::optional<std::string>("varnelo-app-ui.localhost")) return std::nullopt;
    return std::move(*url);
}

// The checks on a protected request, in their order; true refuses it.
bool refused(const SchemeRequest& request, std::string_view path) {
    const std::string* origin = nullptr;
    bool app_header = false;
    for (const auto& [name, value] : request.headers) {
        if (!origin && ascii_iequals(name, "origin")) origin = &value;
        if (ascii_iequals(name, "x-varnelo-app")) app_header = true;
    }
    // An Origin that is not plain visible ASCII cannot be the UI origin: it counts as foreign.
    if (origin && (!http_visible_value(*origin) || *origin != kUiOrigin)) return true;
    bool get_or_head = request.method == "GET" || request.method == "HEAD";
    if (!get_or_head) return !app_header;
    if (path.starts_with("/app/")) return !app_header;
    return !app_header && !path.starts_with("/api/blob/") && !path.starts_with("/branding/");
}

SchemeResponse forbidden() { return SchemeResponse{403, {}, to_bytes(R"({"error":"forbidden"})")}; }

SchemeResponse asset_response(std::string_view path) {
    std::string_view last = path.substr(path.rfind('/') + 1);
    std::string_view key = last.find('.') == std::string_view::npos ? std::string_view("/index.html") : path;
    auto found = find_asset(key);
    if (!found) return SchemeResponse{404, {}, {}};
    SchemeResponse response;
    response.status = 200;
    response.headers.reserve(4);
    response.headers.emplace_back("content-type", asset_content_type(found->name, found->bytes));
    response.headers.emplace_back("x-content-type-options", "nosniff");
    if (key == "/index.html") response.headers.emplace_back("content-security-policy", kContentSecurityPolicy);
    response.headers.emplace_back("access-control-allow-origin", kUiOrigin);
    response.body = std::move(found->bytes);
    return response;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> checked_header_value(std::string_view name, std::string_view value) {
    if (!http_visible_value(value)) return std::nullopt;
    return std::pair<std::string, std::string>(ascii_lowered(name), std::string(value));
}

HeaderPairs grouped_request_headers(const HeaderPairs& headers) {
    // Distinct names in order of first appearance, each with its values.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& [name, value] : headers) {
        if (!http_token(name)) continue;  // not a header a web view can send
        auto pair = checked_header_value(name, value);
        if (!pair) continue;
        auto it = groups.begin();
        while (it != groups.end() && it->first != pair->first) ++it;
        if (it == groups.end()) {
            groups.emplace_back(std::move(pair->first), std::vector<std::string>{});
            it = groups.end() - 1;
        }
        it->second.push_back(std::move(pair->second));
    }
    HeaderPairs out;
    for (auto& [name, values] : groups)
        for (auto& value : values) out.emplace_back(name, std::move(value));
    return out;
}

SchemeResponse build_ui_response(std::uint16_t status, const HeaderPairs& headers, Bytes body) {
    if (status < 100 || status > 999) return SchemeResponse{500, {}, {}};
    SchemeResponse response;
    response.status = status;
    response.headers.reserve(headers.size());
    for (const auto& [name, value] : headers)
        if (http_token(name) && http_field_value(value)) response.headers.emplace_back(name, value);
    response.body = std::move(body);
    return response;
}

namespace {

// Everything but the local API's part: the answer itself for assets and refusals, else the ApiRequest.
std::variant<SchemeResponse, ApiRequest> route(std::shared_ptr<State>& state, SchemeRequest& request) {
    Target target = split_target(request.uri);
    std::string_view raw_path = target.path.empty() ? std::string_view("/") : target.path;
    // Every rule is decided on the resolved path, the one handed on; a protected path that climbs out
    // of the prefix it arrived under ("/api/blob/../../app/x") is refused outright.
    auto resolved = resolved_target(target.path_and_query);
    auto raw_prefix = protected_prefix(raw_path);
    if (!resolved) {
        if (raw_prefix) return forbidden();
        return asset_response(raw_path);
    }
    const std::string& path = resolved->path();
    if (raw_prefix && !path.starts_with(*raw_prefix)) return forbidden();
    if (!is_protected(path)) return asset_response(raw_path);
    if (refused(request, path)) return forbidden();
    // Checked before the body is read any further: the router's own check sees only what came whole.
    if (request.body_too_large || request.body.size() > max_body_of(path)) {
        ApiResponse refusal = too_large_response();
        return build_ui_response(refusal.status, refusal.headers, std::move(refusal.body));
    }

    ApiRequest api;
    api.headers = grouped_request_headers(request.headers);
    api.method = request.method;
    api.path = path;
    api.path_and_query = resolved->path_and_query();
    api.body = std::move(request.body);
    api.state = std::move(state);
    return api;
}

asio::awaitable<SchemeResponse> ask_local_api(ApiRequest api, const LocalApi& local_api) {
    // Two statements, not a conditional expression: g++ 12 mishandles temporaries around co_await there.
    ApiResponse answer;
    if (local_api)
        answer = co_await local_api(std::move(api));
    else
        answer = co_await handle_local_request(std::move(api));
    co_return build_ui_response(answer.status, answer.headers, std::move(answer.body));
}

}  // namespace

asio::awaitable<SchemeResponse> ui_response(std::shared_ptr<State> state, SchemeRequest request,
                                            const LocalApi& local_api) {
    auto routed = route(state, request);
    if (auto* answer = std::get_if<SchemeResponse>(&routed)) co_return std::move(*answer);
    co_return co_await ask_local_api(std::move(std::get<ApiRequest>(routed)), local_api);
}

asio::awaitable<SchemeResponse> ui_response(std::shared_ptr<State> state, SchemeRequest request) {
    LocalApi router;  // empty: handle_local_request
    co_return co_await ui_response(std::move(state), std::move(request), router);
}

asio::awaitable<void> serve_ui_request(std::shared_ptr<State> state, SchemeRequest request, SchemeResponder respond) {
    // Assets and refusals are answered without a further task frame.
    auto routed = route(state, request);
    if (auto* answer = std::get_if<SchemeResponse>(&routed)) {
        respond(std::move(*answer));
        co_return;
    }
    LocalApi router;  // empty: handle_local_request
    SchemeResponse answer = co_await ask_local_api(std::move(std::get<ApiRequest>(routed)), router);
    respond(std::move(answer));
}

Url app_ui_url(std::string_view path) {
    auto url = Url::parse(std::string(kUiOrigin) + std::string(path));
    if (!url) fail_fast("feste Adresse");
    return std::move(*url);
}

std::string url_origin_text(const Url& url) { return url.scheme() + "://" + url.host().value_or(""); }

void spawn_ui_request(platform::Shell& shell, SchemeRequest request, SchemeResponder respond) {
    auto runtime = shell.state<Runtime>();
    if (!runtime) {
        // Start-up manages the run time before any window exists; without it nothing can be served.
        respond(SchemeResponse{500, {}, {}});
        return;
    }
    runtime->spawn(serve_ui_request(managed_state(shell), std::move(request), std::move(respond)));
}

void register_ui_scheme(platform::Shell& shell) {
    platform::Shell* app = &shell;
    // spawn_ui_request only posts to the run time.
    shell.register_threadsafe_scheme(kUiScheme, [app](SchemeRequest request, SchemeResponder respond) {
        spawn_ui_request(*app, std::move(request), std::move(respond));
    });
}

}  // namespace vn::shell
