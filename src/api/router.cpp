#include "api/router.h"

#include "bridge/private_accounts.h"
#include "common/form_urlencoded.h"
#include "state/state.h"

namespace vn {

namespace {

bool private_id(std::string_view id) { return id.size() >= 4 && id.starts_with("ext:"); }

}  // namespace

std::optional<std::string> private_account_of_request(std::string_view path_and_query, const std::optional<json>& body) {
    if (auto account = query_param(path_and_query, "account"); account && private_id(*account)) return account;
    if (path_and_query.substr(0, path_and_query.find('?')) != "/api/jmap" || !body) return std::nullopt;
    auto id = json_string(*body, "accountId");
    if (id && private_id(*id)) return id;
    return std::nullopt;
}

std::optional<std::string> private_account_of_request(std::string_view path_and_query, ByteView body) {
    if (auto account = query_param(path_and_query, "account"); account && private_id(*account)) return account;
    if (path_and_query.substr(0, path_and_query.find('?')) != "/api/jmap") return std::nullopt;
    return private_account_of_request(path_and_query, parse_json(body));
}

ApiResponse add_private_accounts(State& state, std::string_view path, ApiResponse answer) {
    if (path != "/api/accounts" || answer.status != 200) return answer;
    auto document = parse_json(answer.body);
    if (!document || !document->is_object()) return answer;
    auto accounts = document->find("accounts");
    if (accounts == document->end() || !accounts->is_array()) return answer;
    for (const auto& account : bridge::load_ext_accounts(*state.store))
        accounts->push_back(json{{"external", true}, {"id", account.id}, {"name", account.email}});
    answer.body = to_bytes(dump_json(*document));
    return answer;
}

}  // namespace vn
