// The real program over its pipe: a sign-in on the fake Varnelo server's pages hands the web view's
// session to the gateway, and further windows and downloads take the shape the program gives them.
#include <gtest/gtest.h>

#include "program_driver.h"

namespace vn::test {
namespace {

// Drives the real program by playing the web view's side of the pipe: the tests write one JSON
// line per event and wait for the program's line with the op they expect next. The fixture gives
// each test a fresh fake server and program home, and the home has to be pointed at the server
// before a PipeProgram is built on it. The sign-in test then compares what the pipe said with what
// the server recorded, while the window test checks the pipe alone.
class SignInPipe : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no program starts
        // against a server that did not come up.
        ASSERT_TRUE(server.ok()) << server.error();
        home.serve_from(server);
    }
    // The pattern is compact text with "op" as the first key, so a space after the colon or
    // another key order would not match. Its closing quote keeps "download" from matching
    // "download_result". Empty means either no line or one that did not parse, hence the ASSERT
    // before each dereference.
    std::optional<json> read_op(PipeProgram& program, const std::string& op) {
        auto line = program.child().read_until("{\"op\":\"" + op + "\"");
        if (!line) return std::nullopt;
        auto parsed = parse_json(*line);
        if (!parsed) return std::nullopt;
        return *parsed;
    }
    // ordered_json keeps the keys in the order written, so "op" goes out first.
    bool send(PipeProgram& program, const ordered_json& line) { return program.child().write_line(dump_json(line)); }

    FakeVarneloServer server;
    ProgramHome home;
};

TEST_F(SignInPipe, TheServersReturnMovesTheCookiesIntoTheGatewayAndBindsTheDevice) {
    server.reply("POST", "/api/app/session", FakeReply(200, "{}"));
    server.reply("POST", "/api/jmap", FakeReply(200, "{}"));
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());

    // The app's sign-in page becomes the server's, with the hints in the fragment.
    ASSERT_TRUE(send(program, {{"op", "navigation"}, {"id", 1}, {"window", "main"},
                               {"url", "https://varnelo-app-ui.localhost/login?x=1"}}));
    auto decided = read_op(program, "navigation_result");
    ASSERT_TRUE(decided);
    EXPECT_FALSE((*decided)["allow"].get<bool>());
    auto redirect = read_op(program, "navigate");
    ASSERT_TRUE(redirect);
    // The page's own query is dropped: "/login?x=1" comes back as "/login#app=1".
    EXPECT_EQ((*redirect)["url"], server.url() + "/login#app=1") << "a fixed server: no other server offered";

    // Leaving the login page for /mail on the server ends the sign-in. This navigation is refused
    // too, and the program asks for the cookies before it shows any page.
    ASSERT_TRUE(send(program, {{"op", "navigation"}, {"id", 2}, {"window", "main"}, {"url", server.url() + "/mail"}}));
    decided = read_op(program, "navigation_result");
    ASSERT_TRUE(decided);
    EXPECT_FALSE((*decided)["allow"].get<bool>());
    auto asked = read_op(program, "get_cookies");
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["url"], server.url() + "/");
    ordered_json cookies = ordered_json::array();
    for (auto [name, value] : {std::pair{"vnm_session", "Sitzung-4711"}, std::pair{"theme", "hell"}})
        cookies.push_back({{"name", name}, {"value", value}, {"domain", "127.0.0.1"}});
    // The answer repeats the id of the program's own get_cookies, not one counted by the test.
    ASSERT_TRUE(send(program, {{"op", "cookies"}, {"id", (*asked)["id"]}, {"cookies", cookies}}));
    // Both cookies leave the web view, in the order they were given, though only vnm_session is
    // sent on to the server below.
    for (const char* name : {"vnm_session", "theme"}) {
        auto deleted = read_op(program, "delete_cookie");
        ASSERT_TRUE(deleted);
        EXPECT_EQ((*deleted)["cookie"]["name"], name);
    }
    auto shown = read_op(program, "navigate");
    ASSERT_TRUE(shown);
    // The path the server chose, /mail, is kept and moved to the app's own origin.
    EXPECT_EQ((*shown)["url"], "https://varnelo-app-ui.localhost/mail");

    auto binding = server.requests_to("/api/app/session");
    ASSERT_EQ(binding.size(), 1u);
    EXPECT_EQ(binding[0].header("cookie"), "vnm_session=Sitzung-4711");
    ASSERT_TRUE(binding[0].dpop);
    EXPECT_TRUE(binding[0].dpop->valid) << binding[0].dpop->error;

    auto answer = program.request("POST", "/api/jmap", page_headers(), "{}");
    EXPECT_EQ(answer.status, 200);
    auto jmap = server.requests_to("/api/jmap");
    // back() on an empty vector is undefined, so this check has to be fatal.
    ASSERT_FALSE(jmap.empty());
    EXPECT_EQ(jmap.back().header("cookie"), "vnm_session=Sitzung-4711");
    EXPECT_EQ(program.quit(), 0);
}

TEST_F(SignInPipe, FurtherWindowsAndDownloads) {
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    // The same URL twice gives two windows, mail-1 and mail-2, rather than reusing the first.
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(send(program, {{"op", "new_window"}, {"id", i}, {"window", "main"},
                                   {"url", "https://varnelo-app-ui.localhost/window/compose"}}));
        auto created = read_op(program, "window_created");
        ASSERT_TRUE(created);
        EXPECT_EQ((*created)["window"], "mail-" + std::to_string(i));
        EXPECT_EQ((*created)["url"], "https://varnelo-app-ui.localhost/window/compose");
        EXPECT_EQ((*created)["opener"], "main");
        auto result = read_op(program, "new_window_result");
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)["action"], "create");
    }

    ASSERT_TRUE(send(program, {{"op", "download"}, {"id", 3}, {"window", "mail-1"}, {"url", server.url() + "/a"},
                               {"destination", "/tmp/../../etc/Rechnung?.pdf"}}));
    auto placed = read_op(program, "download_result");
    ASSERT_TRUE(placed);
    EXPECT_TRUE((*placed)["allow"].get<bool>());
    // Only the last part of the suggested path counts: the folders and ".." are dropped, "?"
    // becomes "_", and the file lands in the home's Downloads.
    EXPECT_EQ((*placed)["destination"], (home.root.path() / "Downloads" / "Rechnung_.pdf").string());
    ASSERT_TRUE(send(program, {{"op", "download_finished"}, {"window", "mail-1"}, {"path", (*placed)["destination"]},
                               {"success", true}}));
    auto revealed = read_op(program, "show_file");
    ASSERT_TRUE(revealed);
    EXPECT_EQ((*revealed)["path"], (*placed)["destination"]);
    EXPECT_EQ(program.quit(), 0);
}

}  // namespace
}  // namespace vn::test
