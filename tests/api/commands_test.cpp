// The desktop command table through the local API: every route with a good and a bad body, the routes
// that wait for their subsystems, and what is no route at all.
#include <gtest/gtest.h>

#include <set>

#include "api/commands.h"
#include "api/events.h"
#include "api_fixture.h"
#include "state/json_answers.h"
#include "store/settings.h"

namespace vn::test {
namespace {

class CommandsTest : public ApiTest {};

constexpr const char* kNotFound = R"({"error":"not_found"})";
constexpr const char* kBad = R"({"error":"bad_request"})";
constexpr const char* kOk = R"({"ok":true})";

// The rows run in order against one store and one state, so a row can depend on those before it.
// The checks after the loop look at what all of them together left in the hooks, the settings and
// the state.
TEST_F(CommandsTest, EveryRouteAnswersItsGoodAndItsBadBodies) {
    struct Case {
        const char* path;
        std::string body;
        int status;
        std::string answer;
    };
    const std::string note = R"({"code":"html-check-worker-unavailable"})";
    // The note without its closing brace, then spaces, then the brace. The note has 40 bytes, so
    // 39 + 89 + 1 gives 129. The JSON says the same as the short note, which is accepted, so only
    // the length can be the reason for the refusal.
    const std::string long_note = R"({"code":"html-check-worker-unavailable")" + std::string(129 - note.size(), ' ') + "}";
    ASSERT_EQ(long_note.size(), 129u);
    // The settings rows must keep their order. "Vorab" with a capital leaves the channel at
    // "stabil"; the row after it stores background off and "vorab"; the last two send a text and a
    // null, which change nothing, so they still answer with those stored values.
    const std::vector<Case> cases{
        {"/app/note", note, 200, kOk},
        {"/app/note", long_note, 400, R"({"error":"unknown"})"},
        {"/app/note", R"({"code":"html-check-worker-unavailable","code":"x"})", 400, R"({"error":"unknown"})"},
        {"/app/note", "", 400, R"({"error":"unknown"})"},
        {"/app/badge", R"({"count":4294967297})", 200, kOk},
        {"/app/badge", R"({"count":-1})", 200, kOk},
        {"/app/badge", R"({"count":2.5})", 200, kOk},
        {"/app/badge", "", 200, kOk},
        {"/app/badge", R"({"count":"3"})", 200, kOk},
        {"/app/badge", R"({"count":1,"count":2})", 400, kBad},
        {"/app/badge", R"({"count":1} x)", 400, kBad},
        {"/app/badge", R"([1])", 200, kOk},
        {"/app/server", "", 200,
         R"({"configured":true,"host":"mail.example","managed":false,"productLink":true,"server":"https://mail.example/"})"},
        {"/app/status", "not json", 200, R"({"online":true,"outbox":[],"platform":"windows","version":"1.0.2"})"},
        {"/app/events", "", 200, "[]"},
        {"/app/notify", R"({"id":"a","title":"t"})", 200, kOk},
        {"/app/notify", R"({"id":"a"})", 400, kBad},
        {"/app/settings", "{}", 200,
         R"({"autostart":false,"background":true,"channel":"stabil","defaultMail":false,"updatesOff":false})"},
        {"/app/settings", R"({"channel":"Vorab","defaultMail":false})", 200,
         R"({"autostart":false,"background":true,"channel":"stabil","defaultMail":false,"updatesOff":false})"},
        {"/app/settings", R"({"background":false,"channel":"vorab","unknown":[1]})", 200,
         R"({"autostart":false,"background":false,"channel":"vorab","defaultMail":false,"updatesOff":false})"},
        {"/app/settings", R"({"background":"1"})", 200,
         R"({"autostart":false,"background":false,"channel":"vorab","defaultMail":false,"updatesOff":false})"},
        {"/app/settings", R"({"channel":null})", 200,
         R"({"autostart":false,"background":false,"channel":"vorab","defaultMail":false,"updatesOff":false})"},
        {"/app/open-link", R"({"url":"/hilfe"})", 200, kOk},
        {"/app/open-link", R"x({"url":"javascript:alert(1)"})x", 400, kBad},
        {"/app/open-link", "{}", 400, kBad},
        {"/app/open-link", R"({"url":["/hilfe"]})", 400, kBad},
        {"/app/server/check", R"({"server":"http://mail.example"})", 200, R"({"status":"invalid"})"},
        {"/app/server/check", "", 200, R"({"status":"invalid"})"},
        {"/app/server/check", R"({"server":7})", 200, R"({"status":"invalid"})"},
        {"/app/server/find", R"({"email":"niemand"})", 200, R"({"status":"invalid"})"},
        {"/app/server/find", R"({"email":{"a":1}})", 200, R"({"status":"invalid"})"},
        {"/app/revoked-seen", "", 200, R"({"next":false,"ok":true})"},
        {"/app/notifications/ask", "", 200, R"({"granted":true})"},
        {"/app/update/check", "", 200, R"({"available":false})"},
        {"/app/update/install", "", 200, "{}"},
    };
    for (const Case& c : cases) {
        auto r = request("POST", c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(body_of(r), c.answer) << c.path << " " << c.body;
        // Checked for refusals as well as for good answers: an error body is JSON too.
        EXPECT_EQ(header_value(r.headers, "content-type"), "application/json") << c.path;
    }
    // This covers the server check and find rows too: their input is found invalid without a call
    // over the server road.
    EXPECT_TRUE(calls().empty()) << "no command goes to the server";
    {
        // Eight badge rows were sent, but the two that are refused with 400 never reach the hook,
        // which leaves six records. The first row sends 4294967297, whose low 32 bits would be 1;
        // the other five have no usable count and set the badge to 0.
        std::lock_guard lock(hooks_->titles_mutex);
        // A count past what a badge carries shows the largest, never its low bits.
        EXPECT_EQ(hooks_->badges, (std::vector<std::uint32_t>{4294967295u, 0, 0, 0, 0, 0}));
        // Five settings rows ran, yet the hook heard of a channel once: neither the unknown
        // spelling "Vorab" nor the null counts as a choice.
        EXPECT_EQ(hooks_->update_channels, (std::vector<std::string>{"vorab"}));
    }
    // Sending `defaultMail` as false must not make the program the default for mail.
    EXPECT_EQ(hooks_->default_mail_made.load(), 0);
    EXPECT_EQ(store::get_setting(*store_, "channel"), "vorab");
    // A switch is stored as text, "0" for off, and the running state has to follow in the same
    // request, as the last check shows.
    EXPECT_EQ(store::get_setting(*store_, "background"), "0");
    EXPECT_FALSE(state_->background.load());
}

TEST_F(CommandsTest, RoutesOfLaterSubsystemsAnswerLikeUnknownPaths) {
    // Paths expected to have a working handler. A route added to the table but not named here is
    // expected to answer 404, and is also counted below.
    const std::set<std::string> built{"/app/note",          "/app/badge",        "/app/server",
                                      "/app/status",        "/app/events",       "/app/notify",
                                      "/app/settings",      "/app/open-link",    "/app/server/find",
                                      "/app/server/check",  "/app/revoked-seen", "/app/update/check",
                                      "/app/update/install", "/app/notifications/ask", "/app/outbox/flush",
                                      "/app/outbox/retry",  "/app/outbox/delete", "/app/outbox-notice",
                                      "/app/accounts/add",  "/app/accounts/list", "/app/accounts/remove",
                                      "/app/accounts/sign-in", "/app/certs/list",   "/app/certs/import",
                                      "/app/certs/remove",     "/app/import/scan", "/app/import/microsoft",
                                      "/app/certs/fetch",   "/app/certs/system", "/app/smime/open",
                                      "/app/certs/check",   "/app/smime/send",
                                      "/app/server/use",    "/app/session/add",  "/app/session/list",
                                      "/app/session/activate", "/app/session/forget", "/app/session/signout"};
    int waiting = 0;
    for (std::size_t i = 0; i < kAppRouteCount; ++i) {
        std::string path(app_route_path(static_cast<AppRoute>(i)));
        // The number and the path must lead to each other: a path that finds another route, or
        // none, ends the test here.
        ASSERT_EQ(find_app_route(path), static_cast<AppRoute>(i)) << path;
        // The shortest path, "/app/note", has 9 characters and the longest,
        // "/app/notifications/ask", has 22; no route has 12. A new route outside these lengths
        // fails here.
        EXPECT_TRUE(path.size() >= 9 && path.size() <= 22 && path.size() != 12) << path;
        if (built.contains(path)) continue;
        ++waiting;
        auto r = request("POST", path, "{}");
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(body_of(r), kNotFound) << path;
    }
    // Zero means that each route of the table is named in `built`, so the 404 checks in the loop
    // have nothing left to run on. A new route makes this fail until its path is added there.
    EXPECT_EQ(waiting, 0);
    // Every route of the table, the certificate and secure-mail ones among them, has its handler.
    for (std::size_t i = 0; i < kAppRouteCount; ++i)
        EXPECT_NE(default_app_commands().find(static_cast<AppRoute>(i)), nullptr)
            << app_route_path(static_cast<AppRoute>(i));
}

TEST_F(CommandsTest, OnlyAnExactPostIsARoute) {
    // Each pair misses a route by one thing: the method, the method's case, a trailing slash, the
    // path's case, or a percent escape, where %75 stands for "u" and is not decoded. "/app/nichts"
    // is as long as "/app/status", while "/app/abcdefg" has 12 characters, a length that no route
    // has.
    for (auto [method, path] : {std::pair{"GET", "/app/status"}, {"post", "/app/status"}, {"POST", "/app/status/"},
                                {"POST", "/app/Status"}, {"POST", "/app/stat%75s"}, {"POST", "/app/nichts"},
                                {"POST", "/app/abcdefg"}, {"POST", "/app/"}}) {
        auto r = request(method, path);
        // A wrong method gets the same 404 as an unknown path, so the answer does not tell that
        // the path exists.
        EXPECT_EQ(r.status, 404) << method << " " << path;
        EXPECT_EQ(body_of(r), kNotFound) << method << " " << path;
    }
}

TEST_F(CommandsTest, InstalledHandlersGetTheirRoutesCheckedBody) {
    // A table with a single handler, passed in directly, so the test sees what the dispatcher does
    // before a handler runs without the installed commands taking part.
    AppCommandHandlers handlers;
    handlers.install(AppRoute::outbox_retry, [](AppCommandCall call) -> asio::awaitable<ApiResponse> {
        // An id that is absent or not usable comes back as -1, which makes the two outcomes
        // visible in the answer.
        co_return json_response_ok(json{{"id", member_id(call.body, "id").value_or(-1)}});
    });
    auto run = [&](std::string path, std::string body) {
        auto r = block_on(rt_, handle_app_command(state_, "POST", std::move(path), to_bytes(body), handlers));
        return std::pair{int(r.status), body_of(r)};
    };
    // The lowest 64-bit number must come through exactly; a detour through a floating-point value
    // could not promise that for large ids.
    EXPECT_EQ(run("/app/outbox/retry", R"({"id":-9223372036854775808})"),
              std::pair(200, std::string(R"({"id":-9223372036854775808})")));
    // One more than the largest signed 64-bit number, 9223372036854775807. It counts as absent and
    // neither wraps round to a negative id nor is cut to the largest.
    EXPECT_EQ(run("/app/outbox/retry", R"({"id":9223372036854775808})"), std::pair(200, std::string(R"({"id":-1})")));
    // Equal to 1000, but written with an exponent, so it is not taken as an integer.
    EXPECT_EQ(run("/app/outbox/retry", R"({"id":1e3})"), std::pair(200, std::string(R"({"id":-1})")));
    EXPECT_EQ(run("/app/outbox/retry", R"({"id":"7"})"), std::pair(200, std::string(R"({"id":-1})")));
    // A repeated member is refused even when both values agree. The answer is the dispatcher's,
    // since this handler could only have answered with an id.
    EXPECT_EQ(run("/app/outbox/retry", R"({"id":7,"id":7})"), std::pair(400, std::string(kBad)));
    // The full table has this route; here it gets 404, because the dispatcher uses the table it
    // was given and does not fall back on the installed one.
    EXPECT_EQ(run("/app/status", ""), std::pair(404, std::string(kNotFound))) << "only what is installed answers";
}

// A body that reads but does not fit is no refusal: not an object it has no members, and a member of
// another type is absent. Each such body answers as the body {} does (or as the body without that
// member). A body that does not read as JSON at all is refused with 400, and nothing changes.
TEST_F(CommandsTest, LenientBodiesAnswerAsIfTheMembersWereAbsent) {
    // 300 arrays inside each other, properly closed: correct JSON by its grammar, so its depth
    // alone makes it unreadable.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // Each of these has no members to offer: an array, a null, a number, a text, and a body of
    // white space only, which counts as empty and not as broken JSON.
    const std::vector<std::string> unusable{"[1]", "null", "7", " \r\n\t", R"("text")"};
    // Text after the value, bytes that are not UTF-8, too much depth, a repeated member, lone or
    // reversed surrogates (escaped or as raw bytes), a comment and a missing brace. The one with
    // "ext:3" has a good id beside the bad member: one bad part spoils the whole body, so the id
    // must not be acted on.
    const std::vector<std::string> unreadable{"nicht json", R"({"a":1} x)", "\xff{", deep, R"({"x":1,"x":1})",
                                              R"({"id":"ext:3","x":"\ud800"})", R"({"a":1 /* c */})", "{\"a\":1",
                                              "{\"a\":\"\xed\xa0\x80\"}", R"({"a":"\udc00\ud800"})"};
    struct Case {
        const char* path;
        std::string wrong_types;  // every member the route names, each of another type
    };
    const std::vector<Case> cases{
        {"/app/badge", R"({"count":"3"})"},
        {"/app/settings", R"({"autostart":1,"background":"0","defaultMail":"true","channel":["vorab"]})"},
        {"/app/server/check", R"({"server":7})"},
        {"/app/server/find", R"({"email":{"a":1}})"},
        {"/app/server/use", R"({"server":["https://b.example"],"email":1,"confirmOutbox":"true"})"},
        {"/app/session/add", R"({"email":false,"server":{}})"},
        {"/app/session/activate", R"({"server":1,"user":[]})"},
        {"/app/session/forget", R"({"server":null,"user":2})"},
        {"/app/session/signout", R"({"server":true,"user":{}})"},
        {"/app/outbox/retry", R"({"id":"5"})"},
        {"/app/outbox/delete", R"({"id":[5]})"},
        {"/app/accounts/remove", R"({"id":1})"},
        {"/app/accounts/sign-in", R"({"kind":1})"},
        {"/app/accounts/add", "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The route's own answer to {} is the measure, so the table needs no expected texts. This
        // works only while repeating such a request leaves the answer unchanged, which is why no
        // body here may change any state.
        const auto empty = request("POST", c.path, "{}");
        ASSERT_EQ(empty.status, 200);
        std::vector<std::string> bodies = unusable;
        // Added for each route on top of the shared bodies: no body at all, and this route's
        // members with wrong types.
        bodies.push_back("");
        bodies.push_back(c.wrong_types);
        for (const std::string& body : bodies) {
            auto r = request("POST", c.path, body);
            EXPECT_EQ(r.status, 200) << body;
            EXPECT_EQ(body_of(r), body_of(empty)) << body;
        }
        // These must differ from the answer to {}: a reader that took broken JSON for an empty
        // object would give 200 here.
        for (const std::string& body : unreadable) {
            auto r = request("POST", c.path, body);
            EXPECT_EQ(r.status, 400) << body;
            EXPECT_EQ(body_of(r), kBad) << body;
        }
    }
    // The open-link command refuses a link it does not have, whatever the reason.
    for (const std::string& body : unusable) EXPECT_EQ(request("POST", "/app/open-link", body).status, 400) << body;
    for (const std::string& body : unreadable) EXPECT_EQ(request("POST", "/app/open-link", body).status, 400) << body;
    // No row was ever written, not even the default. The settings case sent the text "0", which is
    // how a switched-off value is stored, so taking it over unchecked would show here.
    EXPECT_EQ(store::get_setting(*store_, "background"), std::nullopt) << "a member of another type changes nothing";
    EXPECT_TRUE(state_->background.load());
    // Holds for the session and server routes too: without usable members they have nothing to
    // send.
    EXPECT_TRUE(calls().empty());
}

TEST_F(CommandsTest, UpdatesSwitchedOffAnswerWithoutTheDesktop) {
    Policies policies;
    policies.disable_updates = true;
    policies.update_channel = "Early";
    // The policies go in when the state is made, so the one from SetUp, which has none, has to be
    // replaced before the first request.
    make_state(policies);
    // Compare the answers without the policy, {"available":false} and {}: `managed` is what tells
    // the page that updates are switched off by policy.
    EXPECT_EQ(body_of(request("POST", "/app/update/check")), R"({"available":false,"managed":true})");
    EXPECT_EQ(body_of(request("POST", "/app/update/install")), R"({"error":"managed","ok":false})");
    std::lock_guard lock(hooks_->titles_mutex);
    // A channel policy is set as well, but with updates off the desktop is not told of any
    // channel.
    EXPECT_TRUE(hooks_->update_channels.empty());
}

TEST_F(CommandsTest, APolicyChannelIsReportedWhileTheUsersChoiceIsStored) {
    Policies policies;
    // In capitals on purpose: a policy's channel is read whatever its case and reported as
    // "vorab", while a user's choice has to be spelled exactly.
    policies.update_channel = "EARLY";
    make_state(policies);
    auto r = request("POST", "/app/settings", R"({"channel":"stabil"})");
    EXPECT_EQ(json_string(*parse_json(r.body), "channel"), "vorab");
    // The answer above shows the policy's channel, yet the user's own choice is kept in the store
    // and not overwritten by it.
    EXPECT_EQ(store::get_setting(*store_, "channel"), "stabil");
}

TEST_F(CommandsTest, RevokedSeenClearsTheFlagAndTheHost) {
    state_->revoked = true;
    *state_->revoked_host.lock() = "alt.example";
    // With this cookie in the gate the first answer says `next` is true. The guard from `lock()`
    // ends with the statement, so the request below can take the lock itself.
    gate_->cookies.lock()->emplace("sid", "1");
    EXPECT_EQ(body_of(request("POST", "/app/revoked-seen")), R"({"next":true,"ok":true})");
    EXPECT_FALSE(state_->revoked.load());
    EXPECT_FALSE(state_->revoked_host.lock()->has_value());
    // The second call finds the flag already cleared: it still answers ok, but `next` is now
    // false, so repeating the command does no harm.
    EXPECT_EQ(body_of(request("POST", "/app/revoked-seen")), R"({"next":false,"ok":true})");
}

}  // namespace
}  // namespace vn::test
