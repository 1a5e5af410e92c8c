// "/app/import/microsoft" through the fake OAuth provider, a browser stand-in that follows the redirect,
// and the fake Graph server over TLS; and the conversion of Graph's rules and categories.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "api/api_fixture.h"
#include "api/commands.h"
#include "desktop/import_microsoft.h"
#include "desktop/import_records.h"
#include "fakes/graph_server.h"
#include "fakes/oauth_provider.h"

namespace vn::test {
namespace {

using namespace std::chrono_literals;
using desktop::GraphFolders;

constexpr const char* kAccess = "access-1";  // the fake provider's access token

// Runs the real import command against local fakes for the sign-in, the browser and Graph. The
// command reads setup_ and provider_row_ on each import() call, so a test stages a failure by
// changing one of them or a fake's reply, and has to put it back before the next call.
class MicrosoftImport : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        ASSERT_TRUE(provider_.ok()) << provider_.error();
        ASSERT_TRUE(graph_.ok()) << graph_.error();
        // The callback captures this and returns the row as it is at the time of the call, so a
        // test's change to provider_row_ reaches the next import without another SetUp. Any other
        // kind of provider is unknown.
        setup_.oauth.provider = [this](std::string_view kind) -> std::optional<bridge::OAuthProvider> {
            if (kind == "microsoft") return provider_row_;
            return std::nullopt;
        };
        // The two fakes supply separate CA files: the provider's serves the token exchange and the
        // browser, Graph's serves the API requests.
        setup_.oauth.token_client.ca_file = provider_.ca_file();
        setup_.graph_base = graph_.url();
        setup_.ca_file = graph_.ca_file();
        browser_ = std::make_shared<FollowingBrowser>(provider_.ca_file());
        install_desktop_hooks(*state_, browser_);
    }

    // The command as the table dispatches it; nothing it answers or prints may carry the token or the code.
    json import() {
        AppCommandHandlers handlers;
        // The handler is replaced so that it gets setup_ with the fakes' addresses; the request
        // still passes through handle_app_command as it would otherwise.
        handlers.install(AppRoute::import_microsoft, [this](AppCommandCall c) -> asio::awaitable<ApiResponse> {
            co_return co_await desktop::import_microsoft_command(std::move(c.state), setup_);
        });
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto r = block_on(rt_, handle_app_command(state_, "POST", "/app/import/microsoft", to_bytes("{}"), handlers));
        // The browser is joined before the captured output is collected, so that what is printed
        // until it has finished is searched for the secrets too.
        browser_->join();
        std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        for (const std::string& secret : {std::string(kAccess), std::string(FakeOAuthProvider::kCode)}) {
            EXPECT_EQ(body_of(r).find(secret), std::string::npos) << body_of(r);
            EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
        }
        // A failed import is answered with status 200 as well; the failure is told by the "error"
        // member of the body.
        EXPECT_EQ(r.status, 200);
        // A body that does not parse becomes a JSON null, which equals none of the expected
        // answers.
        return parse_json(body_of(r)).value_or(json());
    }

    // Builds the expected answer with the program's own import_source, so the tests spell out just
    // the rules and the categories; the first list is empty for this source.
    static json source(json rules, json categories) {
        return json{{"source", desktop::import_source("microsoft", json::array(), std::move(rules), std::move(categories))}};
    }

    FakeOAuthProvider provider_;
    FakeGraphServer graph_{kAccess};
    // Has to stay below provider_: members are initialised in the order of their declaration, and
    // this one reads from it.
    bridge::OAuthProvider provider_row_ = provider_.provider();
    desktop::GraphImportSetup setup_;
    std::shared_ptr<FollowingBrowser> browser_;
};

TEST_F(MicrosoftImport, SignsInAndReadsRulesFoldersAndCategories) {
    // The first rule names its folder by id, which the folder list below turns into "Rechnungen".
    // The second has assigning a category as its sole action, which the import does not carry, so
    // the whole rule is missing from the expected result.
    graph_.set_reply(FakeGraphServer::kRules, FakeReply(200, R"({"value":[
        {"displayName":"Rechnungen","isEnabled":false,"conditions":{"fromAddresses":[{"emailAddress":{"address":"billing@shop.example"}}]},
         "actions":{"moveToFolder":"id-rech","stopProcessingRules":true}},
        {"conditions":{"subjectContains":["x"]},"actions":{"assignCategories":["Rot"]}}]})"));
    // The second entry has a number as its id and no name; it must not keep the first from being
    // used.
    graph_.set_reply(FakeGraphServer::kFolders,
                     FakeReply(200, R"({"value":[{"id":"id-rech","displayName":"Rechnungen"},{"id":7}]})"));
    graph_.set_reply(FakeGraphServer::kCategories,
                     FakeReply(200, R"({"value":[{"displayName":"Rot","color":"preset0"},{"displayName":"Ohne"}]})"));

    // The flags after the name say whether the rule is enabled and whether one matching condition
    // is enough; the last flag marks a rule that lost some of its parts. This rule comes out
    // disabled because of "isEnabled":false.
    json rule = desktop::import_rule_value(
        "Rechnungen", false, false, json::array({{{"field", "from"}, {"value", "billing@shop.example"}}}),
        json::array({{{"type", "move"}, {"folderName", "Rechnungen"}}, {{"type", "stop"}}}), false);
    EXPECT_EQ(import(), source(json::array({rule}), json::array({{{"name", "Rot"}, {"color", "preset0"}},
                                                                 {{"name", "Ohne"}, {"color", ""}}})));

    // The sign-in asked for the import's own scope; Graph got the three requests in order, with the token.
    auto queries = provider_.authorize_queries();
    ASSERT_EQ(queries.size(), 1u);
    std::string scope;
    for (const auto& [name, value] : queries[0])
        if (name == "scope") scope = value;
    EXPECT_EQ(scope, desktop::kGraphImportScope);
    std::vector<std::string> targets;
    for (const auto& r : graph_.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/v1.0/me/mailFolders/inbox/messageRules",
                                                 "/v1.0/me/mailFolders?$top=250&$select=id,displayName",
                                                 "/v1.0/me/outlook/masterCategories"}));
}

// An error status from Graph is no failed import: the list it stood for stays empty and the answer
// is still a source. A reply that cannot be read is treated differently, see FailuresAnswerSignIn.
TEST_F(MicrosoftImport, GraphErrorStatusesGiveEmptyLists) {
    for (const char* path : {FakeGraphServer::kRules, FakeGraphServer::kFolders, FakeGraphServer::kCategories})
        graph_.set_reply(path, FakeReply(403, R"({"error":{"code":"ErrorAccessDenied","message":"Access is denied."}})"));
    EXPECT_EQ(import(), source(json::array(), json::array()));
}

// Stages one failure after another on a single fixture, and the blocks that change shared state
// for later ones restore it. The order matters: the sign-in failures come first, so that the check
// for an empty Graph request list can cover them all, and the blocks that get as far as Graph
// follow.
TEST_F(MicrosoftImport, FailuresAnswerSignIn) {
    const json failed = {{"error", "sign_in"}};
    {  // the provider refuses the code
        provider_.set_token_reply(FakeReply(400, R"({"error":"invalid_grant"})"));
        EXPECT_EQ(import(), failed);
        provider_.set_token_reply(FakeReply(200, FakeOAuthProvider::token_answer()));
    }
    {  // a redirect carrying another state is no sign-in, and no code is exchanged
        provider_.set_redirect_state("forged");
        EXPECT_EQ(import(), failed);
        provider_.set_redirect_state("");
    }
    {  // the browser never comes back
        install_desktop_hooks(*state_, hooks_);
        // With hooks_ in place nothing follows the redirect, and a wait of 0 ms makes the listener
        // give up at once instead of after 300 s.
        setup_.oauth.listener.wait = 0ms;
        EXPECT_EQ(import(), failed);
        setup_.oauth.listener.wait = 300s;
        install_desktop_hooks(*state_, browser_);
    }
    {  // no client id
        provider_row_.client_id.reset();
        EXPECT_EQ(import(), failed);
        provider_row_ = provider_.provider();
    }
    {  // the code and the verifier never travel to a token endpoint in the clear
        provider_row_.token_endpoint = "http://127.0.0.1:1/token";
        EXPECT_EQ(import(), failed);
        provider_row_ = provider_.provider();
    }
    {  // a token answer without an id_token
        // The answer has status 200 and an access token, yet without the id_token the import stops
        // before it turns to Graph.
        provider_.set_token_reply(FakeReply(200, R"({"access_token":"access-1","refresh_token":"r"})"));
        EXPECT_EQ(import(), failed);
        provider_.set_token_reply(FakeReply(200, FakeOAuthProvider::token_answer()));
    }
    EXPECT_TRUE(graph_.requests().empty()) << "no Graph request without a sign-in";

    {  // a Graph body that is no JSON
        // The status is 200, so the rule that turns error statuses into empty lists does not apply
        // and the whole import fails.
        graph_.set_reply(FakeGraphServer::kFolders, FakeReply(200, "<html>proxy</html>"));
        EXPECT_EQ(import(), failed);
        graph_.set_reply(FakeGraphServer::kFolders, FakeReply(200, R"({"value":[]})"));
    }
    {  // the bearer token goes to Graph over TLS only: a plain server that would answer is never asked
        httplib::Server plain;
        // Atomic because the handler counts on the server's thread while the test reads the value
        // on its own.
        std::atomic<int> asked{0};
        plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
            ++asked;
            res.set_content(R"({"value":[]})", "application/json");
        });
        int port = plain.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { plain.listen_after_bind(); });
        setup_.graph_base = "http://127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(import(), failed);
        // The serving thread returns once the server is stopped. It has to be joined before the
        // block ends, as destroying a joinable std::thread terminates the process.
        plain.stop();
        serving.join();
        EXPECT_EQ(asked.load(), 0);
    }
}

// Pairs Graph rules with the value expected, where nullopt means that the rule is dropped. A rule
// without a displayName is called "Regel", and a condition with several texts becomes one entry
// for each, so {"a", "b"} gives two subject conditions. Entries of the wrong type, such as the 3
// and the 1 below, are skipped without making the rule partial, and an isEnabled that is no
// boolean counts as true.
TEST(GraphRules, Conversion) {
    // The map knows just "f1", so a move to "sub" cannot be named and is left out. If another
    // action remains the rule survives as partial; if none does, it is dropped.
    GraphFolders folders{{"f1", "Archiv"}};
    auto subjects = json{{"subjectContains", {"a", "b"}}};
    auto subject_a = json::array({{{"field", "subject"}, {"value", "a"}}});
    auto rule = [](json conditions, json actions) { return json{{"conditions", conditions}, {"actions", actions}}; };
    const std::pair<json, std::optional<json>> cases[] = {
        {rule(subjects, {{"markAsRead", true}}),
         desktop::import_rule_value("Regel", true, false,
                                    json::array({{{"field", "subject"}, {"value", "a"}}, {{"field", "subject"}, {"value", "b"}}}),
                                    json::array({{{"type", "markRead"}}}), false)},
        // Members not carried make the rule partial unless they carry nothing.
        {rule({{"subjectContains", {"a"}}, {"hasAttachments", true}}, {{"delete", true}}),
         desktop::import_rule_value("Regel", true, false, subject_a, json::array({{{"type", "delete"}}}), true)},
        {rule({{"subjectContains", {"a", 3}}, {"isEncrypted", false}, {"sentToMe", nullptr}, {"headerContains", json::array()}},
              {{"delete", true}}),
         desktop::import_rule_value("Regel", true, false, subject_a, json::array({{{"type", "delete"}}}), false)},
        {rule({{"subjectContains", {"a"}}}, {{"moveToFolder", "f1"}, {"stopProcessingRules", true}}),
         desktop::import_rule_value("Regel", true, false, subject_a,
                                    json::array({{{"type", "move"}, {"folderName", "Archiv"}}, {{"type", "stop"}}}), false)},
        {rule({{"subjectContains", {"a"}}}, {{"moveToFolder", "sub"}, {"stopProcessingRules", true}}),
         desktop::import_rule_value("Regel", true, false, subject_a, json::array({{{"type", "stop"}}}), true)},
        {rule({{"senderContains", {"s"}}, {"recipientContains", {"r"}}, {"bodyContains", {"b"}}},
              {{"forwardTo", {{{"emailAddress", {{"address", "x@e.example"}}}}, {{"emailAddress", {{"address", "y@e.example"}}}}, 1}}}),
         desktop::import_rule_value("Regel", true, false,
                                    json::array({{{"field", "from"}, {"value", "s"}}, {{"field", "to"}, {"value", "r"}},
                                                 {{"field", "body"}, {"value", "b"}}}),
                                    json::array({{{"type", "forward"}, {"to", "x@e.example"}}, {{"type", "forward"}, {"to", "y@e.example"}}}),
                                    false)},
        {rule({{"subjectContains", {"a"}}}, {{"moveToFolder", "sub"}}), std::nullopt},
        {rule({{"subjectContains", {"a"}}}, {{"copyToFolder", "f1"}}), std::nullopt},
        {rule(json::object(), {{"delete", true}}), std::nullopt},
        {json{{"displayName", "N"}, {"isEnabled", "no"}, {"conditions", subjects}, {"actions", {{"markAsRead", true}}}},
         desktop::import_rule_value("N", true, false,
                                    json::array({{{"field", "subject"}, {"value", "a"}}, {{"field", "subject"}, {"value", "b"}}}),
                                    json::array({{{"type", "markRead"}}}), false)},
        {json("rule"), std::nullopt},
    };
    for (const auto& [graph_rule, out] : cases) EXPECT_EQ(desktop::graph_rule_value(graph_rule, folders), out) << graph_rule.dump();

    EXPECT_EQ(desktop::collect_graph_rules(json{{"error", {}}}, folders), json::array());
    // A category without a name is dropped, while one whose colour is no string is kept with an
    // empty colour.
    EXPECT_EQ(desktop::collect_graph_categories(json{{"value", {{{"color", "preset1"}}, {{"displayName", "A"}, {"color", 4}}}}}),
              (json::array({{{"name", "A"}, {"color", ""}}})));
    // When an id occurs twice the later name wins, here "2"; a folder without a name is left out.
    EXPECT_EQ(desktop::graph_folder_map(json{{"value", {{{"id", "a"}, {"displayName", "1"}}, {{"id", "a"}, {"displayName", "2"}},
                                                        {{"id", "b"}}}}}),
              (GraphFolders{{"a", "2"}}));
}

}  // namespace
}  // namespace vn::test
