// The readings of a local API request that decide its road: the private account it is meant for, and the merging of private accounts into the server's account list.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/api_types.h"
#include "common/json.h"

namespace vn {

// The private account ("ext:...") the request is meant for: the query parameter "account", else for
// "/api/jmap" the body's "accountId".
std::optional<std::string> private_account_of_request(std::string_view path_and_query, ByteView body);
// The same with the body already parsed (none: not JSON).
std::optional<std::string> private_account_of_request(std::string_view path_and_query, const std::optional<json>& body);

// For "/api/accounts" answered 200 with {"accounts":[...]}: one {"external":true,"id","name"} entry per
// private account of the active owner is appended and the document written again. Other answers pass
// unchanged.
ApiResponse add_private_accounts(State& state, std::string_view path, ApiResponse answer);

}  // namespace vn
