/*
 * Works out which private account a request names, whether its body must be read before it is
 * routed, and whether it must be refused first. The query parameter "account" wins over the body,
 * and the body counts only for "/api/jmap". The overloads differ in how far the body has been
 * read: raw bytes are made into a batch and handed to the batch overload. Refusal takes its facts
 * from the batch when one is passed and otherwise from the request's parsed JSON. On the way back,
 * stored private accounts are merged into the server's account list.
 */
#include "api/router.h"

#include "bridge/private_accounts.h"
#include "common/form_urlencoded.h"
#include "state/app_commands.h"
#include "state/state.h"

namespace vn {

namespace {

// Without a '?' find gives npos and the whole text is kept. The result is a view into the argument
// and must not outlive it.
std::string_view path_of(std::string_view path_and_query) { return path_and_query.substr(0, path_and_query.find('?')); }

// A query account that is not a private id counts as absent, so the callers still look at the
// body.
std::optional<std::string> private_account_of_query(std::string_view path_and_query) {
    if (auto account = query_param(path_and_query, "account"); account && is_private_account_id(*account)) return account;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> private_account_of_request(std::string_view path_and_query, const std::optional<json>& body) {
    if (auto account = private_account_of_query(path_and_query)) return account;
    if (path_of(path_and_query) != "/api/jmap" || !body) return std::nullopt;
    auto id = json_string(*body, "accountId");
    if (id && is_private_account_id(*id)) return id;
    return std::nullopt;
}

std::optional<std::string> private_account_of_request(std::string_view path_and_query, const JmapBatch* batch) {
    if (auto account = private_account_of_query(path_and_query)) return account;
    // An unreadable batch names no account here; refused_request is what answers it with 400.
    if (path_of(path_and_query) != "/api/jmap" || !batch || !batch->readable) return std::nullopt;
    if (batch->account_id && is_private_account_id(*batch->account_id)) return batch->account_id;
    return std::nullopt;
}

std::optional<std::string> private_account_of_request(std::string_view path_and_query, ByteView body) {
    if (auto account = private_account_of_query(path_and_query)) return account;
    if (path_of(path_and_query) != "/api/jmap") return std::nullopt;
    JmapBatch batch = read_jmap_batch(body);
    return private_account_of_request(path_and_query, &batch);
}

bool is_jmap_request(const ApiRequest& request) { return path_of(request.path_and_query) == "/api/jmap"; }

bool body_decides(const ApiRequest& request) {
    const std::string_view path = path_of(request.path_and_query);
    if (path == "/api/jmap") return true;
    return request.method == "POST" &&
           (path == "/api/workspace" || path == "/api/session/switch" || path == "/api/session/accounts");
}

std::optional<ApiResponse> refused_request(const ApiRequest& request, const JmapBatch* batch, bool for_server) {
    if (!body_decides(request)) return std::nullopt;
    // A blank body passes before anything is parsed; otherwise a bodiless GET of "/api/jmap" would
    // get 400 as unreadable.
    if (request.body_blank()) return std::nullopt;
    if (batch) {
        // The bound is tested before readability, so a body that breaks both rules gets 413 and
        // not 400.
        if (batch->over_bound) return too_large_response();
        if (!batch->readable || batch->duplicate_members) return bad_request_response();
        if (!for_server || !batch->object || request.path != "/api/jmap") return std::nullopt;
        if (batch->private_call_account) return bad_request_response();
        return std::nullopt;
    }
    const JsonRead& read = request.json_body();
    // What the router cannot read it cannot keep from the server; two readers of a repeated member
    // could take different accounts, operations or users.
    if (read.over_bound) return too_large_response();
    if (!read.value || read.duplicate_members) return bad_request_response();
    if (!for_server || !read.value->is_object() || request.path != "/api/jmap") return std::nullopt;
    auto calls = read.value->find("calls");
    if (calls == read.value->end() || !calls->is_array()) return std::nullopt;
    // The arguments are a call's second element: ["m", {"accountId": "ext:1"}] is refused, while a
    // call that is no array or has fewer than two elements is passed over.
    for (const json& call : *calls)
        if (call.is_array() && call.size() >= 2)
            if (auto id = json_string(call[1], "accountId"); id && is_private_account_id(*id)) return bad_request_response();
    return std::nullopt;
}

ApiResponse add_private_accounts(State& state, std::string_view path, ApiResponse answer) {
    if (path != "/api/accounts" || answer.status != 200) return answer;
    auto document = parse_json(answer.body);
    // A body of another shape than expected goes back with its own bytes, not written anew.
    if (!document || !document->is_object()) return answer;
    auto accounts = document->find("accounts");
    if (accounts == document->end() || !accounts->is_array()) return answer;
    for (const auto& account : bridge::load_ext_accounts(*state.store))
        accounts->push_back(json{{"external", true}, {"id", account.id}, {"name", account.email}});
    answer.body = to_bytes(dump_json(*document));
    return answer;
}

}  // namespace vn
