#include "api/push_stream.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <utility>

#include <asio.hpp>

#include "api/events.h"
#include "gate/cookie_jar.h"
#include "gate/dpop.h"
#include "gate/forward.h"
#include "gate/http_client.h"
#include "gate/sessions.h"
#include "platform/clock.h"
#include "state/state.h"

namespace vn {

namespace {

constexpr std::chrono::seconds kFirstDelay{5};
constexpr std::chrono::seconds kLongestDelay{30};

enum class AttemptEnd { clean, failure };

// What an attempt takes from the gateway, in one hold of "Sitzung" together with the generation check,
// so that the URL, the client, the key and the cookies all belong to the remembered session.
struct PushSnapshot {
    std::string url;
    std::shared_ptr<gate::HttpClient> client;
    std::shared_ptr<const gate::DeviceKey> key;
    std::string cookie_text;
};

std::optional<PushSnapshot> take_snapshot(gate::Gate& gate, std::uint64_t generation) {
    auto jar = gate.cookies.lock();
    if (gate.generation.load() != generation || jar->empty()) return std::nullopt;
    auto url = Url::parse("/api/push", &*gate.server_url.read());
    if (!url) return std::nullopt;
    return PushSnapshot{url->href(), gate::gate_client(gate), gate::current_device_key(gate), gate::cookie_header(*jar)};
}

asio::awaitable<AttemptEnd> attempt(std::shared_ptr<State> state, const PushStreamOptions& options) {
    gate::Gate& gate = *state->gate;
    const std::uint64_t generation = gate.generation.load();
    auto snap = take_snapshot(gate, generation);
    // The session moved or ended since the check before the attempt: nothing was sent.
    if (!snap) co_return gate.generation.load() != generation || !gate::has_session(gate) ? AttemptEnd::clean
                                                                                         : AttemptEnd::failure;

    gate::HttpRequest request;
    request.url = snap->url;
    request.headers.push_back({"Cookie", snap->cookie_text});
    request.headers.push_back({"Accept", "text/event-stream"});
    if (snap->key) {
        std::uint64_t iat = gate::dpop_issue_time(platform::unix_now(*gate.env.clock), gate.clock_offset.load());
        request.headers.push_back({"DPoP", gate::dpop_proof(*snap->key, "GET", request.url, iat)});
    }
    request.total_timeout = std::chrono::milliseconds(0);
    request.idle_timeout = options.idle_limit;

    // The handlers run on the loop that carries the stream (this task's own run-time loop).
    auto records = std::make_shared<PushRecords>();
    auto overflow = std::make_shared<std::atomic<bool>>(false);
    auto moved = std::make_shared<std::atomic<bool>>(false);
    auto good_head = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<gate::Gate> gate_ref = state->gate;
    auto still_current = [gate_ref, generation, moved] {
        if (gate_ref->generation.load() == generation && gate::has_session(*gate_ref)) return true;
        moved->store(true);
        return false;
    };
    gate::StreamHandlers handlers;
    handlers.on_head = [good_head](const gate::HttpResponse& head) {
        good_head->store(head.status >= 200 && head.status <= 299);
        return good_head->load();
    };
    // Events are appended right here, in stream order: the append is short and the page's wake-up is
    // posted to the main thread without waiting for it.
    handlers.on_data = [records, overflow, still_current, state](ByteView chunk) {
        std::size_t notices = records->feed(chunk);
        for (std::size_t i = 0; i < notices; ++i) push_app_event(*state, json{{"kind", "changed"}});
        if (records->overflowed()) {
            overflow->store(true);
            return false;
        }
        return still_current();
    };
    handlers.keep_going = still_current;

    auto client = snap->client;
    auto result = co_await client->stream(std::move(request), std::move(handlers));
    if (overflow->load()) co_return AttemptEnd::failure;
    if (moved->load()) co_return AttemptEnd::clean;
    if (!result) co_return AttemptEnd::failure;
    co_return good_head->load() ? AttemptEnd::clean : AttemptEnd::failure;
}

}  // namespace

std::size_t PushRecords::feed(ByteView chunk) {
    buffer_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    std::size_t notices = 0;
    std::size_t start = 0;
    while (buffer_.size() - start > 1) {
        std::size_t end = buffer_.find("\n\n", start);
        if (end == std::string::npos) break;
        std::string_view record(buffer_.data() + start, end + 2 - start);
        if (record.find("event: stat") != std::string_view::npos) ++notices;
        start = end + 2;
    }
    buffer_.erase(0, start);
    return notices;
}

PushStreamOptions default_push_stream_options(std::shared_ptr<const platform::SteadyClock> clock) {
    PushStreamOptions options;
    options.wait = [clock = std::move(clock)](std::chrono::seconds delay) -> asio::awaitable<bool> {
        co_await clock->wait_for(delay);
        co_return true;
    };
    return options;
}

asio::awaitable<void> run_push_stream(std::shared_ptr<State> state, PushStreamOptions options) {
    std::chrono::seconds delay = kFirstDelay;
    if (!co_await options.wait(delay)) co_return;
    for (;;) {
        // A server the gateway holds back as unreachable is not tried by the stream either.
        if (gate::has_session(*state->gate) && !gate::server_in_backoff(*state->gate)) {
            AttemptEnd end = co_await attempt(state, options);
            delay = end == AttemptEnd::clean ? kFirstDelay : std::min(delay * 2, kLongestDelay);
        }
        if (!co_await options.wait(delay)) co_return;
    }
}

}  // namespace vn
