/*
 * Learns the shape of a full message fetch from one JMAP request and reuses it to fill the
 * response cache with messages a later query lists. A request with a full fetch id only replaces
 * the template in State. Another one has its answer searched for ids, and if a template exists and
 * no prefetch runs, a job is spawned on the current Runtime. The task puts each id into the
 * template body, skips what the cache holds, and forwards and stores the rest one by one. The
 * running flag in State is claimed before the spawn and released when the task ends.
 */
#include "api/prefetch.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "gate/forward.h"
#include "platform/registry.h"
#include "state/state.h"
#include "store/offline_store.h"
#include "store/response_cache.h"

namespace vn {

namespace {

constexpr std::size_t kMaxIds = 50;
// Waited only after an answer was stored, so a full list of 50 new messages adds 50 x 120 ms = 6 s
// of pauses, while cached ids pass without delay.
constexpr std::chrono::milliseconds kPauseAfterStored{120};

// Owns copies of its data, because the task runs on after the call whose views and references it
// was built from.
struct PrefetchJob {
    std::string template_id;
    Bytes template_body;
    std::vector<std::string> ids;
    std::string account;
    HeaderPairs headers;
    std::shared_ptr<State> state;
    std::uint64_t generation = 0;
};

// The listed ids of the first Email/query answer, at most the first 50 elements, the strings among them.
std::vector<std::string> queried_ids(ByteView answer) {
    auto parsed = parse_json(answer);
    if (!parsed || !parsed->is_object()) return {};
    auto responses = parsed->find("methodResponses");
    if (responses == parsed->end() || !responses->is_array()) return {};
    for (const json& r : *responses) {
        // The size test must stay ahead of r[0] and r[1], which need both elements to exist.
        if (!r.is_array() || r.size() < 2 || !r[0].is_string() || r[0].get_ref<const std::string&>() != "Email/query" ||
            !r[1].is_object())
            continue;
        auto ids = r[1].find("ids");
        if (ids == r[1].end() || !ids->is_array()) continue;
        std::vector<std::string> out;
        for (std::size_t i = 0; i < ids->size() && i < kMaxIds; ++i)
            if ((*ids)[i].is_string()) out.push_back((*ids)[i].get<std::string>());
        return out;
    }
    return {};
}

// Text put in is not searched again. `from` must not be empty, or `pos` would never advance.
// Replacing "M1" with "M2", quotes included, in ["M1"] hits at 1, copies the bracket, adds the new
// text and resumes at 5.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out += to;
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

// Clears the running flag however the task ends.
struct RunningFlag {
    std::shared_ptr<State> state;
    ~RunningFlag() {
        // The store comes before the notify, so that a woken waiter reads false.
        state->prefetch_running.store(false);
        state->prefetch_running.notify_all();
    }
};

asio::awaitable<void> prefetch_task(std::shared_ptr<PrefetchJob> job) {
    RunningFlag running{job->state};
    State& state = *job->state;
    const std::string text = utf8_repaired(
        std::string_view(reinterpret_cast<const char*>(job->template_body.data()), job->template_body.size()));
    // The quotes keep the template id M1 from matching inside a longer id such as M12.
    const std::string search = "\"" + job->template_id + "\"";
    if (state.session_changes_in_flight.load() != 0 || state.gate->generation.load() != job->generation) co_return;
    store::OfflineStore& store = *state.store;
    for (const std::string& id : job->ids) {
        // Checked again for each id, since the active account can change while the task is
        // suspended.
        if (store::active_account_key(store) != job->account) co_return;
        std::string body = text;
        replace_all(body, search, "\"" + id + "\"");
        // Hashed from the exact body sent below; the lookup and the later put share this key.
        const std::string part = store::cache_request_hash("POST", "/api/jmap", as_bytes(body));
        if (!job->account.empty()) {
            auto cached = [&] { return store::cache_contains(store, job->account, part); };
            if (co_await run_blocking_here(cached)) continue;
        }
        auto answer = co_await gate::forward_to_server(state.gate, job->generation, "POST", "/api/jmap", job->headers,
                                                       to_bytes(body), false);
        // One failed or non-200 answer ends the whole run, not just this id.
        if (!answer || answer->status != 200) co_return;
        auto keep = [&] { return store::log_unwritten("prefetched answer", store::cache_put(store, job->account, part, answer->status, answer->headers, answer->body)); };
        // A store that takes no answer would only see the rest of the list fetched for nothing.
        if (!co_await run_blocking_here(keep)) co_return;
        co_await state.env.steady->wait_for(kPauseAfterStored);
    }
}

}  // namespace

bool is_jmap_id(std::string_view id) {
    if (id.empty() || id.size() > 255) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

void inspect_jmap_for_prefetch(const std::shared_ptr<State>& state, ByteView request_body, ByteView answer_body,
                               const HeaderPairs& request_headers, std::uint64_t generation, std::string_view account) {
    inspect_jmap_for_prefetch(state, request_body, read_jmap_batch(request_body), answer_body, request_headers,
                              generation, account);
}

void inspect_jmap_for_prefetch(const std::shared_ptr<State>& state, ByteView request_body, const JmapBatch& batch,
                               ByteView answer_body, const HeaderPairs& request_headers, std::uint64_t generation,
                               std::string_view account) {
    if (batch.full_fetch_id) {
        PrefetchTemplate fresh{*batch.full_fetch_id, Bytes(request_body.begin(), request_body.end())};
        state->prefetch_template.with([&](std::optional<PrefetchTemplate>& t) { t = std::move(fresh); });
        return;
    }
    // Without a template, or with a prefetch running, nothing would start: the answer is not read.
    if (state->prefetch_running.load() ||
        !state->prefetch_template.with([](std::optional<PrefetchTemplate>& t) { return t.has_value(); }))
        return;
    std::vector<std::string> ids = queried_ids(answer_body);
    // Only ids of the JMAP form are spliced into a request: any other text could change its JSON.
    std::erase_if(ids, [](const std::string& id) { return !is_jmap_id(id); });
    if (ids.empty()) return;
    // The exchange settles the race left open by the earlier load: one caller sees false and owns
    // the flag. From here each path must clear it or hand it to the task.
    if (state->prefetch_running.exchange(true)) return;
    auto job = std::make_shared<PrefetchJob>();
    // The template may have been replaced since the first look, so id and body are copied in one
    // hold and belong together.
    bool have_template = state->prefetch_template.with([&](std::optional<PrefetchTemplate>& t) {
        if (!t) return false;
        job->template_id = t->id;
        job->template_body = t->body;
        return true;
    });
    Runtime* runtime = Runtime::current();
    if (!have_template || !runtime) {
        state->prefetch_running.store(false);
        return;
    }
    job->ids = std::move(ids);
    job->account = std::string(account);
    job->headers = request_headers;
    job->state = state;
    job->generation = generation;
    runtime->spawn(prefetch_task(std::move(job)));
}

}  // namespace vn
