#include "bridge/private_requests.h"

#include "bridge/private_blobs.h"
#include "bridge/private_jmap.h"
#include "bridge/private_sessions.h"
#include "bridge/replay_journal.h"
#include "bridge/private_changes.h"
#include "common/ascii.h"
#include "common/runtime.h"
#include "state/json_answers.h"
#include "state/state.h"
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

// The batch's answer {"methodResponses": ...} and whether the batch left a trace (a message stored or
// sent); a sign-in the server refused is answered within the batch.
struct BatchAnswer {
    json answer;
    bool committed = false;
};

asio::awaitable<std::expected<BatchAnswer, PrivateError>> run_batch(State& state, PrivateAccountEntry& entry, ByteView body,
                                                                   ReplayJournal* journal) {
    auto parsed = parse_json(body);
    json calls = parsed && parsed->is_object() && parsed->contains("calls") && (*parsed)["calls"].is_array()
                     ? (*parsed)["calls"]
                     : json::array();
    PrivateBatch state_of_batch;
    state_of_batch.journal = journal;
    auto responses = co_await run_private_jmap(calls, state, entry, state_of_batch);
    if (responses) co_return BatchAnswer{json{{"methodResponses", std::move(*responses)}}, state_of_batch.committed};
    entry.session.reset();
    if (responses.error().kind == PrivateError::Kind::unreachable) co_return std::unexpected(std::move(responses.error()));
    json call_id;
    if (!calls.empty() && calls[0].is_array() && calls[0].size() >= 3) call_id = calls[0][2];
    json error{{"description", "Anmeldung bei " + entry.account.email + " abgelehnt: " + responses.error().text},
               {"type", "serverFail"}};
    co_return BatchAnswer{json{{"methodResponses", json::array({json::array({"error", error, call_id})})}}, false};
}

asio::awaitable<std::expected<ApiResponse, PrivateError>> batch(State& state, PrivateAccountEntry& entry,
                                                                const ApiRequest& request) {
    auto answered = co_await run_batch(state, entry, ByteView(request.body), nullptr);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return json_value_response(std::move(answered->answer));
}

// The account's slot, locked; none when the active owner has no such account.
asio::awaitable<std::optional<std::pair<std::shared_ptr<PrivateSlot>, AsyncLock>>> locked_slot(
    const std::shared_ptr<State>& state, const std::string& account_id) {
    auto find = [&state, &account_id] { return find_private_account(*state->store, account_id); };
    auto account = co_await run_blocking_here(find);
    if (!account) co_return std::nullopt;
    auto slot = private_slot(*state, std::move(*account));
    AsyncLock held = co_await slot->mutex.lock();
    co_return std::pair{std::move(slot), std::move(held)};
}

}  // namespace

asio::awaitable<std::expected<ApiResponse, PrivateError>> serve_private_account_request(ApiRequest request,
                                                                                        std::shared_ptr<State> state,
                                                                                        std::string account_id) {
    std::string path = request.path_and_query.substr(0, request.path_and_query.find('?'));
    // Held for the whole request: one account's requests run one after another on its one session.
    auto slot = co_await locked_slot(state, account_id);
    if (!slot) co_return std::unexpected(PrivateError{PrivateError::Kind::login, kAccountGone});
    PrivateAccountEntry& entry = slot->first->entry;
    if (request.method == "POST" && path == "/api/upload") co_return co_await upload(*state, request);
    if (path == "/api/jmap") co_return co_await batch(*state, entry, request);
    if (path.size() >= 10 && path.starts_with("/api/blob/"))
        co_return co_await download_private_blob(*state, entry, request.path_and_query);
    co_return not_found();
}

asio::awaitable<std::expected<ReplayedBatch, PrivateError>> replay_private_batch(std::shared_ptr<State> state,
                                                                                std::string account_id, ByteView body,
                                                                                ReplayJournal& journal) {
    auto slot = co_await locked_slot(state, account_id);
    if (!slot) co_return std::unexpected(PrivateError{PrivateError::Kind::login, kAccountGone});
    auto answered = co_await run_batch(*state, slot->first->entry, body, &journal);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return ReplayedBatch{to_bytes(dump_json(answered->answer)), answered->committed};
}

asio::awaitable<bool> save_replay_progress(ReplayJournal& journal) {
    if (!journal.write) co_return false;
    std::string text = dump_json(journal.progress);
    auto write = [&journal, &text] { return journal.write(text); };
    co_return co_await run_blocking_here(write);
}

}  // namespace vn::bridge
