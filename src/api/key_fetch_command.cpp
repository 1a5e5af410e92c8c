#include "api/key_fetch_command.h"

#include "api/device_binding.h"
#include "api/local_api.h"
#include "common/runtime.h"
#include "gate/device_key.h"
#include "gate/http_client.h"
#include "secure/keys/key_delivery.h"
#include "state/app_commands.h"
#include "state/json_answers.h"
#include "state/state.h"

namespace vn {

asio::awaitable<ApiResponse> certs_fetch_command(std::shared_ptr<State> state) {
    HeaderPairs headers{{"content-type", "application/json"}};
    // Refused unparsed when larger than any delivery, and read no further than that; the whole body must
    // read as JSON before anything of it is stored.
    RoadResult sent = co_await send_internal_request(state, std::nullopt, "POST", "/api/app/keys", headers,
                                                     to_bytes("{}"), secure::kMaxKeyAnswerBytes);
    if (!sent) co_return refusal_response(sent.error().code == gate::http_error::too_large ? "too_large" : "server");
    // Envelopes are long texts: the tree stays near the size of the answer.
    auto parsed = parse_json_no_duplicates(as_chars(sent->body), secure::kKeyAnswerTreeFactor);
    if (sent->status != 200) {
        auto error = parsed && parsed->is_object() ? json_string(*parsed, "error") : std::nullopt;
        co_return refusal_response(error.value_or("server"));
    }
    // An answer that does not read tells nothing of the keys waiting: the fetch failed, as it does when
    // the server cannot be reached.
    if (!parsed) co_return refusal_response("server");
    json answer = std::move(*parsed);
    auto import = [&]() -> Result<int> {
        auto key = load_or_create_device_key(*state);
        if (!key) return 0;
        return secure::store_delivered_keys(*state->store, *key, answer);
    };
    auto added = co_await run_blocking_here(import);
    if (!added) co_return refusal_response(added.error().code);
    co_return json_response_ok(json{{"ok", true}, {"added", *added}});
}

void install_key_fetch_command(AppCommandHandlers& h) {
    h.install(AppRoute::certs_fetch, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        return certs_fetch_command(std::move(c.state));
    });
}

}  // namespace vn
