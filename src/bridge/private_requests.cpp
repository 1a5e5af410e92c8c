#include "bridge/private_requests.h"

#include "api/json_answers.h"
#include "api/state.h"
#include "bridge/private_blobs.h"
#include "bridge/private_jmap.h"
#include "bridge/private_sessions.h"
#include "common/ascii.h"
#include "common/runtime.h"
#include "store/blobs.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vn::bridge {

namespace {

ApiResponse not_found() { return json_response_text(404, R"({"error":"not_found"})"); }

// The upload is kept sealed in the store's blob table; nothing of it goes to the IMAP server.
asio::awaitable<ApiResponse> upload(State& state, const ApiRequest& request) {
    std::string type = "application/octet-stream";
    for (const auto& [name, value] : request.headers)
        if (ascii_iequals(name, "content-type")) {
            type = value;
            break;
        }
    auto keep = [&state, &type, &request] { return store::store_offline_blob(*state.store, type, ByteView(request.body)); };
    auto id = co_await run_blocking_here(keep);
    // An upload the store could not keep gets no id that would name nothing later.
    if (!id) co_return json_response_text(500, R"({"error":"unknown"})");
    co_return json_value_response(json{{"blobId", *id}, {"size", request.body.size()}, {"type", type}});
}

asio::awaitable<std::expected<ApiResponse, PrivateError>> batch(State& state, PrivateAccountEntry& entry,
                                                                const ApiRequest& request) {
    auto body = parse_json(ByteView(request.body));
    json calls = body && body->is_object() && body->contains("calls") && (*body)["calls"].is_array() ? (*body)["calls"]
                                                                                                    : json::array();
    auto responses = co_await run_private_jmap(calls, state, entry);
    if (responses) co_return json_value_response(json{{"methodResponses", std::move(*responses)}});
    entry.session.reset();
    if (responses.error().kind == PrivateError::Kind::unreachable) co_return std::unexpected(std::move(responses.error()));
    json call_id;
    if (!calls.empty() && calls[0].is_array() && calls[0].size() >= 3) call_id = calls[0][2];
    json error{{"description", "Anmeldung bei " + entry.account.email + " abgelehnt: " + responses.error().text},
               {"type", "serverFail"}};
    co_return json_value_response(json{{"methodResponses", json::array({json::array({"error", error, call_id})})}});
}

}  // namespace

asio::awaitable<std::expected<ApiResponse, PrivateError>> serve_private_account_request(ApiRequest request,
                                                                                        std::shared_ptr<State> state,
                                                                                        std::string account_id) {
    std::string path = request.path_and_query.substr(0, request.path_and_query.find('?'));
    auto find = [&state, &account_id] { return find_private_account(*state->store, account_id); };
    auto account = co_await run_blocking_here(find);
    if (!account) co_return std::unexpected(PrivateError{PrivateError::Kind::login, kAccountGone});

    const auto started = std::chrono::steady_clock::now();
    auto slot = private_slot(*state, std::move(*account));
    // Held for the whole request: one account's requests run one after another on its one session.
    AsyncLock held = co_await slot->mutex.lock();
    // The request as a whole has a time limit (counted from its arrival), however many commands it needs.
    struct RequestEnd {
        PrivateAccountEntry& entry;
        ~RequestEnd() { set_request_deadline(entry, std::nullopt); }
    } request_end{slot->entry};
    set_request_deadline(slot->entry, started + slot->entry.net.request);
    if (request.method == "POST" && path == "/api/upload") co_return co_await upload(*state, request);
    if (path == "/api/jmap") co_return co_await batch(*state, slot->entry, request);
    if (path.size() >= 10 && path.starts_with("/api/blob/"))
        co_return co_await download_private_blob(*state, slot->entry, request.path_and_query);
    co_return not_found();
}

}  // namespace vn::bridge
