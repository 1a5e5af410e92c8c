#include "api/commands.h"

#include <optional>
#include <utility>

#include "api/events.h"
#include "api/json_answers.h"
#include "api/notice.h"
#include "api/state.h"
#include "common/url.h"
#include "gate/gate.h"

namespace vn {

namespace {

// The pending events, oldest first, as a bare array; the queue is left empty.
ApiResponse events_command(State& state) {
    json list = json::array();
    for (auto& event : take_app_events(state)) list.push_back(std::move(event));
    return json_response_ok(list);
}

// The body of "/app/notify" as a Notice: "id" and "title" required, the rest optional with their empty
// values; unknown members skipped; a member given twice or of the wrong type refuses the body.
std::optional<Notice> read_notice(const Bytes& body) {
    auto parsed = parse_json_no_duplicates(to_string(body));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& o = *parsed;
    auto text = [&](const char* key, bool required, std::string& out) {
        auto it = o.find(key);
        if (it == o.end()) return !required;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    Notice n;
    if (!text("id", true, n.id) || !text("title", true, n.title) || !text("body", false, n.body) ||
        !text("reply_label", false, n.reply_label) || !text("archive_label", false, n.archive_label))
        return std::nullopt;
    if (auto it = o.find("actions"); it != o.end()) {
        if (!it->is_boolean()) return std::nullopt;
        n.actions = it->get<bool>();
    }
    return n;
}

ApiResponse notify_command(State& state, const Bytes& body) {
    auto notice = read_notice(body);
    if (!notice) return json_response_text(400, R"({"error":"bad_request"})");
    get_desktop_hooks(state)->show_toast(std::move(*notice));
    return json_response_text(200, R"({"ok":true})");
}

// "url" of the body: a path (or a link beginning with "//") is taken relative to the current server; only
// web addresses are opened.
ApiResponse open_link_command(State& state, const Bytes& body) {
    auto parsed = parse_json(body);
    std::optional<std::string> text;
    if (parsed && parsed->is_object()) text = json_string(*parsed, "url");
    if (!text) return json_response_text(400, R"({"error":"bad_request"})");
    Result<Url> url = fail("no_url", "");
    if (!text->empty() && text->front() == '/') {
        Url base = gate::current_server_url(*state.gate);
        url = Url::parse(*text, &base);
    } else {
        url = Url::parse(*text);
    }
    if (!url || (url->scheme() != "http" && url->scheme() != "https"))
        return json_response_text(400, R"({"error":"bad_request"})");
    get_desktop_hooks(state)->spawn_open_external(url->href());
    return json_response_text(200, R"({"ok":true})");
}

}  // namespace

// Of the command table only "/app/events", "/app/notify" and "/app/open-link" are built so far; every other path answers as an unknown one.
asio::awaitable<ApiResponse> handle_app_command(std::shared_ptr<State> state, std::string method, std::string path,
                                                Bytes body) {
    if (method != "POST") co_return json_response_text(404, R"({"error":"not_found"})");
    if (path == "/app/events") co_return events_command(*state);
    if (path == "/app/notify") co_return notify_command(*state, body);
    if (path == "/app/open-link") co_return open_link_command(*state, body);
    co_return json_response_text(404, R"({"error":"not_found"})");
}

}  // namespace vn
