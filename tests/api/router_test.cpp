// The local API router against a real store and Gate, with the server and private-account roads
// replaced by recorders, so that races with session changes can be staged exactly.
#include <gtest/gtest.h>

#include "api/account_state.h"
#include "api/router.h"
#include "api/sign_out.h"
#include "api_fixture.h"
#include "common/form_urlencoded.h"
#include "store/accounts.h"
#include "store/response_cache.h"
#include "store/settings.h"
#include "store/wipe.h"

namespace vn::test {
namespace {

// Adds to the common fixture a way to have two requests open at once, which the tests of session
// changes need.
class RouterTest : public ApiTest {
protected:
    // A request issued from inside the server road, while another one is being handled.
    asio::awaitable<ApiResponse> nested(std::string method, std::string path) {
        // Awaited and not blocked on, so the stub of the outer request can suspend here and carry
        // on with its own answer afterwards, all within the one call to the router.
        ApiRequest r{{}, std::move(method), path, path, {}, state_};
        co_return co_await handle_local_request(std::move(r), roads());
    }
};

// The last pair is "/app" without a slash: it is no command path and is refused like the API
// paths, whereas "/app/events" below still answers.
TEST_F(RouterTest, WithoutServerEveryApiPathIsRefusedButCommandsRun) {
    gate_->configured = false;
    for (auto [method, path] : {std::pair{"POST", "/api/jmap"}, {"GET", "/api/app/bootstrap"}, {"GET", "/branding/logo.svg"},
                                {"POST", "/app"}}) {
        auto r = request(method, path, "{}");
        EXPECT_EQ(r.status, 401) << path;
        EXPECT_EQ(body_of(r), R"({"error":"no_server"})") << path;
        EXPECT_EQ(r.headers, (HeaderPairs{{"content-type", "application/json"}, {"cache-control", "no-store"}}));
    }
    // The refusal comes before the road to the server, so the recorder stays empty.
    EXPECT_TRUE(calls().empty());
    auto events = request("POST", "/app/events");
    EXPECT_EQ(events.status, 200);
    EXPECT_EQ(body_of(events), "[]");
}

// The answer is the array itself with no object around it. Events keep their order, but the names
// inside each one come out sorted, so "action" precedes "kind" although it was pushed last. The
// second request finds the queue empty.
TEST_F(RouterTest, EventsCommandDrainsTheQueueAsABareArray) {
    push_app_event(*state_, json{{"kind", "update"}, {"version", "1.0.3"}});
    push_app_event(*state_, json{{"kind", "notification"}, {"id", "n1"}, {"action", "open"}});
    auto r = request("POST", "/app/events", "ignored body");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), R"([{"kind":"update","version":"1.0.3"},{"action":"open","id":"n1","kind":"notification"}])");
    EXPECT_EQ(r.headers, (HeaderPairs{{"content-type", "application/json"}, {"cache-control", "no-store"}}));
    EXPECT_EQ(body_of(request("POST", "/app/events")), "[]");
}

TEST_F(RouterTest, CommandPathsNeverReachTheServer) {
    struct Case {
        const char* method;
        const char* path;
        std::uint16_t status;
        const char* body;
    };
    // Method, case and trailing slash all have to match exactly. A near miss is answered with 404
    // here and is not passed on in the hope that the server knows the path.
    for (const Case& c : {Case{"POST", "/app/events", 200, "[]"}, Case{"GET", "/app/events", 404, R"({"error":"not_found"})"},
                          Case{"POST", "/app/events/", 404, R"({"error":"not_found"})"},
                          Case{"POST", "/app/Events", 404, R"({"error":"not_found"})"},
                          Case{"POST", "/app/", 404, R"({"error":"not_found"})"}}) {
        auto r = request(c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(body_of(r), c.body) << c.method << " " << c.path;
    }
    EXPECT_TRUE(calls().empty());
    // "/app" without the slash is an API path and goes to the server.
    request("POST", "/app", "{}");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].path_and_query, "/app");
}

// An ordinary request carries the generation it started with, so the gate can notice a session
// that moved meanwhile. A session change carries none and is marked instead.
TEST_F(RouterTest, ForwardsWithTheStartGenerationAndMarksOnlySessionChanges) {
    // Any value other than the initial 0 would do; it shows that the forwarded number was read
    // from the gate.
    gate_->generation = 7;
    request("POST", "/api/jmap?x=1", R"({"calls":[]})", {{"accept", "application/json"}});
    request("POST", "/api/session/switch", R"({"user":"b@example.org"})");
    request("POST", "/api/logout");
    request("GET", "/api/logout");
    auto c = calls();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].expected_generation, 7u);
    EXPECT_FALSE(c[0].session_change);
    EXPECT_EQ(c[0].path_and_query, "/api/jmap?x=1");
    EXPECT_EQ(to_string(c[0].body), R"({"calls":[]})");
    EXPECT_EQ(c[0].headers, (HeaderPairs{{"accept", "application/json"}}));
    EXPECT_EQ(c[1].expected_generation, std::nullopt);
    EXPECT_TRUE(c[1].session_change);
    EXPECT_TRUE(c[2].session_change);
    EXPECT_FALSE(c[3].session_change);  // only a POST changes the session
    // The counter has to fall back to zero after each change, or every later ordinary request
    // would get 409.
    EXPECT_EQ(state_->session_changes_in_flight.load(), 0u);
}

// The stub for the switch sends two more requests before it answers, so both meet the router while
// the change is still counted as in flight.
TEST_F(RouterTest, RequestsDuringASessionChangeGet409) {
    std::optional<ApiResponse> meanwhile;
    std::optional<ApiResponse> other_change;
    server = [&](const ForwardCall& call) -> asio::awaitable<Result<ApiResponse>> {
        if (call.path_and_query == "/api/session/switch") {
            // Read inside the stub, since this is the moment at which the router must already have
            // counted the change; by the time request() returns the count is zero again.
            EXPECT_EQ(state_->session_changes_in_flight.load(), 1u);
            meanwhile = co_await nested("GET", "/api/mailboxes");
            // This comes back into the same stub, but with another path, so it skips the branch
            // and is answered at once instead of nesting further.
            other_change = co_await nested("POST", "/api/logout");
        }
        co_return answer(200, "{}");
    };
    request("POST", "/api/session/switch", "{}");
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->status, 409);
    EXPECT_EQ(body_of(*meanwhile), R"({"error":"session_changed"})");
    // A session change itself is not held back by another one.
    ASSERT_TRUE(other_change);
    EXPECT_NE(other_change->status, 409);
    EXPECT_EQ(state_->session_changes_in_flight.load(), 0u);
    // Once the change is done, requests pass again.
    EXPECT_EQ(request("GET", "/api/mailboxes").status, 200);
}

// Statuses 502, 503 and 504 and a failed connection mean the server was not reached, and the page
// gets the offline answer. Any other status in the table, 500 included, is proof of a server at
// work and is passed on.
TEST_F(RouterTest, OnlineFlagFollowsWhatTheServerDid) {
    struct Case {
        std::optional<std::uint16_t> status;  // none: transport failure
        bool online_after;
        std::uint16_t answered;
    };
    for (const Case& c : {Case{200, true, 200}, Case{502, false, 503}, Case{404, true, 404}, Case{503, false, 503},
                          Case{500, true, 500}, Case{504, false, 503}, Case{std::nullopt, false, 503}, Case{301, true, 301}}) {
        // Starts from the opposite of what is expected, so a request that leaves the flag alone
        // fails the check in either direction.
        state_->online = !c.online_after;
        server = [&](const ForwardCall&) -> asio::awaitable<Result<ApiResponse>> {
            // A failure without any response, as when the connection is refused. It has to end in
            // the same 503 as a gateway status.
            if (!c.status) co_return fail_coded(ErrorKind::network, "connect", "Verbindung abgelehnt");
            co_return answer(*c.status, R"({"server":true})");
        };
        auto r = request("GET", "/api/thing");
        EXPECT_EQ(state_->online.load(), c.online_after) << (c.status ? *c.status : 0);
        EXPECT_EQ(r.status, c.answered) << (c.status ? *c.status : 0);
        if (c.answered == 503) {
            EXPECT_EQ(body_of(r), R"({"error":"offline"})");
        }
    }
}

// While the server is held back, requests that the cache could answer are not sent. Nothing is
// cached here, so they end as 503. Requests that write are forwarded all the same.
TEST_F(RouterTest, BackoffAnswersCacheableRequestsWithoutTheServer) {
    hold_back_server();
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        bool forwarded;
    };
    // A batch is held back only if all its calls read: Email/get with Mailbox/query stays here,
    // Email/get with Email/set goes out as a whole. An empty batch, an upload and a HEAD request
    // are not cacheable either. For the workspace the operation's name decides, so "products"
    // stays and "products.set" goes.
    for (const Case& c : {
             Case{"GET", "/api/blob/abc?name=a", "", false},
             Case{"POST", "/api/jmap", R"({"calls":[["Email/get",{},"0"],["Mailbox/query",{},"1"]]})", false},
             Case{"POST", "/api/jmap", R"({"calls":[["Email/get",{},"0"],["Email/set",{},"1"]]})", true},
             Case{"POST", "/api/jmap", R"({"calls":[]})", true},
             Case{"POST", "/api/workspace", R"({"op":"products"})", false},
             Case{"POST", "/api/workspace", R"({"op":"products.set"})", true},
             Case{"POST", "/api/upload", "raw", true},
             Case{"HEAD", "/api/blob/abc", "", true},
             Case{"POST", "/api/jmap?account=ext:3", R"({"calls":[["Email/get",{},"0"]]})", false},
         }) {
        auto before = calls().size();
        // Set anew for each case, because a request answered from here switches the flag off and
        // would hide what the next one does.
        state_->online = true;
        auto r = request(c.method, c.path, c.body);
        bool forwarded = calls().size() > before;
        EXPECT_EQ(forwarded, c.forwarded) << c.method << " " << c.path << " " << c.body;
        // The private case is left out of these checks: it too is missing from the server's
        // recorder, but because the bridge answered it.
        if (!c.forwarded && std::string_view(c.path).find("ext:") == std::string_view::npos) {
            EXPECT_FALSE(state_->online.load()) << c.path;
            EXPECT_EQ(r.status, 503);
        }
    }
    // A private account's request is not held back by the server's back-off and leaves `online` alone.
    EXPECT_EQ(private_calls_, (std::vector<std::string>{"ext:3 /api/jmap"}));
    // A broken batch is refused here, back-off or not.
    auto before = calls().size();
    // The batch is cut off in the middle of a call, so its methods cannot be told and the question
    // of cache or server does not arise.
    EXPECT_EQ(request("POST", "/api/jmap", R"({"calls":[["Email/get"` broken)").status, 400);
    EXPECT_EQ(calls().size(), before);
}

// The first part checks the choice of the account alone, the second the whole road with a bridge
// that fails and one that answers.
TEST_F(RouterTest, PrivateAccountsGoToTheBridgeWhateverTheBody) {
    struct Case {
        const char* path;
        const char* body;
        std::optional<std::string> account;
    };
    // A query that names a private account wins over the body, and the first of two names counts.
    // The value is decoded first, so "ext%3A2" is ext:2. Without the colon it is no private
    // account: "?account=ext" falls through to the body, which names ext:6. The body is looked at
    // for a batch but not for an upload, and a body that does not read names nobody.
    for (const Case& c : {
             Case{"/api/jmap?account=ext:1", R"({"accountId":"u1"})", "ext:1"},
             Case{"/api/jmap?account=ext%3A2", "", "ext:2"},
             Case{"/api/jmap?x=1&account=ext:9&account=ext:8", "", "ext:9"},
             Case{"/api/jmap", R"({"accountId":"ext:"})", "ext:"},
             Case{"/api/jmap", R"({"accountId":"ext"})", std::nullopt},
             Case{"/api/jmap", R"({"accountId":7})", std::nullopt},
             Case{"/api/upload", R"({"accountId":"ext:4"})", std::nullopt},
             Case{"/api/upload?account=ext:5", "", "ext:5"},
             Case{"/api/jmap?account=ext", R"({"accountId":"ext:6"})", "ext:6"},
             Case{"/api/jmap", R"({"accountId":"ext:7",)", std::nullopt},
         }) {
        EXPECT_EQ(private_account_of_request(c.path, as_bytes(c.body)), c.account) << c.path << " " << c.body;
    }
    // Set to false so that the successful private request further down can show that a bridge
    // answer does not switch the flag on.
    state_->online = false;
    private_answer = std::unexpected(bridge::PrivateError{bridge::PrivateError::Kind::unreachable, "Zeitueberschreitung"});
    auto r = request("POST", "/api/jmap?account=ext:1", R"({"calls":[["Email/get",{},"0"]]})");
    EXPECT_EQ(r.status, 503);  // answered offline
    EXPECT_FALSE(state_->online.load());  // untouched by the bridge
    EXPECT_TRUE(calls().empty());
    // Without a prepared answer the bridge's recorder replies with its default body, which marks
    // the request as having taken the private road.
    private_answer.reset();
    state_->online = false;
    r = request("POST", "/api/jmap", R"({"accountId":"ext:2","calls":[]})");
    EXPECT_EQ(body_of(r), R"({"private":true})");
    EXPECT_FALSE(state_->online.load());
}

TEST_F(RouterTest, QueryParamDecodesFormFields) {
    struct Case {
        const char* pq;
        const char* name;
        std::optional<std::string> value;
    };
    // A name without "=" gives an empty text, a missing name gives nothing at all. Names are
    // decoded as well as values, so "a%62" matches "ab". Broken escapes stay as written, only the
    // first "=" separates, and empty pieces between "&" are skipped.
    for (const Case& c : {Case{"/p", "a", std::nullopt}, Case{"/p?a", "a", ""}, Case{"/p?a=1&a=2", "a", "1"},
                          Case{"/p?b=1&a=x+y%2Bz", "a", "x y+z"}, Case{"/p?a%62=3", "ab", "3"},
                          Case{"/p?a=%zz%4", "a", "%zz%4"}, Case{"/p?a=1=2", "a", "1=2"}, Case{"/p?&&a=", "a", ""},
                          Case{"/p?x=1", "a", std::nullopt}}) {
        EXPECT_EQ(query_param(c.pq, c.name), c.value) << c.pq;
    }
}

// Merging means parsing and writing the body again, which drops its spaces and sorts its names.
// That makes the first case recognisable as rewritten even without an account to add, while the
// others must come back byte for byte.
TEST_F(RouterTest, AccountListGainsThePrivateAccountsOnlyWhenItIsAList) {
    struct Case {
        const char* path;
        std::uint16_t status;
        const char* body;
        const char* expected;
    };
    // Four ways to be left alone: a body that is no JSON, an "accounts" that is no array, a status
    // other than exactly 200, and a longer path.
    for (const Case& c : {
             Case{"/api/accounts", 200, R"({ "z":1, "accounts" : [ {"id":"u"} ] })", R"({"accounts":[{"id":"u"}],"z":1})"},
             Case{"/api/accounts", 200, "not json at all", "not json at all"},
             Case{"/api/accounts", 200, R"({"accounts":{}})", R"({"accounts":{}})"},
             Case{"/api/accounts", 201, R"({ "accounts": [] })", R"({ "accounts": [] })"},
             Case{"/api/accounts/x", 200, R"({ "accounts": [] })", R"({ "accounts": [] })"},
         }) {
        server = always(answer(c.status, c.body, {{"content-type", "application/json"}, {"etag", "\"1\""}}));
        auto r = request("GET", c.path);
        EXPECT_EQ(body_of(r), c.expected) << c.body;
        EXPECT_EQ(r.headers, (HeaderPairs{{"content-type", "application/json"}, {"etag", "\"1\""}}));
    }
}

// The body as sent has 18 bytes, the rewritten one 15. A client that trusted the old length would
// wait for three bytes that do not come, so the header is dropped, here in another spelling of its
// name than the lower case used for the rest.
TEST_F(RouterTest, ALengthFromTheServerNeverOutlivesARewrittenBody) {
    server = always(answer(200, R"({ "accounts": [] })", {{"Content-Length", "18"}, {"content-type", "application/json"}}));
    auto r = request("GET", "/api/accounts");
    EXPECT_EQ(body_of(r), R"({"accounts":[]})");
    EXPECT_EQ(r.headers, (HeaderPairs{{"content-type", "application/json"}}));
}

// Four requests whose session or server changes under way. What a late answer may still do depends
// on the request: a plain list can be delivered, a bootstrap would act on the wrong session.
TEST_F(RouterTest, AnswersOfAnEarlierSessionAreDeliveredOrRefused) {
    // The generation moves while the request is with the server.
    auto moving = [&](ApiResponse response) {
        // The answer is captured by copy, because the stub runs long after the call to `moving`
        // has returned.
        return [&, response](const ForwardCall&) -> asio::awaitable<Result<ApiResponse>> {
            gate::next_session_generation(*gate_);
            co_return response;
        };
    };
    server = moving(answer(200, R"({ "accounts": [] })"));
    auto r = request("GET", "/api/accounts");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), R"({ "accounts": [] })");  // delivered as sent, not merged

    server = moving(answer(200, R"({"user":"a@example.org"})"));
    r = request("GET", "/api/app/bootstrap");
    // Accepting this bootstrap would make its user the active account of a session that is no
    // longer theirs, so it is refused and the active key stays empty.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(store::active_account_key(*store_), "");

    server = [&](const ForwardCall&) -> asio::awaitable<Result<ApiResponse>> {
        gate::next_session_generation(*gate_);
        co_return fail_coded(ErrorKind::conflict, "session_changed");
    };
    // Switched on first, so that a conflict wrongly taken for a failed connection would show as
    // the flag going off.
    state_->online = true;
    r = request("POST", "/api/jmap", R"({"calls":[["Email/set",{},"0"]]})");
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(state_->online.load());  // a moved session says nothing about the server

    // The server itself changed meanwhile: whatever the answer, 409.
    server = [&](const ForwardCall&) -> asio::awaitable<Result<ApiResponse>> {
        gate_->server_url.with_write([](Url& url) { url = *Url::parse("https://other.example/"); });
        co_return answer(200, "{}");
    };
    // A sign-out confirmed by the previous server must not be applied to the new one, even though
    // the answer is a 200.
    r = request("POST", "/api/logout");
    EXPECT_EQ(r.status, 409);
}

TEST_F(RouterTest, AnAnswerThatArrivesAfterASignOutIsDeliveredButNotKept) {
    EXPECT_TRUE(store::activate_store_account(*store_, "k1"));
    // The user signs out while the request is with the server: the session moves and the data goes.
    server = [&](const ForwardCall&) -> asio::awaitable<Result<ApiResponse>> {
        // The generation moves before the data goes, and the router still holds the account it
        // started with. Storing the answer now would bring back data of k1 after the wipe.
        gate::next_session_generation(*gate_);
        EXPECT_TRUE(store::wipe_local_data(*store_));
        co_return answer(200, R"({"spaet":true})");
    };
    auto r = request("GET", "/api/accounts");
    EXPECT_EQ(body_of(r), R"({"spaet":true})");
    // Looks the entry up under the key and hash this request would have been cached with, so the
    // miss means that nothing was written back.
    EXPECT_FALSE(store::cache_get(*store_, "k1", store::cache_request_hash("GET", "/api/accounts", {})));
}

// Signing out a further account is tied to the login named in the request and not to the running
// session, so its data has to go even when the generation has moved meanwhile.
TEST_F(RouterTest, LateSignOutOfAFurtherAccountStillRemovesItsData) {
    std::string key = store::remember_known_account(*store_, kServer, "b@example.org").value();
    server = [&](const ForwardCall&) -> asio::awaitable<Result<ApiResponse>> {
        gate::next_session_generation(*gate_);
        co_return answer(200, "{}");
    };
    // Written with a capital B, while the account was remembered in lower case: both must lead to
    // the same key, or the data would stay.
    request("POST", "/api/session/accounts", R"({"user":"B@example.org"})");
    EXPECT_TRUE(store::signed_out_accounts(*store_).contains(key));
}

// The server's spelling of the login is brought to lower case before the key is made, so the same
// person does not get a second local account by writing the name differently.
TEST_F(RouterTest, BootstrapMakesItsUserTheActiveAccount) {
    server = always(answer(200, R"({"user":"Alice@Example.org","name":"Alice"})"));
    auto r = request("GET", "/api/app/bootstrap");
    EXPECT_EQ(r.status, 200);
    std::string key = store::account_key(kServer, "alice@example.org");
    EXPECT_EQ(store::active_account_key(*store_), key);
    auto logins = store::known_account_logins(*store_);
    // Exactly one login, checked before the first element is read.
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].second, "alice@example.org");

    // A bootstrap without a text "user" changes nothing.
    server = always(answer(200, R"({"user":5})"));
    request("GET", "/api/app/bootstrap");
    EXPECT_EQ(store::active_account_key(*store_), key);
}

// Once the device is marked as revoked, the router answers the bootstrap itself, for GET and POST
// alike.
TEST_F(RouterTest, RevokedDeviceAnswersTheBootstrapLocally) {
    state_->revoked = true;
    auto r = request("GET", "/api/app/bootstrap");
    EXPECT_EQ(r.status, 401);
    // The host is null until one is recorded; the page gets the field in both cases.
    EXPECT_EQ(body_of(r), R"({"error":"device_revoked","host":null})");
    state_->revoked_host.with([](auto& host) { host = "mail.example:8443"; });
    r = request("POST", "/api/app/bootstrap");
    EXPECT_EQ(body_of(r), R"({"error":"device_revoked","host":"mail.example:8443"})");
    EXPECT_TRUE(calls().empty());
    // A path that merely begins like the bootstrap is forwarded as usual.
    EXPECT_EQ(request("GET", "/api/app/bootstrapx").status, 200);
}

// For the bootstrap the server's body is replaced by the local one, so "detail" is gone and "host"
// is added. For other paths the 401 goes back unchanged, and a bound device makes the router ask
// further.
TEST_F(RouterTest, A401MentioningRevocationReplacesTheServersBodyOnlyForTheBootstrap) {
    server = always(answer(401, R"({"error":"device_revoked","detail":"x"})"));
    auto r = request("GET", "/api/app/bootstrap");
    EXPECT_EQ(body_of(r), R"({"error":"device_revoked","host":null})");

    // Another path: the 401 is returned as sent; without a binding no probe is made.
    r = request("GET", "/api/mailboxes");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(body_of(r), R"({"error":"device_revoked","detail":"x"})");
    // The bootstrap and the mailbox request, and no third call, since no device is bound yet.
    EXPECT_EQ(calls().size(), 2u);

    // With a binding, the bootstrap is probed with the request's generation.
    EXPECT_TRUE(store::set_setting(*store_, gate::server_setting_key(*gate_, "device_bound"), "1"));
    // Different from the initial 0, so the probe's expected generation below can be traced to the
    // request that caused it.
    gate_->generation = 3;
    r = request("GET", "/api/mailboxes");
    EXPECT_EQ(r.status, 401);
    auto c = calls();
    // Two calls from before, the mailbox request and then the probe it set off. The probe has to
    // come last, as it is the 401 that gives the reason for it.
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[3].method, "GET");
    EXPECT_EQ(c[3].path_and_query, "/api/app/bootstrap");
    EXPECT_EQ(c[3].expected_generation, 3u);
    EXPECT_TRUE(c[3].headers.empty());
    EXPECT_TRUE(c[3].body.empty());
}

// A confirmed switch raises the generation from 4 to 5, which turns requests still under way into
// answers of an earlier session, and the active account is stored with the new number.
TEST_F(RouterTest, SwitchRaisesTheGenerationAndActivatesTheNamedUser) {
    gate_->generation = 4;
    server = always(answer(200, "{}"));
    request("POST", "/api/session/switch", R"({"user":"c@example.org"})");
    EXPECT_EQ(gate_->generation.load(), 5u);
    EXPECT_EQ(store::active_account_key(*store_), store::account_key(kServer, "c@example.org"));
    EXPECT_EQ(state_->account.with([](auto& a) { return a.generation; }), 5u);

    // A switch answered otherwise than exactly 200 leaves the session alone.
    server = always(answer(204, ""));
    // A 204 is a success in general but no confirmation here, so neither the generation nor the
    // account may move.
    request("POST", "/api/session/switch", R"({"user":"d@example.org"})");
    EXPECT_EQ(gate_->generation.load(), 5u);
}

// The server's "next" names the session that goes on. Only the data of the account that signed out
// is marked as gone, and the named one becomes active.
TEST_F(RouterTest, ConfirmedSignOutFollowsTheServersNext) {
    std::string a = store::remember_known_account(*store_, kServer, "a@example.org").value();
    // Makes the account the active one first, because a plain sign-out names no user and applies
    // to whoever is active.
    activate_account(*state_, a, 0);
    server = always(answer(200, R"({"next":"b@example.org","ok":true})"));
    auto r = request("POST", "/api/logout");
    EXPECT_EQ(body_of(r), R"({"next":"b@example.org","ok":true})");
    EXPECT_EQ(gate_->generation.load(), 1u);
    EXPECT_TRUE(store::signed_out_accounts(*store_).contains(a));
    EXPECT_EQ(store::active_account_key(*store_), store::account_key(kServer, "b@example.org"));
    // The browser data is kept, since another session is still signed in.
    EXPECT_EQ(hooks_->browsing_data_cleared.load(), 0);
}

// A null "next" means that no session is left, and everything local goes. Whether the start page
// follows depends on the policies: if they set the server, there is nothing to choose there.
TEST_F(RouterTest, ConfirmedSignOutOfTheLastSessionWipesAndShowsTheStart) {
    for (bool policy_server : {false, true}) {
        Policies policies;
        if (policy_server) policies.server_url = "https://mail.example/";
        // A new state for each pass, because the counter of cleared browser data is compared with
        // exactly 1 in both.
        make_state(policies);
        std::string a = store::remember_known_account(*store_, kServer, "a@example.org").value();
        activate_account(*state_, a, 0);
        // The same sign-out as in the test above with "next" set to null, which is the one
        // difference that turns it into a wipe.
        server = always(answer(200, R"({"ok":true,"next":null})"));
        auto r = request("POST", "/api/logout");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), R"({"ok":true,"next":null})");
        EXPECT_EQ(store::active_account_key(*store_), "");
        EXPECT_TRUE(store::signed_out_accounts(*store_).contains(a));  // wiped: every account signed out
        EXPECT_EQ(hooks_->browsing_data_cleared.load(), 1);
        EXPECT_EQ(state_->show_start_after_sign_out.load(), !policy_server);
        EXPECT_FALSE(state_->show_mail_after_sign_out.load());
    }
}

// A body the router reads to decide (the batch's account, the operation the cache keeps, the user of a
// switch) is refused when it does not read; every other body goes on as it came.
TEST_F(RouterTest, BadBodiesAreRefusedWhereTheyDecideAndForwardedUntouchedElsewhere) {
    // Nested 20000 deep, to show that the reader gives up at a bound instead of following the
    // nesting down.
    std::string deep(20000, '[');
    std::string large(2 * 1024 * 1024, 'x');
    large[0] = '{';
    // Besides the deep and the large body, bytes that are no UTF-8 and an empty body. The large
    // one is under the size cap and fails because it is no JSON, hence 400 and not 413.
    for (const std::string& body : {deep, large, std::string("\xff\xfe{\"calls\":"), std::string()}) {
        for (const char* path : {"/api/jmap", "/api/workspace", "/api/session/accounts", "/api/upload"}) {
            auto before = calls().size();
            auto r = request("POST", path, body);
            // Two exceptions from the refusal: an upload is not read by the router, and an empty
            // body has nothing in it that could be misread.
            if (std::string_view(path) != "/api/upload" && !body.empty()) {
                // A batch the router cannot read could name a private account: it stays here.
                EXPECT_EQ(r.status, 400) << path;
                EXPECT_EQ(body_of(r), R"({"error":"bad_request"})");
                EXPECT_EQ(calls().size(), before);
                continue;
            }
            EXPECT_EQ(r.status, 200);
            auto c = calls();
            ASSERT_EQ(c.size(), before + 1);
            // The size is compared first and the content inside EXPECT_TRUE, which keeps a failure
            // from printing two megabytes of text.
            EXPECT_EQ(c.back().body.size(), body.size());
            EXPECT_TRUE(to_string(c.back().body) == body) << path;
        }
    }
}

// What the router decides on is read by one rule, the one the desktop commands read their bodies by:
// a repeated name (the server could read the first, the cache the last), comments or text after the
// value are refused before anything is sent, and nothing is counted as a session change.
TEST_F(RouterTest, BodiesThatDecideAreReadByTheStrictRule) {
    struct Case {
        const char* path;
        std::string body;
    };
    // The repeated name is refused at any depth, so the second case fails by the two "a" inside
    // "data". The last body is well formed but for an overlong UTF-8 sequence inside a text.
    const std::vector<Case> cases{
        {"/api/workspace", R"({"op":"files.list","op":"files.delete","data":{}})"},
        {"/api/workspace", R"({"op":"files.list","data":{"a":1,"a":2}})"},
        {"/api/workspace", R"({"op":"files.list"} // list)"},
        {"/api/workspace", R"({"op":"files.list"}{})"},
        {"/api/session/switch", R"({"user":"a@x","user":"b@x"})"},
        {"/api/session/accounts", R"({"user":"a@x","user":"b@x"})"},
        {"/api/jmap", R"({"calls":[],"calls":[["Email/set",{},"0"]]})"},
        {"/api/jmap", "{\"calls\":[[\"Email/get\",{\"x\":\"\xc0\xaf\"},\"0\"]]}"},
    };
    for (const Case& c : cases) {
        auto r = request("POST", c.path, c.body);
        EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
        EXPECT_EQ(body_of(r), R"({"error":"bad_request"})") << c.path;
    }
    EXPECT_TRUE(calls().empty());
    // The refusal comes before the request is counted as a session change, so a bad switch body
    // can neither block other requests nor raise the generation.
    EXPECT_EQ(state_->session_changes_in_flight.load(), 0u);
    EXPECT_EQ(gate_->generation.load(), 0u);
    // The same bodies read once are forwarded as they came.
    for (const Case& c : {Case{"/api/workspace", R"({"op":"files.list","data":{}})"},
                          Case{"/api/session/accounts", R"({"user":"a@x"})"}}) {
        // The control for the table above: the same paths with each name given once must pass, so
        // the refusals are due to the repetition and not to the path.
        EXPECT_EQ(request("POST", c.path, c.body).status, 200) << c.path;
        EXPECT_EQ(to_string(calls().back().body), c.body);
    }
}

// What a script writes for a text cut inside a character (a lone surrogate's escape) is the page's own
// text: a batch or workspace body carrying one goes to the server byte for byte, and a private batch
// to the bridge, never a 400 the page cannot explain. The router reads U+FFFD in its place.
TEST_F(RouterTest, ALoneSurrogateInForwardedTextGoesOnAsThePageWroteIt) {
    // The raw strings hold the escapes as six plain characters each. Covered are a high half at
    // the end of a text, a low half at its start followed by a proper pair, and a high half alone.
    const std::vector<std::pair<const char*, std::string>> bodies{
        {"/api/jmap", R"({"calls":[["Email/set",{"accountId":"u1","create":{"k":{"subject":"Gru\ud83d"}}},"0"]]})"},
        {"/api/jmap", R"({"calls":[["Email/set",{"accountId":"u1","create":{"k":{"subject":"\ude00 und \ud83d\ude00"}}},"0"]]})"},
        {"/api/workspace", R"({"op":"notes.save","data":{"text":"\udbff"}})"},
    };
    for (const auto& [path, body] : bodies) {
        auto r = request("POST", path, body);
        EXPECT_EQ(r.status, 200) << body;
        ASSERT_FALSE(calls().empty());
        // Compared with the original text, because a body parsed and written again would carry the
        // replacement character instead of the escape.
        EXPECT_EQ(to_string(calls().back().body), body);
    }
    EXPECT_EQ(calls().size(), bodies.size());
    // The private road reads the batch too, and the same escape must not make it refuse.
    EXPECT_EQ(request("POST", "/api/jmap", R"({"accountId":"ext:1","calls":[["Email/set",{"accountId":"ext:1","create":{"k":{"subject":"\ud83d"}}},"0"]]})").status,
              200);
    EXPECT_EQ(private_calls_, (std::vector<std::string>{"ext:1 /api/jmap"}));
}

// Each road takes bodies up to its cap: larger ones are refused before they are read (413), as is a
// body whose tree would cost more than the reader's bound; an upload may be larger than a batch.
TEST_F(RouterTest, BodiesPastTheirRoadsCapAreRefusedUnread) {
    // Nothing but spaces, one byte over the cap. Read as JSON this would be a bad request, so the
    // 413 shows that the size is checked first.
    const std::string batch_cap(kMaxApiBody + 1, ' ');
    auto r = request("POST", "/api/jmap", batch_cap);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(body_of(r), R"({"error":"too_large"})");
    EXPECT_EQ(request("POST", "/api/workspace", batch_cap).status, 413);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(request("POST", "/api/upload", batch_cap).status, 200) << "an upload is not read, only kept";
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(request("POST", "/app/settings", std::string(kMaxCommandBody + 1, ' ')).status, 413);
    // The cap itself still passes, and a command body of spaces alone is accepted like an empty
    // one.
    EXPECT_EQ(request("POST", "/app/settings", std::string(kMaxCommandBody, ' ')).status, 200) << "at the cap";

    // A batch of 400000 empty objects, 1.2 MB of text, would cost some 30 times that as a tree.
    std::string empties = R"({"calls":[)";
    // About 1.2 MB of text is well under the batch cap, as the 2 MB body in an earlier test got
    // 400 and not 413. What is refused here is the size of the tree.
    for (int i = 0; i < 400000; ++i) empties += "{},";
    empties += "{}]}";
    r = request("POST", "/api/jmap", empties);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(body_of(r), R"({"error":"too_large"})");
    // Still the one upload from above; neither the oversized batches nor this one were forwarded.
    EXPECT_EQ(calls().size(), 1u);
}

// Whatever names a private account, and whatever the router cannot read, stays on this machine: the
// bridge answers it or it is refused with 400, by the router and on the program's own road alike.
TEST_F(RouterTest, BatchesThatMightBePrivateNeverReachTheServer) {
    // Each round opens an object and an array, so 130 rounds give 260 levels, and the closing loop
    // matches them one for one. The JSON is valid and fails only by its depth.
    std::string filter;
    for (int i = 0; i < 130; ++i) filter += R"({"operator":"AND","conditions":[)";
    filter += "{}";
    for (int i = 0; i < 130; ++i) filter += "]}";
    const std::string deep_query =
        R"({"accountId":"ext:1","calls":[["Email/query",{"accountId":"ext:1","filter":)" + filter + R"(},"0"]]})";
    // The same with 300 nested arrays, this time in an unknown member of a mail to be created, so
    // the depth counts wherever it stands and not just in a filter.
    const std::string deep_member = R"({"accountId":"ext:1","calls":[["Email/set",{"accountId":"ext:1","create":{"k":{"subject":"Geheim","x":)" +
                                    std::string(300, '[') + std::string(300, ']') + R"(}}},"0"]]})";
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        int status;  // 400 refused here, 200 the bridge's answer
    };
    // Naming the account in the query does not excuse a body that is too deep. A call inside the
    // batch that names a private account the batch itself does not name is refused as well, even
    // next to calls for the server's account. The last case is the plain private batch that must
    // pass.
    const std::vector<Case> cases{
        {"POST", "/api/jmap", deep_query, 400},
        {"POST", "/api/jmap", deep_member, 400},
        {"PUT", "/api/jmap", deep_query, 400},
        {"POST", "/api/jmap?account=ext:1", deep_query, 400},
        {"POST", "/api/jmap", R"({"accountId":"ext:1","calls":[)", 400},
        {"POST", "/api/jmap", R"({"accountId":"ext:1","calls":[]} x)", 400},
        {"POST", "/api/jmap", R"({"accountId":"ext:1","accountId":"u1","calls":[]})", 400},
        {"POST", "/api/jmap", R"({"calls":[["Email/query",{"accountId":"ext:1"},"0"]]})", 400},
        {"POST", "/api/jmap", R"({"accountId":"u1","calls":[["Email/get",{},"0"],["Email/set",{"accountId":"ext:3"},"1"]]})", 400},
        {"POST", "/api/jmap", R"({"accountId":"ext:1","calls":[["Email/query",{"accountId":"ext:1"},"0"]]})", 200},
    };
    for (const Case& c : cases) {
        // Names the case when a check fails, with the body cut to 80 characters because the deep
        // ones run to thousands.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 80));
        auto r = request(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(body_of(r), R"({"error":"bad_request"})");
        }
        // The same request on the program's own road. A refusal is an answer with a status there
        // and not an error, so the result has to hold a value even for 400.
        auto sent = block_on(rt_, send_internal_request(state_, std::nullopt, c.method, c.path, {}, to_bytes(c.body), roads()));
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->status, c.status);
    }
    EXPECT_TRUE(calls().empty());
    // One valid case, sent once through the router and once on the program's own road, makes two
    // entries. No refused batch reached the bridge.
    EXPECT_EQ(private_calls_, (std::vector<std::string>{"ext:1 /api/jmap", "ext:1 /api/jmap"}));
    // The server's own batches still go there, an empty body among them.
    for (const std::string& body : {std::string(R"({"accountId":"u1","calls":[["Email/query",{"accountId":"u1"},"0"]]})"),
                                    std::string()})
        EXPECT_EQ(request("POST", "/api/jmap", body).status, 200) << body;
    EXPECT_EQ(calls().size(), 2u);
}

// The template is taken from a fetch the page makes and reused for prefetching, so a private
// account's fetch must not be remembered as one.
TEST_F(RouterTest, APrivateFetchNeverBecomesThePrefetchTemplate) {
    // Copies the id out while the value is held, so nothing refers to the guarded template
    // afterwards.
    auto template_id = [this] {
        return state_->prefetch_template.with(
            [](std::optional<PrefetchTemplate>& t) { return t ? std::optional(t->id) : std::nullopt; });
    };
    const std::string fetch = R"(["Email/get",{"ids":["M1"],"fetchHTMLBodyValues":true},"0"])";
    // The account is named in the query and body first, then in the body alone, as the router
    // finds it in two different ways.
    for (const char* path : {"/api/jmap?account=ext:1", "/api/jmap"}) {
        auto r = request("POST", path, R"({"accountId":"ext:1","calls":[)" + fetch + "]}");
        EXPECT_EQ(body_of(r), R"({"private":true})");
    }
    EXPECT_EQ(template_id(), std::nullopt);
    // The identical fetch for the server's account has to leave a template, or the check above
    // would pass for a fetch that never qualifies.
    request("POST", "/api/jmap", R"({"accountId":"u1","calls":[)" + fetch + "]}");
    EXPECT_EQ(template_id(), "M1") << "the server's own fetch still is one";
}

// A request of the program's own that gets no answer fails with a code its callers compare, and a text the
// offline answers name; the online flag follows what the server did.
TEST_F(RouterTest, OwnRequestsFailWithCodesAndTexts) {
    using Server = std::function<asio::awaitable<Result<ApiResponse>>(const ForwardCall&)>;
    auto failing = [](Error e) -> Server {
        // The error is captured by copy. The coroutine reads it from the lambda object, not from
        // its own frame, so that object has to live until the answer is there; it is kept in
        // `server` while the request runs.
        return [e](const ForwardCall&) -> asio::awaitable<Result<ApiResponse>> { co_return std::unexpected(e); };
    };
    struct Case {
        const char* name;
        Server server;
        std::optional<std::size_t> max_bytes;
        std::string code, text;
        bool retryable, online;
    };
    // Retrying makes sense when the server was not reached, and those are also the cases that
    // switch the online flag off. A moved session or an answer over the bound would fail again in
    // the same way and says nothing against the server.
    const std::vector<Case> cases = {
        {"a 503 answer", always(answer(503, "{}")), std::nullopt, "status 503", "status 503", true, false},
        {"a 504 answer", always(answer(504, "{}")), std::nullopt, "status 504", "status 504", true, false},
        {"the session moved", failing(Error(ErrorKind::conflict, "session_changed", "generation 7")), std::nullopt,
         "session_changed", "session_changed", false, true},
        {"an answer over the bound", failing(Error(ErrorKind::invalid, "too_large", "over 10 bytes")), std::size_t(10),
         "too_large", "too_large: over 10 bytes", false, true},
        {"no connection", failing(Error(ErrorKind::network, "connect", "refused")), std::nullopt, "connect",
         "connect: refused", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server = c.server;
        // Starts from on, so the cases that expect off show a change and the others show that the
        // flag was left alone.
        state_->online = true;
        auto sent = block_on(rt_, send_internal_request(state_, std::nullopt, "GET", "/api/app/x", {}, {}, roads(), c.max_bytes));
        ASSERT_FALSE(sent);
        // The code is what callers compare and the text is what people read. They differ once
        // there is detail to show, as in "connect" and "connect: refused", but a moved session
        // keeps its detail to itself.
        EXPECT_EQ(sent.error().code, c.code);
        EXPECT_EQ(sent.error().text(), c.text);
        EXPECT_EQ(retryable(sent.error()), c.retryable);
        EXPECT_EQ(state_->online.load(), c.online);
    }

    // A private account's failure keeps the bridge's own words; a refused sign-in is no retry.
    for (auto [kind, retry] : {std::pair{bridge::PrivateError::Kind::unreachable, true}, {bridge::PrivateError::Kind::login, false}}) {
        private_answer = std::unexpected(bridge::PrivateError{kind, "imap.example.test not reached"});
        auto sent = block_on(rt_, send_internal_request(state_, std::nullopt, "GET", "/api/blob/b1?account=ext:1", {}, {}, roads()));
        ASSERT_FALSE(sent);
        // Unlike the failures above, the bridge's text comes through with no code in front of it.
        EXPECT_EQ(sent.error().text(), "imap.example.test not reached");
        EXPECT_EQ(retryable(sent.error()), retry);
    }
    // Above the caller's bound, the bridge's answer is refused as the server's would be.
    private_answer = answer(200, std::string(20, 'x'));
    // The bridge has 20 bytes ready and the caller allows 10. The bound applies after the road is
    // chosen, so the private road fails with the same code as the server's.
    auto large = block_on(rt_, send_internal_request(state_, std::nullopt, "GET", "/api/blob/b1?account=ext:1", {}, {}, roads(), std::size_t(10)));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().code, "too_large");
}

}  // namespace
}  // namespace vn::test
