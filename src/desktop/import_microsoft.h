// "/app/import/microsoft": a sign-in at Microsoft for this one import, then the inbox rules, the
// top-level folders (to name move targets) and the categories read from Microsoft Graph. Nothing is
// kept: the token serves these three requests and is dropped; it never reaches an answer or a log.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "bridge/oauth.h"
#include "common/api_types.h"
#include "common/json.h"
#include "common/result.h"

namespace vn {
struct State;
}

namespace vn::desktop {

using GraphFolders = std::map<std::string, std::string>;

// The scope of the import: sign-in, mailbox settings and mail, read only.
extern const std::string_view kGraphImportScope;

// One Graph message rule as an imported rule, or none without a usable condition or action.
std::optional<json> graph_rule_value(const json& rule, const GraphFolders& folders);
// One Graph category, or none without a text "displayName".
std::optional<json> graph_category_value(const json& category);
// The conversions over an answer's "value" array; none there gives an empty list.
json collect_graph_rules(const json& answer, const GraphFolders& folders);
json collect_graph_categories(const json& answer);
// id to display name of a folder listing's "value" elements; a later id wins.
GraphFolders graph_folder_map(const json& answer);

// Where the import talks to. Only tests change it: the installed command uses the defaults.
struct GraphImportSetup {
    bridge::OAuthSetup oauth;
    std::string graph_base = "https://graph.microsoft.com";
    std::optional<std::string> ca_file;  // none: the system's trust roots
    std::chrono::milliseconds limit{std::chrono::seconds(60)};  // per Graph request
};

// GET of base + "/v1.0/me/" + path with the bearer token: the body as JSON whatever the status. Errors:
// "graph_base" (not https), the HTTP client's codes, "unverstaendliche Antwort" (no JSON).
asio::awaitable<Result<json>> graph_get(const GraphImportSetup& setup, const std::string& access_token,
                                        const std::string& path);

// {"source":{...}} or {"error":"sign_in"}, status 200.
asio::awaitable<ApiResponse> import_microsoft_command(std::shared_ptr<State> state, GraphImportSetup setup);
// The installed command: the default setup. No default argument on the coroutine above: g++ 12 destroys
// a coroutine's defaulted class argument twice (a double free of its strings).
asio::awaitable<ApiResponse> import_microsoft_command(std::shared_ptr<State> state);

}  // namespace vn::desktop
