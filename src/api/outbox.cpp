#include "api/outbox.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "api/events.h"
#include "api/local_api.h"
#include "api/router.h"
#include "bridge/private_accounts.h"
#include "bridge/private_requests.h"
#include "bridge/replay_journal.h"
#include "common/jmap.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "gate/forward.h"
#include "platform/registry.h"
#include "state/json_answers.h"
#include "state/notice.h"
#include "state/state.h"
#include "store/blobs.h"
#include "store/outbox.h"
#include "store/settings.h"

namespace vn {

namespace {

constexpr std::chrono::seconds kLoopInterval{15};
constexpr std::size_t kNoticeLimit = 64 * 1024;
constexpr const char* kFallbackTitle = "Anmeldung abgelaufen";
constexpr const char* kFallbackBody = "Wartende Mails gehen erst nach der Anmeldung hinaus.";
constexpr const char* kUnreadable = "Anfrage unlesbar";
constexpr const char* kStoreStoppedTitle = "Postausgang angehalten";
constexpr const char* kStoreStoppedBody =
    "Eine gesendete Mail ließ sich im Speicher nicht als gesendet vermerken. Sie wird nicht noch einmal "
    "gesendet; die übrigen warten, bis der Speicher wieder schreibt.";

// Marks a row whose request did not go through. A mark that cannot be written leaves the row waiting
// unmarked: nothing of it reached a server, so the next run may send it.
void mark_waiting_row(store::OfflineStore& store, std::int64_t id, std::string_view error) {
    (void)store::set_outbox_error(store, id, error);
}

// The user's notice that the replay stopped because the store would not record a sent row.
void notify_store_stopped(State& state) {
    Notice notice;
    notice.id = "outbox-store";
    notice.title = kStoreStoppedTitle;
    notice.body = kStoreStoppedBody;
    get_desktop_hooks(state)->show_toast(std::move(notice));
}

// What one step of a row's replay leaves the run to do.
enum class Next { next_row, end_run };

// Uploads the row's offline blobs and puts the server's ids into `text`; none when the row may go on to
// its request. After each upload the rewritten text is stored in the row before the local blob goes,
// so that a failure later in the row never leaves a body naming a blob that is gone.
asio::awaitable<std::optional<Next>> upload_blobs(const std::shared_ptr<State>& state, std::uint64_t generation,
                                                  std::int64_t row, std::string& text) {
    store::OfflineStore& store = *state->store;
    for (const std::string& blob_id : store::collect_offline_blob_ids(as_bytes(text))) {
        auto load = [&] { return store::load_offline_blob(store, blob_id); };
        std::optional<store::OfflineBlob> blob = co_await run_blocking_here(load);
        if (!blob) {
            auto mark = [&] { mark_waiting_row(store, row, "Anhang fehlt"); };
            co_await run_blocking_here(mark);
            co_return Next::next_row;
        }
        HeaderPairs headers{{"content-type", blob->kind}};
        RoadResult answer =
            co_await send_internal_request(state, generation, "POST", "/api/upload", std::move(headers), std::move(blob->data));
        if (!answer) co_return Next::end_run;
        if (answer->status == 401) {
            auto notify = [&] { notify_outbox_waiting(*state); };
            co_await run_blocking_here(notify);
            co_return Next::end_run;
        }
        if (answer->status != 200) {
            auto mark = [&] { mark_waiting_row(store, row, "Hochladen: " + std::to_string(answer->status)); };
            co_await run_blocking_here(mark);
            co_return Next::next_row;
        }
        auto parsed = parse_json(answer->body);
        auto server_id = parsed ? json_string(*parsed, "blobId") : std::nullopt;
        if (!server_id) co_return Next::next_row;  // waits for the next run, unmarked
        store::replace_quoted(text, blob_id, *server_id);
        auto keep = [&] {
            // A body not written keeps the local blob: uploading it once more does no harm.
            if (store::log_unwritten("rewritten outbox body", store::store_outbox_body(store, row, text)))
                store::log_unwritten("removal of an uploaded attachment", store::delete_offline_blob(store, blob_id));
        };
        co_await run_blocking_here(keep);
    }
    co_return std::nullopt;
}

// The answer shows that the batch stored or sent something (a non-empty "created" in any response):
// sending it once more would do that again.
bool answer_shows_created(ByteView answer) {
    auto parsed = parse_json(answer);
    if (!parsed || !parsed->is_object()) return false;
    auto responses = parsed->find("methodResponses");
    if (responses == parsed->end() || !responses->is_array()) return false;
    for (const auto& response : *responses) {
        if (!response.is_array() || response.size() < 2 || !response[1].is_object()) continue;
        auto created = response[1].find("created");
        if (created != response[1].end() && created->is_object() && !created->empty()) return true;
    }
    return false;
}

// What became of one row.
enum class RowFate { sent, marked };
// And whether the store failed to record all of it (the row as sent, or the ids later rows may name),
// after its request went through: the run stops there.
struct RowEnd {
    RowFate fate = RowFate::marked;
    bool store_failed = false;
};

// Records that the row's request went through: deleted, or, when the delete fails, marked done by a
// second write. False when neither was written (the store then keeps the row back while the program
// runs, see delete_sent_outbox_row).
bool record_sent_row(store::OfflineStore& store, std::int64_t id) {
    if (store::delete_sent_outbox_row(store, id)) return true;
    return store::set_outbox_done_with_error(store, id, store::kOutboxSentNotRemoved).has_value();
}

// The end of a row whose request was answered 200: sent and deleted, or its error shown; a batch that
// went through (`committed`, or an answer that shows created objects) is done either way and never sent
// as a whole again.
RowEnd finish_row(store::OfflineStore& store, std::int64_t id, ByteView answer, bool committed, ByteView body) {
    if (auto error = jmap_response_error(answer)) {
        if (!committed && !answer_shows_created(answer)) {
            mark_waiting_row(store, id, *error);
            return {RowFate::marked};
        }
        auto recorded = store::record_created_ids(store, id, answer);
        bool marked = store::set_outbox_done_with_error(store, id, *error) || record_sent_row(store, id);
        return {RowFate::marked, !recorded || !marked};
    }
    auto recorded = store::record_created_ids(store, id, answer);
    if (!record_sent_row(store, id)) return {RowFate::sent, true};
    // A private row's uploads stayed here for the bridge; once no row names them they go.
    store::log_unwritten("removal of sent attachments", store::release_unused_offline_blobs(store, body));
    // Later rows that name the ids this one created would go out with ids the server never gave.
    return {RowFate::sent, !recorded};
}

// A private account's row, replayed by the bridge: its offline blobs never go to the user's server, and
// each step that leaves a trace is recorded in the row first. Fails (the row waits) when the account's
// server cannot be reached.
asio::awaitable<std::optional<RowEnd>> replay_private_row(const std::shared_ptr<State>& state, store::OutboxRow& row,
                                                           const std::string& account_id, const std::string& text) {
    store::OfflineStore& store = *state->store;
    bridge::ReplayJournal journal;
    if (row.progress)
        if (auto recorded = parse_json(*row.progress); recorded && recorded->is_object()) journal.progress = std::move(*recorded);
    const std::int64_t id = row.id;
    journal.write = [&store, id](const std::string& progress) {
        return store::log_unwritten("replay progress", store::set_outbox_progress(store, id, progress));
    };
    auto replayed = co_await bridge::replay_private_batch(state, account_id, as_bytes(text), journal);
    if (!replayed) {
        if (retryable(bridge::as_error(replayed.error()))) co_return std::nullopt;
        // The account is gone: the row can never be sent; it is shown with the reason.
        auto mark = [&] { mark_waiting_row(store, id, replayed.error().text); };
        co_await run_blocking_here(mark);
        co_return RowEnd{RowFate::marked};
    }
    auto finish = [&] { return finish_row(store, id, replayed->body, replayed->committed, as_bytes(text)); };
    co_return co_await run_blocking_here(finish);
}

// Ends a run whose sent row the store did not record: the user is told, and the run sends nothing more.
asio::awaitable<std::size_t> stop_for_store(const std::shared_ptr<State>& state, std::size_t sent) {
    auto notify = [&] { notify_store_stopped(*state); };
    co_await run_blocking_here(notify);
    co_return sent;
}

// One replay of the current account's waiting rows. Rows go to the user's server or, for a private
// account, to its own servers; a failure that holds one of these back (no answer, a sign-in that ran out,
// an unreachable private server) holds back only that one's later rows, so that each keeps its order and
// none blocks the others.
asio::awaitable<std::size_t> run_replay(std::shared_ptr<State> state) {
    CurrentAccount current = state->account.with([](CurrentAccount& a) { return a; });
    if (current.key.empty()) co_return 0;
    store::OfflineStore& store = *state->store;
    auto snapshot = [&] { return store::send_outbox_rows(store, current.key); };
    std::vector<store::OutboxRow> rows = co_await run_blocking_here(snapshot);
    std::size_t sent = 0;
    std::set<std::string> held;  // "" the user's server, else the private account's id
    for (store::OutboxRow& row : rows) {
        // Another account became the current one: its rows are not this run's.
        bool same = state->account.with([&](CurrentAccount& a) { return a.key == current.key && a.generation == current.generation; });
        if (!same) co_return sent;
        std::string text = utf8_repaired(ByteView(row.body));
        auto rewrite = [&] { store::rewrite_offline_ids(store, text); };
        co_await run_blocking_here(rewrite);
        const std::int64_t id = row.id;

        auto parsed = parse_json(text);
        std::optional<std::string> private_account = private_account_of_request(row.path, parsed);
        const std::string road = private_account.value_or("");
        if (held.contains(road)) continue;
        if (!private_account && !parsed) {
            // Nobody can tell whose request this is: it never goes to the server.
            auto mark = [&] { mark_waiting_row(store, id, kUnreadable); };
            co_await run_blocking_here(mark);
            continue;
        }
        if (private_account) {
            std::optional<RowEnd> end = co_await replay_private_row(state, row, *private_account, text);
            if (!end) {
                held.insert(road);
                continue;
            }
            if (end->fate == RowFate::sent) {
                ++sent;
                state->outbox_notice_shown.store(false);
            }
            if (end->store_failed) co_return co_await stop_for_store(state, sent);
            continue;
        }
        std::optional<Next> uploaded = co_await upload_blobs(state, current.generation, row.id, text);
        if (uploaded == Next::end_run) {
            held.insert(road);
            continue;
        }
        if (uploaded == Next::next_row) continue;

        HeaderPairs headers{{"content-type", "application/json"}};
        RoadResult answer = co_await send_internal_request(state, current.generation, "POST", row.path, std::move(headers),
                                                           to_bytes(text));
        if (!answer && answer.error().code == gate::forward_error::session_changed) co_return sent;
        if (!answer) {
            held.insert(road);
            continue;
        }
        if (answer->status == 401) {
            auto notify = [&] { notify_outbox_waiting(*state); };
            co_await run_blocking_here(notify);
            held.insert(road);
            continue;
        }
        if (answer->status != 200) {
            auto mark = [&] { mark_waiting_row(store, id, "Status " + std::to_string(answer->status)); };
            co_await run_blocking_here(mark);
            continue;
        }
        auto finish = [&] { return finish_row(store, id, answer->body, false, {}); };
        RowEnd end = co_await run_blocking_here(finish);
        if (end.fate == RowFate::sent) {
            ++sent;
            state->outbox_notice_shown.store(false);
        }
        if (end.store_failed) co_return co_await stop_for_store(state, sent);
    }
    // Only after a run that held nothing back: a row that still waits may name ids of the idmap.
    if (!held.empty()) co_return sent;
    auto tidy = [&] {
        // An id map that could not be cleared names only rows that are gone: it does no harm.
        if (!store::has_pending_outbox(store) && store::outbox_entries(store).empty()) (void)store::clear_idmap(store);
    };
    co_await run_blocking_here(tidy);
    co_return sent;
}

using Outcome = asio::experimental::concurrent_channel<void(asio::error_code, std::size_t)>;

// Ends the flight and hands its outcome to everyone who waited for it, also when the run unwinds.
class FlightEnd {
public:
    explicit FlightEnd(State& state) : state_(state) {}
    ~FlightEnd() {
        std::vector<std::function<void(std::size_t)>> waiters;
        {
            auto flight = state_.outbox_replay.lock();
            flight->running = false;
            waiters.swap(flight->waiters);
        }
        for (auto& w : waiters) w(sent);
    }
    FlightEnd(const FlightEnd&) = delete;
    FlightEnd& operator=(const FlightEnd&) = delete;
    std::size_t sent = 0;

private:
    State& state_;
};

ApiResponse sent_answer(std::size_t sent) { return json_response_ok(json{{"sent", sent}}); }

}  // namespace

asio::awaitable<std::size_t> replay_outbox(std::shared_ptr<State> state) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Outcome> outcome;
    {
        auto flight = state->outbox_replay.lock();
        if (flight->running) {
            // Room for the one message, so that the run can hand it over before this side waits.
            outcome = std::make_shared<Outcome>(executor, 1);
            flight->waiters.push_back([outcome](std::size_t n) { outcome->try_send(asio::error_code{}, n); });
        } else {
            flight->running = true;
        }
    }
    if (outcome) {
        auto [ec, n] = co_await outcome->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        co_return ec ? 0 : n;
    }
    FlightEnd end(*state);
    end.sent = co_await run_replay(state);
    co_return end.sent;
}

void notify_outbox_waiting(State& state) {
    store::OfflineStore& store = *state.store;
    if (store::count_pending_outbox(store) == 0) return;
    if (state.outbox_notice_shown.exchange(true)) return;
    Notice notice;
    notice.id = "outbox-signin";
    notice.title = kFallbackTitle;
    notice.body = kFallbackBody;
    if (auto stored = store::get_setting(store, "outbox_notice")) {
        if (auto texts = parse_json(*stored); texts && texts->is_object()) {
            notice.title = json_string(*texts, "title").value_or(kFallbackTitle);
            notice.body = json_string(*texts, "body").value_or(kFallbackBody);
        }
    }
    get_desktop_hooks(state)->show_toast(std::move(notice));
}

asio::awaitable<void> outbox_flush_loop(std::shared_ptr<State> state) {
    for (;;) {
        co_await state->pause(kLoopInterval);
        co_await bridge::prune_private_sessions(state);
        bool has_account = state->account.with([](CurrentAccount& a) { return !a.key.empty(); });
        auto pending_rows = [&] { return store::has_pending_outbox(*state->store); };
        bool pending = co_await run_blocking_here(pending_rows);
        if (has_account && pending) {
            (void)co_await replay_outbox(state);
            continue;
        }
        if (has_account && state->online.load()) continue;
        // The router sets the online flag and takes up what the server says, as for the interface.
        ApiRequest probe;
        probe.method = "GET";
        probe.path = "/api/app/bootstrap";
        probe.path_and_query = probe.path;
        probe.state = state;
        (void)co_await handle_local_request(std::move(probe));
        if (pending) (void)co_await replay_outbox(state);
    }
}

json outbox_status_list(State& state) { return store::outbox_entry_json(store::outbox_entries(*state.store)); }

void install_outbox_commands(AppCommandHandlers& h) {
    h.install(AppRoute::outbox_flush, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        co_return sent_answer(co_await replay_outbox(c.state));
    });
    h.install(AppRoute::outbox_retry, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        if (auto id = member_id(c.body, "id")) {
            store::OfflineStore& store = *c.state->store;
            std::int64_t row = *id;
            auto retry = [&] { return store::retry_outbox_entry(store, row, store::active_account_key(store)); };
            if (auto retried = co_await run_blocking_here(retry); !retried) {
                store::log_unwritten("outbox retry", std::unexpected(retried.error()));
                co_return refusal_response("store");
            }
        }
        co_return sent_answer(co_await replay_outbox(c.state));
    });
    h.install(AppRoute::outbox_delete, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        if (auto id = member_id(c.body, "id")) {
            store::OfflineStore& store = *c.state->store;
            std::int64_t row = *id;
            auto remove = [&] { return store::delete_outbox_entry(store, row, store::active_account_key(store)); };
            // A row the user deleted must not go out later: a delete not done is no success.
            if (auto removed = co_await run_blocking_here(remove); !removed) {
                store::log_unwritten("outbox delete", std::unexpected(removed.error()));
                co_return refusal_response("store");
            }
        }
        co_return ok_true_response();
    });
    h.install(AppRoute::outbox_notice, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        // The interface's own wording, kept as sent; only a small JSON object is taken.
        if (c.raw.size() > kNoticeLimit) co_return bad_request_response();
        std::string text = utf8_repaired(ByteView(c.raw));
        auto parsed = parse_json_no_duplicates(text);
        if (!parsed || !parsed->is_object()) co_return bad_request_response();
        store::OfflineStore& store = *c.state->store;
        auto keep = [&] { return store::log_unwritten("outbox notice", store::set_setting(store, "outbox_notice", text)); };
        if (!co_await run_blocking_here(keep)) co_return refusal_response("store");
        co_return ok_true_response();
    });
}

}  // namespace vn
