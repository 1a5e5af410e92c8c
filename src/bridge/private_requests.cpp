#include "bridge/private_requests.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "bridge/private_blobs.h"
#include "bridge/private_changes.h"
#include "bridge/private_jmap.h"
#include "bridge/private_sessions.h"
#include "bridge/replay_journal.h"
#include "common/ascii.h"
#include "common/runtime.h"
#include "platform/clock.h"
#include "state/app_commands.h"
#include "state/json_answers.h"
#include "state/state.h"
#include "store/blobs.h"

namespace vn::bridge {

namespace {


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
    if (!id) {
        store::log_unwritten("private upload", std::unexpected(id.error()));
        co_return json_response_text(500, R"({"error":"unknown"})");
    }
    co_return json_value_response(json{{"blobId", *id}, {"size", request.body.size()}, {"type", type}});
}

// The call id of the batch's first call, when it has one.
json first_call_id(const json& calls) {
    if (!calls.empty() && calls[0].is_array() && calls[0].size() >= 3) return calls[0][2];
    return nullptr;
}

// A batch answered with one "serverFail" under its first call's id.
json batch_failure_answer(const json& calls, std::string description) {
    json error{{"description", std::move(description)}, {"type", "serverFail"}};
    return json{{"methodResponses", json::array({json::array({"error", error, first_call_id(calls)})})}};
}

ApiResponse batch_failure(const json& calls, std::string description) {
    return json_value_response(batch_failure_answer(calls, std::move(description)));
}

// The "calls" of a batch's parsed body; none (an empty list) when it has none.
const json& batch_calls(const std::optional<json>& body) {
    static const json none = json::array();
    if (!body || !body->is_object()) return none;
    auto it = body->find("calls");
    return it != body->end() && it->is_array() ? *it : none;
}

// The batch's answer {"methodResponses": ...}; `run` tells whether the batch left a trace (a message
// stored or sent), also when the caller cancelled it. A sign-in the server refused is answered within
// the batch.
asio::awaitable<std::expected<json, PrivateError>> run_batch(State& state, PrivateAccountEntry& entry, const json& calls,
                                                             PrivateBatch& run) {
    auto responses = co_await run_private_jmap(calls, state, entry, run);
    if (responses) co_return json{{"methodResponses", std::move(*responses)}};
    entry.session.reset();
    if (responses.error().kind == PrivateError::Kind::unreachable) co_return std::unexpected(std::move(responses.error()));
    co_return batch_failure_answer(calls, "Anmeldung bei " + entry.account.email + " abgelehnt: " + responses.error().text);
}

using Served = std::expected<ApiResponse, PrivateError>;

asio::awaitable<Served> serve(State& state, PrivateAccountEntry& entry, const ApiRequest& request, const std::string& path,
                              PrivateBatch& run) {
    if (request.method == "POST" && path == "/api/upload") co_return co_await upload(state, request);
    if (path == "/api/jmap") {
        auto answered = co_await run_batch(state, entry, batch_calls(request.json_body().value), run);
        if (!answered) co_return std::unexpected(std::move(answered.error()));
        co_return json_value_response(std::move(*answered));
    }
    if (path.size() >= 10 && path.starts_with("/api/blob/"))
        co_return co_await download_private_blob(state, entry, request.path_and_query);
    co_return not_found_response();
}

// The account's slot, locked; none when the active owner has no such account.
// The account's slot, none when the account is gone; with `arrived` the time on the entry's clock before
// the wait for its lock.
asio::awaitable<std::optional<std::pair<std::shared_ptr<PrivateSlot>, AsyncLock>>> locked_slot(
    const std::shared_ptr<State>& state, const std::string& account_id, SteadyTime* arrived = nullptr) {
    auto find = [&state, &account_id] { return find_private_account(*state->store, account_id); };
    auto account = co_await run_blocking_here(find);
    if (!account) co_return std::nullopt;
    auto slot = private_slot(*state, std::move(*account));
    if (arrived) *arrived = slot->entry.net.time().now();
    AsyncLock held = co_await slot->mutex.lock();
    co_return std::pair{std::move(slot), std::move(held)};
}

}  // namespace

asio::awaitable<std::expected<ApiResponse, PrivateError>> serve_private_account_request(ApiRequest request,
                                                                                        std::shared_ptr<State> state,
                                                                                        std::string account_id) {
    std::string path = request.path_and_query.substr(0, request.path_and_query.find('?'));
    // Taken before any wait: a sign-out while the request waits makes what it fetched nobody's.
    const RawMessageOwner owner = raw_message_owner(*state);
    // Held for the whole request: one account's requests run one after another on its one session.
    SteadyTime started{};
    auto locked = co_await locked_slot(state, account_id, &started);
    if (!locked) co_return std::unexpected(PrivateError{PrivateError::Kind::login, kAccountGone});
    auto& slot = locked->first;
    // The request as a whole has a time limit (counted from its arrival), however many commands it needs.
    struct RequestEnd {
        PrivateAccountEntry& entry;
        ~RequestEnd() {
            set_request_deadline(entry, std::nullopt);
            entry.owner.reset();
        }
    } request_end{slot->entry};
    // The wait for the account's lock counts against it, on the entry's clock as the rest.
    const auto& net = slot->entry.net;
    set_request_deadline(slot->entry, started + net.request);
    slot->entry.owner = owner;
    const PrivateError ending{PrivateError::Kind::unreachable, kProgramEnding};
    if (state->private_requests_stopped) co_return std::unexpected(ending);

    // The work races a timer that only a quit ends (stop_private_requests): then the work is cancelled
    // where it waits and the request is answered at once.
    auto quit = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
    {
        std::lock_guard guard(slot->stop_mutex);
        // A new expiry also ends a wait that has not begun yet.
        slot->stop = [quit] {
            asio::post(quit->get_executor(), [quit] { quit->expires_at(asio::steady_timer::time_point::min()); });
        };
    }
    if (state->private_requests_stopped) quit->expires_at(asio::steady_timer::time_point::min());
    using namespace asio::experimental::awaitable_operators;
    PrivateBatch run;  // outlives the cancelled work, which may have sent or stored mail already
    auto outcome = co_await (serve(*state, slot->entry, request, path, run) ||
                             quit->async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    {
        std::lock_guard guard(slot->stop_mutex);
        slot->stop = nullptr;
    }
    // A session left to the end of the run time would be closed into loops already gone.
    if (state->private_requests_stopped) slot->entry.session.reset();
    if (outcome.index() == 1) {
        // Handed back, a batch that already sent or stored mail would be queued and run again later.
        if (run.committed) {
            co_return batch_failure(batch_calls(request.json_body().value), kProgramEnding);
        }
        co_return std::unexpected(ending);
    }
    co_return std::move(std::get<0>(outcome));
}

asio::awaitable<std::expected<ReplayedBatch, PrivateError>> replay_private_batch(std::shared_ptr<State> state,
                                                                                std::string account_id, ByteView body,
                                                                                ReplayJournal& journal) {
    auto slot = co_await locked_slot(state, account_id);
    if (!slot) co_return std::unexpected(PrivateError{PrivateError::Kind::login, kAccountGone});
    PrivateBatch run;
    run.journal = &journal;
    auto parsed = parse_json(body);
    auto answered = co_await run_batch(*state, slot->first->entry, batch_calls(parsed), run);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return ReplayedBatch{to_bytes(dump_json(*answered)), run.committed};
}

asio::awaitable<bool> save_replay_progress(ReplayJournal& journal) {
    if (!journal.write) co_return false;
    std::string text = dump_json(journal.progress);
    auto write = [&journal, &text] { return journal.write(text); };
    co_return co_await run_blocking_here(write);
}

}  // namespace vn::bridge
