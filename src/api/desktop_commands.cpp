#include "api/desktop_commands.h"

#include <optional>
#include <utility>

#include <asio.hpp>

#include "api/events.h"
#include "api/outbox.h"
#include "common/runtime.h"
#include "common/url.h"
#include "gate/gate.h"
#include "state/json_answers.h"
#include "state/notice.h"
#include "state/state.h"
#include "store/settings.h"

namespace vn {

namespace {


// The note the page sends when its HTML check worker could not start; nothing is kept of it.
ApiResponse note_command(const Bytes& raw) {
    constexpr std::string_view kCode = "html-check-worker-unavailable";
    if (raw.size() <= 128) {
        auto parsed = parse_json_no_duplicates(to_string(raw));
        if (parsed && json_string(*parsed, "code") == kCode) return ok_true_response();
    }
    return json_response_text(400, R"({"error":"unknown"})");
}

ApiResponse badge_command(State& state, const json& body) {
    get_desktop_hooks(state)->set_taskbar_badge(member_count(body, "count").value_or(0));
    return ok_true_response();
}

ApiResponse status_command(State& state, json outbox) {
    return json_response_ok(json{{"version", VARNELO_VERSION},
                                 {"platform", "windows"},
                                 {"online", state.online.load()},
                                 {"outbox", std::move(outbox)}});
}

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
    if (!notice) return bad_request_response();
    get_desktop_hooks(state)->show_toast(std::move(*notice));
    return ok_true_response();
}

ApiResponse settings_command(State& state, const json& body) {
    auto hooks = get_desktop_hooks(state);
    // A choice the store could not keep is no success: the next start would not know it.
    bool kept = true;
    if (auto on = member_flag(body, "autostart")) hooks->set_autostart(*on);
    if (auto on = member_flag(body, "background")) {
        state.background = *on;
        kept = store::log_unwritten("background setting", store::set_setting(*state.store, "background", *on ? "1" : "0")) && kept;
    }
    if (member_flag(body, "defaultMail") == true) hooks->make_default_mail_client();
    if (auto channel = member_text(body, "channel"))
        kept = store::log_unwritten("update channel", store::set_setting(*state.store, "channel", normalize_update_channel(*channel))) && kept;
    if (!kept) return refusal_response("store");
    return json_response_ok(json{{"autostart", hooks->is_autostart_enabled()},
                                 {"background", state.background.load()},
                                 {"defaultMail", hooks->is_default_mail_client()},
                                 {"channel", update_channel(state)},
                                 {"updatesOff", state.policies.disable_updates}});
}

// "url" of the body: a path (or a link beginning with "//") is taken relative to the current server; only
// web addresses are opened.
ApiResponse open_link_command(State& state, const json& body) {
    auto text = member_text(body, "url");
    if (!text) return bad_request_response();
    Result<Url> url = fail(ErrorKind::not_found);
    if (!text->empty() && text->front() == '/') {
        Url base = gate::current_server_url(*state.gate);
        url = Url::parse(*text, &base);
    } else {
        url = Url::parse(*text);
    }
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return bad_request_response();
    get_desktop_hooks(state)->spawn_open_external(url->href());
    return ok_true_response();
}

// The permission question may block (the desktop asks the user): it runs off the scheduler's threads.
asio::thread_pool& question_pool() {
    static asio::thread_pool pool(1);
    return pool;
}

asio::awaitable<ApiResponse> notifications_ask_command(std::shared_ptr<State> state) {
    auto hooks = get_desktop_hooks(*state);
    bool granted = false;
    auto here = co_await asio::this_coro::executor;
    // Named, not a temporary of the awaiting expression: g++ 12 destroys such temporaries twice.
    auto ask = [hooks]() -> asio::awaitable<bool> { co_return hooks->notification_permission(); };
    try {
        auto asked = asio::co_spawn(question_pool(), std::move(ask), asio::bind_executor(here, asio::use_awaitable));
        granted = co_await std::move(asked);
    } catch (...) {
        granted = false;
    }
    co_return json_response_ok(json{{"granted", granted}});
}

asio::awaitable<ApiResponse> update_check_command(std::shared_ptr<State> state) {
    if (state->policies.disable_updates) co_return json_response_ok(json{{"available", false}, {"managed", true}});
    // The hooks stay referenced until the answer is built.
    auto hooks = get_desktop_hooks(*state);
    std::string channel = update_channel(*state);
    auto pending = hooks->start_update_check(std::move(channel));
    json result = co_await std::move(pending);
    co_return json_response_ok(result);
}

asio::awaitable<ApiResponse> update_install_command(std::shared_ptr<State> state) {
    if (state->policies.disable_updates) co_return json_response_ok(json{{"error", "managed"}, {"ok", false}});
    auto hooks = get_desktop_hooks(*state);
    json result = co_await hooks->start_update_install();
    co_return json_response_ok(result);
}

// A handler that needs nothing to await.
template <class F>
AppCommandHandler at_once(F f) {
    return [f = std::move(f)](AppCommandCall call) -> asio::awaitable<ApiResponse> { co_return f(call); };
}

}  // namespace

std::string normalize_update_channel(std::string_view channel) { return channel == "vorab" ? "vorab" : "stabil"; }

std::string update_channel(State& state) {
    if (auto fixed = policy_update_channel(state.policies)) return *fixed;
    return normalize_update_channel(store::get_setting(*state.store, "channel").value_or(""));
}

void install_desktop_commands(AppCommandHandlers& h) {
    h.install(AppRoute::note, at_once([](AppCommandCall& c) { return note_command(c.raw); }));
    h.install(AppRoute::badge, at_once([](AppCommandCall& c) { return badge_command(*c.state, c.body); }));
    h.install(AppRoute::status, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        auto list = [&] { return outbox_status_list(*c.state); };
        json outbox = co_await run_blocking_here(list);
        co_return status_command(*c.state, std::move(outbox));
    });
    h.install(AppRoute::events, at_once([](AppCommandCall& c) { return events_command(*c.state); }));
    h.install(AppRoute::notify, at_once([](AppCommandCall& c) { return notify_command(*c.state, c.raw); }));
    h.install(AppRoute::settings, at_once([](AppCommandCall& c) { return settings_command(*c.state, c.body); }));
    h.install(AppRoute::open_link, at_once([](AppCommandCall& c) { return open_link_command(*c.state, c.body); }));
    h.install(AppRoute::notifications_ask,
              [](AppCommandCall c) { return notifications_ask_command(std::move(c.state)); });
    h.install(AppRoute::update_check, [](AppCommandCall c) { return update_check_command(std::move(c.state)); });
    h.install(AppRoute::update_install, [](AppCommandCall c) { return update_install_command(std::move(c.state)); });
}

}  // namespace vn
