/*
 * Asks a candidate server for its bootstrap document with one GET and sorts the outcome into one
 * of four verdicts. check_server resolves the path against the given URL, fetch_json runs the
 * exchange over a client built for that one request, and check_result turns the verdict into JSON.
 * Nothing is kept between calls; limits, clock and trust roots travel in ProbeOptions, which each
 * call consumes.
 */
#include "gate/server_check.h"

#include <algorithm>

#include "common/ascii.h"
#include "gate/host_map.h"
#include "gate/client_settings.h"
#include "gate/http_client.h"
#include "gate/server_address.h"

namespace vn::gate {

namespace {

bool visible_or_tab(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

ProbeOptions default_probe_options() {
    ProbeOptions options;
    options.connect_to = probe_connect_to();
    return options;
}

asio::awaitable<Result<FetchedDocument>> fetch_json(Url url, ProbeOptions options) {
    std::string text = url.href();
    HttpClientSettings settings = configure_http_client(text);
    settings.connect_timeout = std::chrono::seconds(5);
    settings.total_timeout = options.total_limit;
    settings.redirects = RedirectPolicy{2, true};
    settings.max_body_bytes = kProbeBodyLimit;
    // An oversized body arrives empty instead of failing the request, so check_server, which looks
    // only at status and content type, can still answer found.
    settings.empty_body_when_too_large = true;
    settings.connect_to = std::move(options.connect_to);
    if (options.ca_file) settings.ca_file = std::move(options.ca_file);
    settings.clock = std::move(options.clock);
    // A client of its own: no connection is shared between the discovery, the autodiscover requests and
    // the check.
    auto client = HttpClient::create(std::move(settings));
    if (!client) co_return std::unexpected(client.error());
    HttpRequest request;
    request.url = std::move(text);
    request.headers.push_back({"Accept", "application/json"});
    auto answer = co_await (*client)->send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    FetchedDocument document;
    document.status = answer->status;
    // A type with other bytes is left empty, so check_server finds no "json" in it and even a 200
    // becomes too_old.
    if (auto type = header_value(answer->headers, "content-type"); type && visible_or_tab(*type))
        document.content_type = *type;
    document.body = std::move(answer->body);
    co_return document;
}

asio::awaitable<ServerCheck> check_server(Url url, ProbeOptions options) {
    auto target = Url::parse("/api/app/bootstrap", &url);
    if (!target) co_return ServerCheck::unreachable;
    auto fetched = co_await fetch_json(std::move(*target), std::move(options));
    if (!fetched) {
        // The verdict hangs on the wording of the client's error; if the word disappears from that
        // text, certificate failures turn into unreachable.
        if (ascii_lowered(fetched.error().text()).find("certificate") != std::string::npos) co_return ServerCheck::certificate;
        co_return ServerCheck::unreachable;
    }
    // 401 and 403 count because a server that demands a login has still answered the path. A 404
    // with JSON or a 200 with "text/html" is too_old.
    bool kind = fetched->status == 200 || fetched->status == 401 || fetched->status == 403;
    if (kind && ascii_lowered(fetched->content_type).find("json") != std::string::npos) co_return ServerCheck::found;
    co_return ServerCheck::too_old;
}

json check_result(const Url& url, ServerCheck check) {
    std::string host = server_host_label(url);
    switch (check) {
    case ServerCheck::found:
        return json{{"status", "found"}, {"server", url.href()}, {"host", host}, {"cloud", is_default_server(url)}};
    case ServerCheck::too_old:
        return json{{"status", "too_old"}, {"host", host}};
    case ServerCheck::certificate:
        return json{{"status", "certificate"}, {"host", host}};
    case ServerCheck::unreachable:
        break;
    }
    // Kept outside the switch, which has no default, so that every path returns an answer.
    return json{{"status", "unreachable"}, {"host", host}};
}

}  // namespace vn::gate
