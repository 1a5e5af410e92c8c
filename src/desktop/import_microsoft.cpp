/*
 * Signs in at Microsoft, reads three Graph collections one after another and answers with them as
 * one import source. import_microsoft_command drives the work: the OAuth run yields a token,
 * graph_get makes each request with it, and the conversion functions work on the "value" array of
 * an answer without any network use. The folder map must be ready before the rules are converted,
 * because a rule names its move target by id only. A failed sign-in or request gives the sign-in
 * error instead of a partial source.
 */
#include "desktop/import_microsoft.h"

#include "common/runtime.h"
#include "common/url.h"
#include "desktop/import_records.h"
#include "gate/client_settings.h"
#include "gate/http_client.h"
#include "state/desktop_hooks.h"
#include "state/json_answers.h"
#include "state/state.h"

namespace vn::desktop {

namespace {

// Graph collections are small; a larger body is a broken or hostile peer.
constexpr std::size_t kMaxGraphAnswer = std::size_t(8) << 20;

// The collectors and the folder map share this lookup; an answer without such an array, as an
// error body is, ends up as an empty result.
const json* value_array(const json& answer) { return json_member(answer, "value", json::value_t::array); }

// The addresses of a Graph recipient list: [{"emailAddress":{"address":...}}, ...].
std::vector<std::string> recipient_addresses(const json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const json& r : list) {
        const json* address = json_member(r, "emailAddress", json::value_t::object);
        // An entry without an address is passed over, so it does not cost the others of the list.
        if (auto text = address ? json_string(*address, "address") : std::nullopt) out.push_back(std::move(*text));
    }
    return out;
}

// Null, false and an empty list ask for nothing, so an unread condition holding one of them does
// not make the rule partial. Any other value does, an empty object included.
bool carries_nothing(const json& v) { return v.is_null() || v == json(false) || (v.is_array() && v.empty()); }

// Every failing step of the command gives this same answer, so the caller cannot tell which one it
// was.
ApiResponse sign_in_failed() { return json_response_ok(json{{"error", "sign_in"}}); }

}  // namespace

const std::string_view kGraphImportScope =
    "offline_access openid email https://graph.microsoft.com/MailboxSettings.Read https://graph.microsoft.com/Mail.Read";

std::optional<json> graph_rule_value(const json& rule, const GraphFolders& folders) {
    if (!rule.is_object()) return std::nullopt;
    std::string name = json_string(rule, "displayName").value_or("Regel");
    // A rule that does not say whether it is enabled counts as enabled, unlike an Apple Mail rule
    // without "Active".
    bool enabled = json_bool(rule, "isEnabled").value_or(true);
    bool partial = false;

    json conditions = json::array();
    // Stands in for missing conditions or actions, so the lookups below need no null check. It is
    // static because c and a keep a pointer to it.
    static const json empty = json::object();
    const json* c = json_member(rule, "conditions", json::value_t::object);
    if (!c) c = &empty;
    if (auto it = c->find("fromAddresses"); it != c->end())
        for (auto& a : recipient_addresses(*it)) conditions.push_back(json{{"field", "from"}, {"value", a}});
    static constexpr std::pair<const char*, const char*> kTexts[] = {
        {"senderContains", "from"}, {"recipientContains", "to"}, {"subjectContains", "subject"}, {"bodyContains", "body"}};
    for (auto [member, field] : kTexts)
        if (const json* list = json_member(*c, member, json::value_t::array))
            for (const json& t : *list)
                if (t.is_string()) conditions.push_back(json{{"field", field}, {"value", t}});
    // A second pass looks for conditions that were not read: "hasAttachments" set to true makes
    // the rule partial, set to false it does not. The keys named here must match those read above;
    // one added only there would be read and still mark the rule partial.
    for (auto it = c->begin(); it != c->end(); ++it) {
        const std::string& key = it.key();
        bool read = key == "fromAddresses" || key == "senderContains" || key == "recipientContains" ||
                    key == "subjectContains" || key == "bodyContains";
        if (!read && !carries_nothing(*it)) partial = true;
    }

    json actions = json::array();
    const json* a = json_member(rule, "actions", json::value_t::object);
    if (!a) a = &empty;
    if (json_bool(*a, "markAsRead") == true) actions.push_back(json{{"type", "markRead"}});
    if (auto target = json_string(*a, "moveToFolder")) {
        // The target is a folder id, while the imported rule needs a name. When the map lacks the
        // id, the move is left out and the rule marked partial; if the move was its only action,
        // the check at the end drops the rule.
        if (auto f = folders.find(*target); f != folders.end())
            actions.push_back(json{{"type", "move"}, {"folderName", f->second}});
        else
            partial = true;
    }
    // Each recipient becomes a forward action of its own, because an action holds one address.
    if (auto it = a->find("forwardTo"); it != a->end())
        for (auto& to : recipient_addresses(*it)) actions.push_back(json{{"type", "forward"}, {"to", to}});
    if (json_bool(*a, "delete") == true) actions.push_back(json{{"type", "delete"}});
    if (json_bool(*a, "stopProcessingRules") == true) actions.push_back(json{{"type", "stop"}});

    // A rule whose conditions were all unreadable must not come in without any, so it is dropped
    // here, partial or not.
    if (conditions.empty() || actions.empty()) return std::nullopt;
    return import_rule_value(std::move(name), enabled, false, std::move(conditions), std::move(actions), partial);
}

std::optional<json> graph_category_value(const json& category) {
    auto name = json_string(category, "displayName");
    if (!name) return std::nullopt;
    // The colour is taken over as Graph writes it; a missing one becomes an empty text, so the
    // member is there in every category.
    return json{{"name", std::move(*name)}, {"color", json_string(category, "color").value_or("")}};
}

// Usable rules keep the order of the answer; the others are skipped without a trace.
json collect_graph_rules(const json& answer, const GraphFolders& folders) {
    json out = json::array();
    if (const json* items = value_array(answer))
        for (const json& r : *items)
            if (auto rule = graph_rule_value(r, folders)) out.push_back(std::move(*rule));
    return out;
}

json collect_graph_categories(const json& answer) {
    json out = json::array();
    if (const json* items = value_array(answer))
        for (const json& c : *items)
            if (auto category = graph_category_value(c)) out.push_back(std::move(*category));
    return out;
}

GraphFolders graph_folder_map(const json& answer) {
    GraphFolders folders;
    if (const json* items = value_array(answer))
        for (const json& f : *items) {
            auto id = json_string(f, "id");
            auto name = json_string(f, "displayName");
            // An entry needs both texts, since a name without an id cannot be found and an id
            // without a name gives no move target.
            if (id && name) folders[*id] = *name;
        }
    return folders;
}

asio::awaitable<Result<json>> graph_get(const GraphImportSetup& setup, const std::string& access_token,
                                        const std::string& path) {
    // The bearer token goes to the Graph host only, and only over TLS.
    auto base = Url::parse(setup.graph_base);
    if (!base || base->scheme() != "https") co_return fail_coded(ErrorKind::invalid, "graph_base");
    // The path is joined as plain text, so the caller passes it ready for a URL, query included.
    std::string url = setup.graph_base + "/v1.0/me/" + path;

    gate::HttpClientSettings settings = gate::configure_http_client(setup.graph_base);
    settings.total_timeout = setup.limit;
    // The limit is 8 shifted left by 20 bits, 8388608 bytes, and holds for each request by itself.
    settings.max_body_bytes = kMaxGraphAnswer;
    // With no redirect followed, the token cannot be carried on to an address that a reply names.
    settings.redirects.max_follow = 0;
    // Without a file of its own the setup leaves the settings as configure_http_client made them.
    if (setup.ca_file) settings.ca_file = setup.ca_file;
    auto client = gate::HttpClient::create(std::move(settings));
    if (!client) co_return std::unexpected(client.error());

    gate::HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
    auto response = co_await (*client)->send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    // The parser's message could quote the body; the status is not judged, an error body counts as JSON.
    auto answer = parse_json(ByteView(response->body));
    if (!answer) co_return fail_coded(ErrorKind::invalid, "unverstaendliche Antwort");
    co_return std::move(*answer);
}

asio::awaitable<ApiResponse> import_microsoft_command(std::shared_ptr<State> state, GraphImportSetup setup) {
    Runtime* runtime = Runtime::current();
    // The sign-in runs on the current runtime, so without one it cannot start. The state must not
    // be null, as the hooks are taken from it next.
    if (!runtime) co_return sign_in_failed();
    auto hooks = get_desktop_hooks(*state);
    auto signed_in = co_await bridge::run_oauth_authorization(*runtime, "microsoft", std::string(kGraphImportScope),
                                                              std::move(hooks), setup.oauth);
    if (!signed_in) co_return sign_in_failed();
    std::string token = std::move(signed_in->tokens.access);

    auto rules = co_await graph_get(setup, token, "mailFolders/inbox/messageRules");
    if (!rules) co_return sign_in_failed();
    // One request asks for up to 250 folders and only the two members the map needs. A rule that
    // moves to a folder not in this answer comes out partial.
    auto folders = co_await graph_get(setup, token, "mailFolders?$top=250&$select=id,displayName");
    if (!folders) co_return sign_in_failed();
    GraphFolders map = graph_folder_map(*folders);
    auto categories = co_await graph_get(setup, token, "outlook/masterCategories");
    if (!categories) co_return sign_in_failed();

    // Conversion starts only when all three answers are there. No signatures are read from Graph,
    // so that list is empty.
    co_return json_response_ok(json{
        {"source", import_source("microsoft", json::array(), collect_graph_rules(*rules, map),
                                 collect_graph_categories(*categories))}});
}

asio::awaitable<ApiResponse> import_microsoft_command(std::shared_ptr<State> state) {
    // Not a coroutine: the setup is a named object handed over by value, which the frame takes intact.
    GraphImportSetup setup;
    return import_microsoft_command(std::move(state), std::move(setup));
}

}  // namespace vn::desktop
