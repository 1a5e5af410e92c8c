#include "api/offline_answers.h"

#include <set>

#include "api/offline_writes.h"
#include "common/runtime.h"
#include "common/text_case.h"
#include "state/json_answers.h"
#include "state/state.h"
#include "store/blobs.h"
#include "store/cache_search.h"
#include "store/response_cache.h"

namespace vn {

namespace {

constexpr std::size_t kDetailChars = 120;


const std::string* call_name(const json& call) {
    if (!call.is_array() || call.empty() || !call[0].is_string()) return nullptr;
    return &call[0].get_ref<const std::string&>();
}

const json* call_args(const json& call) { return call.is_array() && call.size() >= 2 ? &call[1] : nullptr; }

json call_id(const json& call) { return call.is_array() && call.size() >= 3 ? call[2] : json(nullptr); }

bool has_call(const std::vector<json>& calls, std::string_view name) {
    for (const auto& call : calls)
        if (const auto* n = call_name(call); n && *n == name) return true;
    return false;
}

// The text of the first text filter, when the first "Email/query" call has one.
std::optional<std::string> query_text(const std::vector<json>& calls) {
    for (const auto& call : calls) {
        const auto* name = call_name(call);
        if (!name || *name != "Email/query") continue;
        const json* args = call_args(call);
        if (!args || !args->is_object()) return std::nullopt;
        auto filter = args->find("filter");
        if (filter == args->end() || !filter->is_object()) return std::nullopt;
        return json_string(*filter, "text");
    }
    return std::nullopt;
}

// At most `limit` Unicode scalar values of UTF-8 text (bytes that continue a sequence do not count).
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == limit) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

ApiResponse with_marker(ApiResponse answer) {
    answer.headers.emplace_back(kOfflineHeader, "1");
    return answer;
}

// The search answer: every query gets the ids, every get the emails, any other call its account.
ApiResponse search_answer(store::OfflineStore& store, const std::vector<json>& calls, const std::string& text) {
    auto found = store::cached_emails_matching(store, lower_case_full(text));
    store::sort_by_received_at(found);
    json emails = json::array();
    json ids = json::array();
    std::set<std::string> seen;
    for (auto& email : found) {
        auto id = json_string(email, "id");
        if (!id || !seen.insert(*id).second) continue;
        ids.push_back(*id);
        emails.push_back(std::move(email));
    }
    ordered_json responses = ordered_json::array();
    for (const auto& call : calls) {
        const auto* name = call_name(call);
        ordered_json args;
        args["accountId"] = "offline";
        if (name && *name == "Email/query") {
            args["ids"] = ids;
            args["total"] = ids.size();
            args["position"] = 0;
            args["queryState"] = "offline";
            args["canCalculateChanges"] = false;
        } else if (name && *name == "Email/get") {
            args["state"] = "offline";
            args["list"] = emails;
            args["notFound"] = ordered_json::array();
        }
        responses.push_back(ordered_json::array({name ? *name : std::string(), std::move(args), ordered_json(call_id(call))}));
    }
    ordered_json out;
    out["methodResponses"] = std::move(responses);
    return with_marker(json_response(200, out));
}

}  // namespace

json empty_offline_get_answers(const std::vector<json>& calls) {
    json out = json::array();
    for (const auto& call : calls) {
        json name = call.is_array() && !call.empty() ? call[0] : json(nullptr);
        json not_found = json::array();
        if (const json* args = call_args(call); args && args->is_object())
            if (auto ids = args->find("ids"); ids != args->end()) not_found = *ids;
        out.push_back(json::array({std::move(name),
                                   json{{"accountId", "offline"}, {"list", json::array()}, {"notFound", std::move(not_found)}},
                                   call_id(call)}));
    }
    return out;
}

ApiResponse answer_offline_now(store::OfflineStore& store, std::string_view account, std::string_view method,
                               std::string_view path, std::string_view request_hash, bool cacheable,
                               const HeaderPairs& headers, ByteView body, std::string_view failure) {
    const bool post = method == "POST";
    if (cacheable) {
        if (auto kept = store::cache_get(store, account, request_hash))
            return with_marker(ApiResponse{kept->status, std::move(kept->headers), std::move(kept->body)});
        if (path != "/api/jmap") return offline_response();
        auto calls = store::jmap_method_calls(body);
        bool only_submission_gets = !calls.empty();
        for (const auto& call : calls) {
            const auto* name = call_name(call);
            only_submission_gets = only_submission_gets && name && *name == "EmailSubmission/get";
        }
        if (only_submission_gets)
            return json_response_ok(json{{"methodResponses", empty_offline_get_answers(calls)}});
        if (auto text = query_text(calls)) return search_answer(store, calls, *text);
        return offline_response();
    }
    if (post && path == "/api/jmap") {
        auto calls = store::jmap_method_calls(body);
        if (has_call(calls, "Email/import") && !has_call(calls, "EmailSubmission/set")) {
            store::log_unwritten("removal of imported uploads", store::release_unused_offline_blobs(store, body));
            return offline_response();
        }
        return queue_offline_write(store, account, path, body);
    }
    if (post && path == "/api/upload") return accept_offline_upload(store, headers, body);
    ordered_json refused;
    refused["error"] = "offline";
    refused["detail"] = first_chars(failure, kDetailChars);
    return json_response(503, refused);
}

asio::awaitable<ApiResponse> answer_offline(std::shared_ptr<State> state, std::string account, std::string method,
                                            std::string path, std::string request_hash, bool cacheable,
                                            HeaderPairs headers, Bytes body, std::string failure) {
    // Unsealing and parsing up to 5000 cached answers, and every database step, stay off the scheduler.
    // The parameters live in this frame until the work is done, so the work borrows them.
    co_return co_await run_blocking_here([&] {
        return answer_offline_now(*state->store, account, method, path, request_hash, cacheable, headers, body, failure);
    });
}

// How long a kept answer's write waits for the writes of the answers that follow it.
constexpr std::chrono::milliseconds kCacheWriteDelay{50};

bool keep_answer(const std::shared_ptr<store::OfflineStore>& store, const std::string& account,
                 const std::string& request_hash, const ApiResponse& answer, std::function<bool()> still_wanted) {
    auto queued = store::queue_cache_put(*store, account, request_hash, {answer.status, answer.headers, answer.body},
                                         std::move(still_wanted));
    if (queued == store::CacheQueued::drain_needed) {
        // The pool's thread is woken a moment after the answer has gone out, not for each answer: the
        // answers kept meanwhile join the same drain (a later answer to the same request replaces the
        // waiting one), and every read of the cache drains first, so nothing reads around them.
        store::drain_cache_writes_after(store, kCacheWriteDelay);
    }
    return queued == store::CacheQueued::over_bound;
}

asio::awaitable<void> relieve_cache_writes(std::shared_ptr<store::OfflineStore> store) {
    co_await run_blocking_here([&] { store::relieve_cache_writes(*store); });
}

}  // namespace vn
