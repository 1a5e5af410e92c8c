// The session and server commands through the real gateway against two fake servers, each of which
// checks that it only ever sees its own session's cookies.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "api/commands.h"
#include "api/events.h"
#include "api/recording_hooks.h"
#include "api/server_switch.h"
#include "common/runtime.h"
#include "gate/device_key.h"
#include "gate/dormant_request.h"
#include "gate/forward.h"
#include "gate/sessions.h"
#include "fakes/gateway_fixture.h"
#include "state/state.h"
#include "store/accounts.h"
#include "store/outbox.h"
#include "store/sealed_settings.h"
#include "store/settings.h"

namespace vn {
namespace {

using test::FakeReply;
using test::FakeVarneloServer;

// Each test starts with a as the current server holding sid=a and b dormant holding sid=b. The
// cookie values name their server, which lets TearDown tell from a request alone whose session it
// carried.
struct SessionCommandsTest : ::testing::Test {
    gate::GatewayFixture fx;
    FakeVarneloServer a, b;
    std::string url_a, url_b;
    std::shared_ptr<store::OfflineStore> store = fx.open_store();
    std::shared_ptr<State> state;
    std::shared_ptr<test::RecordingHooks> hooks = std::make_shared<test::RecordingHooks>();
    Runtime rt{2, 2};

    void SetUp() override {
        ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
        ASSERT_TRUE(store);
        gate::trust_fake_servers(a);
        // The fake servers report their address without a closing slash, while the gateway and the
        // dormant jars use it with one. Without the slash, the entry for b would be filed under a
        // key that no lookup finds.
        url_a = a.url() + "/";
        url_b = b.url() + "/";
        state = std::make_shared<State>(Policies{}, store);
        state->gate = fx.make_gate(url_a);
        install_desktop_hooks(*state, hooks);
        state->gate->cookies.lock()->emplace("sid", "a");
        state->gate->dormant.lock()->insert_or_assign(url_b, gate::CookieJar{{"sid", "b"}});
    }

    void TearDown() override {
        // Neither server ever saw the other's session.
        for (const auto& r : a.requests())
            if (auto cookie = r.header("Cookie")) {
                // This is a prefix test, so renewed cookies such as sid=a17 still count as a's.
                // Requests without a Cookie header, such as the clock probes, are passed over.
                EXPECT_EQ(cookie->rfind("sid=a", 0), 0u) << r.target << ": " << *cookie;
            }
        for (const auto& r : b.requests())
            if (auto cookie = r.header("Cookie")) {
                EXPECT_EQ(cookie->rfind("sid=b", 0), 0u) << r.target << ": " << *cookie;
            }
    }

    ApiResponse command(const std::string& path, const std::string& body = {}) {
        // Blocks until the command's coroutine has finished, so a test can read the changed state
        // right after the call.
        return block_on(rt, handle_app_command(state, "POST", path, to_bytes(body)));
    }
    json answer(const std::string& path, const json& body) {
        auto r = command(path, dump_json(body));
        EXPECT_EQ(r.status, 200) << path;
        // A body that does not parse becomes a JSON null, which then fails the caller's comparison
        // instead of ending the test run.
        return parse_json(r.body).value_or(json());
    }
    std::string current() { return gate::current_server_text(*state->gate); }
    // The sending flag decides whether a row counts as waiting mail when the server is switched.
    // Forgetting or signing out an account is held back by a row of either kind.
    void queue_mail(const std::string& account, bool sending) {
        store::OutboxSummary summary;
        summary.sending = sending;
        ASSERT_TRUE(store::queue_outbox_row(*store, account, "/api/jmap", to_bytes("{}"), summary));
    }
};

TEST_F(SessionCommandsTest, OnlyBodiesThatDoNotReadOrRepeatAMemberAnswer400) {
    const char* paths[] = {"/app/server/use", "/app/session/add", "/app/session/activate", "/app/session/forget",
                           "/app/session/signout"};
    // Bodies that are no object and members of another type count as absent members.
    const char* bodies[] = {"[]", R"({"server":1})"};
    for (const char* path : paths) {
        // The answer to an empty object is the yardstick, taken anew for each path because the
        // commands before it share the same state.
        const auto empty = command(path, "{}");
        for (const char* body : bodies) {
            auto r = command(path, body);
            EXPECT_EQ(r.status, 200) << path << " " << body;
            EXPECT_EQ(to_string(r.body), to_string(empty.body)) << path << " " << body;
        }
        // In turn: a repeated member, text that is no JSON, text after a complete object, and an
        // escape for half a surrogate pair, which stands for no character.
        for (const char* body : {R"({"server":"a","server":"b"})", "nicht json", "{} x", R"({"server":"\udfff"})"})
            EXPECT_EQ(command(path, body).status, 400) << path << " " << body;
    }
    EXPECT_EQ(command("/app/session/list").status, 200);
}

TEST_F(SessionCommandsTest, UseServerAsksBeforeDroppingWaitingMailAndThenEndsEverySession) {
    std::string anna = store::remember_known_account(*store, url_a, "anna").value();
    EXPECT_TRUE(store::activate_store_account(*store, anna));
    queue_mail(anna, true);
    queue_mail(anna, false);  // queued, not failed, no mail: does not count
    queue_mail(anna, true);

    // The same server only takes the address, waiting mail or not.
    EXPECT_EQ(answer("/app/server/use", {{"server", url_a}, {"email", "  anna@a  "}}), json({{"status", "ok"}}));
    EXPECT_EQ(*state->next_address.lock(), std::optional<std::string>("anna@a"));
    EXPECT_EQ(current(), url_a);

    json to_b{{"server", url_b}};
    // Three rows are queued, but only the two with sending set are counted. The answer is a
    // question to the user, and nothing has been switched or deleted yet.
    EXPECT_EQ(answer("/app/server/use", to_b), json({{"count", 2}, {"status", "outbox"}}));
    EXPECT_EQ(to_string(command("/app/server/use", R"({"server":")" + url_b + R"(","confirmOutbox":"true"})").body),
              R"({"count":2,"status":"outbox"})")
        << "a confirmation sent as text is not one";
    EXPECT_EQ(current(), url_a);
    // The mail is still waiting and unconfirmed, yet the answer is "invalid": the address is
    // checked before the outbox.
    EXPECT_EQ(answer("/app/server/use", {{"server", "nur text"}}), json({{"status", "invalid"}}));

    // Now a JSON boolean, unlike the text "true" above, so the wipe and the switch go ahead.
    to_b["confirmOutbox"] = true;
    EXPECT_EQ(answer("/app/server/use", to_b), json({{"status", "ok"}}));
    EXPECT_EQ(current(), url_b);
    EXPECT_TRUE(state->gate->cookies.lock()->empty()) << "the dormant session of the new server is dropped too";
    EXPECT_TRUE(state->gate->dormant.lock()->empty());
    EXPECT_TRUE(store::outbox_counts_by_account(*store).empty());
    EXPECT_EQ(store::get_setting(*store, "server"), url_b);
    // The anna@a noted at the start must not turn up at the new server's sign-in. This request
    // names no email, so no address remains.
    EXPECT_EQ(state->next_address.lock()->has_value(), false);
    EXPECT_EQ(state->session_changes_in_flight.load(), 0u);
}

TEST_F(SessionCommandsTest, UseServerWhoseWipeFailsSwitchesNothing) {
    std::string anna = store::remember_known_account(*store, url_a, "anna").value();
    EXPECT_TRUE(store::activate_store_account(*store, anna));
    EXPECT_TRUE(store::set_setting(*store, "server", url_a));
    EXPECT_TRUE(store::set_setting(*store, "device_bound:" + url_a, "1"));
    // The wipe needs this table, so dropping it makes the wipe fail partway. What it had already
    // done must then be undone, and the steps that follow a successful wipe must not run.
    ASSERT_TRUE(store->connection.lock()->run("drop table peer_pgp"));

    auto r = command("/app/server/use", dump_json(json{{"server", url_b}, {"email", "bert@b"}}));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(to_string(r.body), R"({"error":"wipe_failed"})");
    EXPECT_EQ(current(), url_a);
    EXPECT_EQ(*state->gate->cookies.lock(), (gate::CookieJar{{"sid", "a"}}));
    EXPECT_TRUE(state->gate->dormant.lock()->contains(url_b));
    EXPECT_EQ(store::get_setting(*store, "server"), url_a);
    EXPECT_EQ(store::get_setting(*store, "device_bound:" + url_a), "1") << "the keys stay with the data";
    EXPECT_EQ(store::active_account_key(*store), anna);
    EXPECT_FALSE(store::signed_out_accounts(*store).contains(anna));
    // The request named bert@b, but the address is kept only once the switch is certain. Otherwise
    // a's sign-in would later offer an address meant for b.
    EXPECT_FALSE(state->next_address.lock()->has_value());
    // The browser's data lies outside the store and could not be rolled back with it, so it may be
    // cleared only after the wipe has succeeded.
    EXPECT_EQ(hooks->browsing_data_cleared.load(), 0);
    EXPECT_EQ(state->session_changes_in_flight.load(), 0u);
}

TEST_F(SessionCommandsTest, AddSessionKeepsAtMostThreeServersAndFindsAFullSession) {
    // With a current and b and c dormant, three servers are held. That is the limit, so d would be
    // the fourth and is refused.
    const std::string c = "https://c.firma.example/";
    state->gate->dormant.lock()->insert_or_assign(c, gate::CookieJar{{"sid", "c"}});

    EXPECT_EQ(answer("/app/session/add", {{"server", "https://d.firma.example/"}}), json({{"status", "servers"}}));
    EXPECT_EQ(current(), url_a);

    // Unusable text: the current server, whose session is full.
    state->gate->cookies.with([](gate::CookieJar& jar) {
        // These three extra cookies are what makes a's session count as full. They sit in a's jar
        // alone and say nothing about b.
        jar.insert({{"vnm_more_0", "1"}, {"vnm_more_1", "1"}, {"vnm_more_2", "1"}});
    });
    EXPECT_EQ(answer("/app/session/add", {{"server", "::"}}), json({{"status", "full"}}));

    // A server with a dormant session is switched to without the count.
    EXPECT_EQ(answer("/app/session/add", {{"server", url_b}, {"email", "bert@b"}}), json({{"status", "ok"}}));
    EXPECT_EQ(current(), url_b);
    EXPECT_EQ(*state->gate->cookies.lock(), (gate::CookieJar{{"sid", "b"}}));
    EXPECT_TRUE(state->further_account.load());
    // Remembers where the user came from, so that a sign-in at b that is given up can lead back to
    // a.
    EXPECT_EQ(state->return_server.lock()->value().href(), url_a);
    EXPECT_EQ(*state->next_address.lock(), std::optional<std::string>("bert@b"));
}

TEST_F(SessionCommandsTest, ListAndActivateAcrossTwoServers) {
    // The listing is untidy on purpose: "Anna" has to come out as anna, and the 7 is no user name
    // and must give no entry.
    a.reply("GET", "/api/session/accounts", FakeReply(200, R"({"active":"Anna","others":["ali",7]})"));
    // The switch answer renews b's cookie. The new value has to end up in the jar that is live
    // after the switch.
    b.reply("POST", "/api/session/switch", FakeReply(200, "{}", {{"Set-Cookie", "sid=b2"}}));
    // anna is left out of the store, so her entry can only come from a's answer. gus belongs to a
    // server for which no session is held.
    store::remember_known_account(*store, url_a, "ali").value();
    store::remember_known_account(*store, url_b, "bert").value();
    store::remember_known_account(*store, "https://gone.firma.example", "gus").value();

    json list = answer("/app/session/list", json::object());
    EXPECT_EQ(list["current"], a.url());
    // Only servers with a session count, a and b. The one that gus belongs to is listed through
    // his account but not counted.
    EXPECT_EQ(list["servers"], 2);
    EXPECT_EQ(list["offline"], false);
    std::map<std::string, json> by_user;
    for (const auto& entry : list["accounts"]) by_user[entry["user"].get<std::string>()] = entry;
    // Four entries: anna and ali from a's answer, bert and gus from the store. ali is in both and
    // must appear once.
    ASSERT_EQ(by_user.size(), 4u) << list.dump();
    EXPECT_EQ(by_user["anna"]["active"], true) << "the server's listing is remembered";
    EXPECT_EQ(by_user["ali"]["signedIn"], true);
    EXPECT_EQ(by_user["ali"]["active"], false);
    EXPECT_EQ(by_user["bert"]["signedIn"], true);
    EXPECT_EQ(by_user["gus"]["signedIn"], false);
    EXPECT_EQ(by_user["gus"]["host"], "gone.firma.example");

    // No session is held for this address, so there is nothing to activate and the current server
    // stays as it is.
    EXPECT_EQ(answer("/app/session/activate", {{"server", "https://x.firma.example/"}, {"user", "x"}}),
              json({{"status", "invalid"}}));
    auto before = state->gate->generation.load();
    EXPECT_EQ(answer("/app/session/activate", {{"server", url_b}, {"user", "bert"}}), json({{"status", "ok"}}));
    EXPECT_EQ(current(), url_b);
    // b received the resting sid=b, as the recorded request shows below, and answered with sid=b2.
    // The renewed value replaces the old one, while a's jar goes to rest unchanged.
    EXPECT_EQ(*state->gate->cookies.lock(), (gate::CookieJar{{"sid", "b2"}}));
    EXPECT_EQ(state->gate->dormant.lock()->at(url_a), (gate::CookieJar{{"sid", "a"}}));
    // A higher generation marks the session as another one, so that work begun under the earlier
    // session can be told apart.
    EXPECT_GT(state->gate->generation.load(), before);
    EXPECT_EQ(store::active_account_key(*store), store::account_key(url_b, "bert"));
    auto switches = b.requests_to("/api/session/switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].body, R"({"user":"bert"})");
    EXPECT_EQ(switches[0].header("Cookie"), "sid=b");
    EXPECT_EQ(state->session_changes_in_flight.load(), 0u);
}

TEST_F(SessionCommandsTest, ActivateGoesBackWhenTheServerIsAwayAndAsksForSignInWhenRefused) {
    std::string anna = store::remember_known_account(*store, url_a, "anna").value();
    EXPECT_TRUE(store::activate_store_account(*store, anna));
    // A 503 counts as a server that is away. The switch made for the attempt is taken back, and
    // anna is the active account again.
    b.reply("POST", "/api/session/switch", FakeReply(503, "{}"));
    EXPECT_EQ(answer("/app/session/activate", {{"server", url_b}, {"user", "bert"}}), json({{"status", "unreachable"}}));
    EXPECT_EQ(current(), url_a);
    EXPECT_EQ(store::active_account_key(*store), anna);

    // A refusal is different from silence: b answers, and its listing names only berta. bert has
    // to sign in, so b stays current instead of falling back to a.
    b.reply("POST", "/api/session/switch", FakeReply(403, "{}"));
    b.reply("GET", "/api/session/accounts", FakeReply(200, R"({"active":"berta"})"));
    EXPECT_EQ(answer("/app/session/activate", {{"server", url_b}, {"user", "bert"}}), json({{"status", "signin"}}));
    EXPECT_EQ(current(), url_b);
    EXPECT_EQ(state->return_server.lock()->value().href(), url_a);
}

TEST_F(SessionCommandsTest, ListWithoutAnsweringServerTakesTheStoredMarks) {
    std::string anna = store::remember_known_account(*store, url_a, "anna").value();
    std::string ali = store::remember_known_account(*store, url_a, "ali").value();
    // Removing an account's data also marks it as signed out. That mark is what the listing has to
    // go by once the server gives no answer.
    EXPECT_TRUE(store::remove_account_data(*store, ali));
    EXPECT_TRUE(store::activate_store_account(*store, anna));
    // An error status is treated like no answer at all: the list is still delivered, built from
    // the store and flagged as offline.
    a.reply("GET", "/api/session/accounts", FakeReply(503, "{}"));
    json list = answer("/app/session/list", json::object());
    EXPECT_EQ(list["offline"], true);
    for (const auto& entry : list["accounts"]) {
        bool is_anna = entry["user"] == "anna";
        // With no answer from a, "active" comes from the stored active account and "signedIn" from
        // the missing signed-out mark. Both hold for anna and neither for ali.
        EXPECT_EQ(entry["active"], is_anna);
        EXPECT_EQ(entry["signedIn"], is_anna);
    }
}

TEST_F(SessionCommandsTest, ListWithoutASessionAsksNoServer) {
    // An empty jar means that there is no session at a, although a is still the current server.
    state->gate->cookies.lock()->clear();
    store::remember_known_account(*store, url_a, "anna").value();
    json list = answer("/app/session/list", json::object());
    EXPECT_TRUE(a.requests().empty());
    EXPECT_EQ(list["servers"], 1) << "only the dormant server";
    ASSERT_EQ(list["accounts"].size(), 1u);
    // Nothing in the store marks anna as signed out, but without a session at her server she
    // cannot count as signed in.
    EXPECT_EQ(list["accounts"][0]["signedIn"], false);
    EXPECT_EQ(list["accounts"][0]["active"], false);
    // Offline means that a server was asked and did not answer. Here none was asked, so the flag
    // stays false.
    EXPECT_EQ(list["offline"], false);
}

TEST_F(SessionCommandsTest, ForgetKeepsAnAccountWithQueuedMail) {
    std::string anna = store::remember_known_account(*store, url_a, "anna").value();
    // This row is not being sent and would not count when switching servers, yet it is enough to
    // keep the account, since forgetting it would take the mail along.
    queue_mail(anna, false);
    auto r = command("/app/session/forget", dump_json(json{{"server", url_a}, {"user", "anna"}}));
    EXPECT_EQ(to_string(r.body), R"({"ok":false,"status":"outbox"})");
    EXPECT_EQ(store::known_account_logins(*store).size(), 1u);
    std::string ali = store::remember_known_account(*store, url_a, "ali").value();
    (void)ali;
    EXPECT_EQ(answer("/app/session/forget", {{"server", url_a}, {"user", "ali"}}), json({{"ok", true}}));
    // Adding ali made two known accounts and forgetting him leaves one, anna with her queued row.
    EXPECT_EQ(store::known_account_logins(*store).size(), 1u);
}

TEST_F(SessionCommandsTest, SignOutOfADormantAccountLeavesTheCurrentSessionAlone) {
    std::string bert = store::remember_known_account(*store, url_b, "bert").value();
    std::string berta = store::remember_known_account(*store, url_b, "berta").value();
    auto generation = state->gate->generation.load();

    EXPECT_EQ(answer("/app/session/signout", {{"server", url_a}, {"user", "anna"}}), json({{"status", "invalid"}}));

    // Another account is active there: only this one is signed out, the session stays.
    b.reply("GET", "/api/session/accounts", FakeReply(200, R"({"active":"berta","others":["bert"]})"));
    b.reply("POST", "/api/session/accounts", FakeReply(200, "{}", {{"Set-Cookie", "sid=b3"}}));
    EXPECT_EQ(answer("/app/session/signout", {{"server", url_b}, {"user", "bert"}}), json({{"status", "ok"}}));
    auto posts = b.requests_to("/api/session/accounts");
    // The first request is the GET for the listing, the second the POST that removes bert.
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].method, "POST");
    EXPECT_EQ(posts[1].body, R"({"user":"bert"})");
    EXPECT_FALSE(posts[1].header("DPoP")) << "no proof without a bound key";
    // The cookie from the answer goes back into b's dormant jar. Written to the live jar, it would
    // replace a's session.
    EXPECT_EQ(state->gate->dormant.lock()->at(url_b), (gate::CookieJar{{"sid", "b3"}}));
    EXPECT_TRUE(store::signed_out_accounts(*store).contains(bert));
    EXPECT_FALSE(store::signed_out_accounts(*store).contains(berta));

    // The active one: a logout that ends the session drops the server.
    b.reply("GET", "/api/session/accounts", FakeReply(200, R"({"active":"berta"})"));
    // Max-Age=0 deletes the cookie. That leaves b's jar empty, and an empty jar is no longer kept
    // as a held server.
    b.reply("POST", "/api/logout", FakeReply(200, "{}", {{"Set-Cookie", "sid=; Max-Age=0"}}));
    // berta is now the active user, so the sign-out goes through the logout path. The blanks
    // around her name are cut off before it is compared.
    EXPECT_EQ(answer("/app/session/signout", {{"server", url_b}, {"user", " berta "}}), json({{"status", "ok"}}));
    EXPECT_EQ(b.requests_to("/api/logout").size(), 1u);
    EXPECT_FALSE(state->gate->dormant.lock()->contains(url_b));
    EXPECT_TRUE(store::signed_out_accounts(*store).contains(berta));

    EXPECT_EQ(current(), url_a);
    EXPECT_EQ(*state->gate->cookies.lock(), (gate::CookieJar{{"sid", "a"}}));
    EXPECT_EQ(state->gate->generation.load(), generation);
    EXPECT_TRUE(a.requests().empty());
}

TEST_F(SessionCommandsTest, ADormantSessionTheServerNoLongerKnowsGoesUnlessMailWaits) {
    std::string bert = store::remember_known_account(*store, url_b, "bert").value();
    queue_mail(bert, false);
    b.reply("GET", "/api/session/accounts", FakeReply(401, "{}"));
    EXPECT_EQ(answer("/app/session/signout", {{"server", url_b}, {"user", "bert"}}), json({{"status", "outbox"}}));
    EXPECT_TRUE(b.requests().empty()) << "queued mail of the account blocks before any request";

    std::string bob = store::remember_known_account(*store, url_b, "bob").value();
    // bob has no mail of his own, so b is asked and answers 401. Dropping the jar would end the
    // session for every account there, so bert's queued row holds it back.
    EXPECT_EQ(answer("/app/session/signout", {{"server", url_b}, {"user", "bob"}}), json({{"status", "outbox"}}))
        << "another account of the server still has queued mail";
    EXPECT_TRUE(state->gate->dormant.lock()->contains(url_b));

    // This deletes bert's queued row as well, so nothing at b is waiting any more and the next 401
    // may drop the session.
    EXPECT_TRUE(store::remove_account_data(*store, bert));
    EXPECT_EQ(answer("/app/session/signout", {{"server", url_b}, {"user", "bob"}}), json({{"status", "ok"}}));
    EXPECT_FALSE(state->gate->dormant.lock()->contains(url_b));
    EXPECT_TRUE(store::signed_out_accounts(*store).contains(bob));

    b.stop();
    // The sign-out before removed the jar. It is put back because without a held session the
    // command would have nothing to ask b with.
    state->gate->dormant.lock()->insert_or_assign(url_b, gate::CookieJar{{"sid", "b"}});
    EXPECT_EQ(answer("/app/session/signout", {{"server", url_b}, {"user", "bob"}}), json({{"status", "unreachable"}}));
}

TEST_F(SessionCommandsTest, RequestsInFlightDuringSwitchesKeepToTheirOwnServer) {
    // Each server hands out a new cookie of its own with every answer: a cookie that reached the wrong
    // jar would show in the other server's requests (checked at the end).
    std::atomic<int> counter{0};
    auto own = [&](const char* name) {
        return [&counter, name](const test::RecordedRequest&) {
            // One counter serves both servers, so no value is handed out twice, for instance
            // sid=a1, then sid=b2. The routes hold it by reference, so all requests are collected
            // before the test ends.
            return FakeReply(200, "{}", {{"Set-Cookie", std::string("sid=") + name + std::to_string(++counter)}});
        };
    };
    a.route("*", "/api/jmap", own("a"));
    b.route("*", "/api/jmap", own("b"));
    b.route("*", "/api/session/accounts", own("b"));
    std::vector<std::future<Result<ApiResponse>>> in_flight;
    // These are started and not waited for, so the switches below happen while some of them are
    // still queued, on their way or being answered.
    for (int i = 0; i < 50; ++i)
        in_flight.push_back(asio::co_spawn(rt.executor(),
                                           gate::forward_to_server(state->gate, std::nullopt, "POST", "/api/jmap", {},
                                                                   to_bytes("{}"), false),
                                           asio::use_future));
    std::vector<std::future<Result<gate::DormantAnswer>>> dormant;
    // An even number of rounds, b, a, b, a, brings the gateway back to a, which the checks at the
    // end rely on.
    for (int round = 0; round < 4; ++round) {
        std::string other = current() == url_a ? url_b : url_a;
        gate::DormantRequest r{state->gate, *Url::parse(other), "GET", "/api/session/accounts", {}, {}, nullptr};
        // Started just before the same server is made current. It may get through in time or find
        // its jar no longer dormant, and both outcomes are accepted below.
        dormant.push_back(asio::co_spawn(rt.executor(), gate::request_with_session(std::move(r)), asio::use_future));
        EXPECT_EQ(answer("/app/session/add", {{"server", other}}), json({{"status", "ok"}}));
    }
    for (auto& f : in_flight) {
        auto r = f.get();
        if (!r) {
            // The only failure allowed: the request noticed the switch and gave up instead of
            // going out with the other server's cookies.
            EXPECT_EQ(r.error().code, gate::forward_error::session_changed);
        }
    }
    for (auto& f : dormant) {
        auto r = f.get();
        if (!r) {
            EXPECT_EQ(r.error().code, gate::dormant_error::not_dormant);
        }
    }
    EXPECT_EQ(current(), url_a);
    // How many answers arrived is a matter of timing, so only the letter is compared and not the
    // number after it.
    EXPECT_EQ(state->gate->cookies.lock()->at("sid").front(), 'a');
    EXPECT_EQ(state->gate->dormant.lock()->at(url_b).at("sid").front(), 'b');
}

TEST_F(SessionCommandsTest, ABoundDormantServerGetsAProbeAndAProofWithItsOwnKey) {
    auto key = gate::generate_device_key();
    // The key and the mark that it is bound are both stored under b's address. Without a bound key
    // the request would go out with neither a probe nor a proof.
    ASSERT_TRUE(store::write_sealed_setting(*store, "device_key:" + url_b, gate::device_key_bytes(*key)));
    EXPECT_TRUE(store::set_setting(*store, "device_bound:" + url_b, "1"));
    // b's clock is an hour off, so a proof dated by the local clock would not match it. The
    // probe's answer is what tells the request the time at b.
    b.set_clock_skew(3600);
    b.reply("GET", "/api/session/accounts", FakeReply(200, R"({"active":"bert"})"));
    b.reply("POST", "/api/logout", FakeReply(200, "{}"));
    auto offset = state->gate->clock_offset.load();

    EXPECT_EQ(answer("/app/session/signout", {{"server", url_b}, {"user", "bert"}}), json({{"status", "ok"}}));
    auto seen = b.requests();
    // In order: probe, listing, probe, logout. bert is the active user, hence the logout, and each
    // of the two real requests has a probe of its own in front.
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(seen[i].method, "HEAD");
        EXPECT_FALSE(seen[i].header("Cookie")) << "the probe carries no session";
    }
    for (std::size_t i : {1u, 3u}) {
        ASSERT_TRUE(seen[i].dpop) << seen[i].target;
        EXPECT_TRUE(seen[i].dpop->valid) << seen[i].dpop->error << " (iat follows the server's clock)";
        EXPECT_EQ(seen[i].header("X-Varnelo-Client"), "app/1.0.2");
        EXPECT_EQ(seen[i].header("Origin"), b.url());
    }
    EXPECT_EQ(state->gate->clock_offset.load(), offset) << "the gateway's own offset is not touched";
}

TEST_F(SessionCommandsTest, ADormantRequestIsNotSentWhenItsServerBecomesCurrentMeanwhile) {
    // Holds back the answer to the probe until released, which keeps the request waiting between
    // its start and the sending of b's cookies.
    test::HeldReply probe(FakeReply(200, ""));
    b.route("HEAD", "/", probe.route());
    Url server_b = *Url::parse(url_b);
    // Passing a key is what makes the request probe first. Without one there would be no HEAD to
    // hold, and the wait below would have nothing to wait for.
    gate::DormantRequest r{state->gate, server_b, "GET", "/api/session/accounts", {}, {}, gate::generate_device_key()};
    auto pending = asio::co_spawn(rt.executor(), gate::request_with_session(std::move(r)), asio::use_future);
    probe.wait_arrived();
    // The jar was dormant when the request began, so a check made only at the start would miss
    // this. The request has to look again after the probe.
    use_server(*state, server_b);  // b's jar is the current session's now
    probe.release();
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, gate::dormant_error::not_dormant);
    EXPECT_TRUE(b.requests_to("/api/session/accounts").empty());
}

}  // namespace
}  // namespace vn
