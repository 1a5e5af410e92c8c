// The readings of a local API request that decide its road: the private account it is meant for, and the merging of private accounts into the server's account list.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "api/jmap_batch.h"
#include "common/api_types.h"
#include "common/json.h"

namespace vn {

// The private account ("ext:...") the request is meant for: the query parameter "account", else for
// "/api/jmap" the body's "accountId".
std::optional<std::string> private_account_of_request(std::string_view path_and_query, ByteView body);
// The same with the body already parsed (none: not JSON).
std::optional<std::string> private_account_of_request(std::string_view path_and_query, const std::optional<json>& body);
// The same with the batch of a "/api/jmap" request already read (none for any other request).
std::optional<std::string> private_account_of_request(std::string_view path_and_query, const JmapBatch* batch);

// The request is one for "/api/jmap" (its path, the query left aside): its body is read as a JmapBatch.
bool is_jmap_request(const ApiRequest& request);

// Whether the router reads this request's body to decide its road, its cache key or its bookkeeping:
// "/api/jmap" whatever the method, and the POST of "/api/workspace", "/api/session/switch" and
// "/api/session/accounts".
bool body_decides(const ApiRequest& request);

// The answer for a request refused before any road, none when it may go on. Where the body decides, a
// body that is not blank must read as one JSON text: one that does not (broken, text after it,
// comments, invalid UTF-8, nested deeper than the reader goes) or repeats a member name is refused with
// 400, one whose tree would pass the reader's bound with 413. An escape of a lone surrogate is no
// refusal: the text goes on as the page wrote it, and the router reads U+FFFD in its place. A
// "/api/jmap" batch meant for the server is also refused when one of its calls names a private account
// as "accountId". `batch`: the body of a "/api/jmap" request as read_jmap_batch read it (none for any
// other request, whose body is read through request.json_body()).
std::optional<ApiResponse> refused_request(const ApiRequest& request, const JmapBatch* batch, bool for_server);

// For "/api/accounts" answered 200 with {"accounts":[...]}: one {"external":true,"id","name"} entry per
// private account of the active owner is appended and the document written again. Other answers pass
// unchanged.
ApiResponse add_private_accounts(State& state, std::string_view path, ApiResponse answer);

}  // namespace vn
