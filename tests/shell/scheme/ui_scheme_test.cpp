/*
 * Checks how the UI scheme answers requests: client routes and asset files come from the built UI,
 * while protected paths pass the Origin and app header rules and then go to a local API.
 * SchemeTest runs one request at a time with block_on and a recording API, so a test sees both the
 * answer and whether anything reached the API. Separate tests cover the header filtering of
 * build_ui_response, the callback path of spawn_ui_request, which needs a runtime in the shell's
 * managed state, and the text forms of UI URLs and origins.
 */
#include "shell/ui_scheme.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "api/local_api.h"
#include "common/runtime.h"
#include "scheme_shell.h"
#include "testkit.h"

namespace vn::shell {
namespace {

using platform::SchemeRequest;
using platform::SchemeResponse;

constexpr std::string_view kBase = "https://varnelo-app-ui.localhost";

// Reads the expected bytes from the built UI next to the source directory, so the asset names in
// the table have to exist in that build; a rebuild that renames them needs the table changed too.
std::string dist_file(const std::string& name) { return test::read_file(test::source_dir() / ".." / "ui" / "dist" / name); }

// Keeps order and duplicates, so comparing the result pins the header order and also catches a
// header that should not be there.
std::vector<std::string> header_names(const SchemeResponse& r) {
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers) names.push_back(n);
    return names;
}

// Gives the first value whose name matches exactly, case included. The marker for a missing header
// keeps it apart from one that is present with an empty value.
std::string header(const SchemeResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "<none>";
}

// Runs requests through ui_response with a local API that records what reached it.
class SchemeTest : public ::testing::Test {
protected:
    Runtime runtime{2, 1};
    std::mutex mutex;
    // Written under the mutex by the local API, which runs on the runtime. Tests read it without
    // the lock, which works because serve returns only after the request has finished. It grows
    // over several serve calls unless the test clears it.
    std::vector<ApiRequest> seen;

    SchemeResponse serve(SchemeRequest request) {
        // The captures of a coroutine lambda live in the closure and not in the coroutine frame,
        // so the closure must outlive the call. It does here, because block_on waits for the
        // answer before api leaves scope.
        LocalApi api = [this](ApiRequest r) -> asio::awaitable<ApiResponse> {
            {
                std::lock_guard lock(mutex);
                seen.push_back(r);
            }
            co_return ApiResponse{200, {{"x-passed", "1"}}, to_bytes("passed")};
        };
        return block_on(runtime, ui_response(nullptr, std::move(request), api));
    }
};

// The possible outcomes of a request. For passed, the local API was called and its answer came
// back; in the other cases it must not have been called at all.
enum class Expect { index_with_policy, index_without_policy, file, passed, forbidden };

struct Case {
    std::string method;
    std::string target;  // appended to the UI origin
    HeaderPairs headers;
    Expect expect;
    std::string file = {};          // for Expect::file: the ui/dist file served
    std::string content_type = {};  // for Expect::file
};

const std::string kApp = "x-varnelo-app";

// Targets are appended to kBase as they stand, so an empty one gives a URL without any path. Two
// rows show the effect of resolving first: POST /mail/../api/jmap becomes /api/jmap and is refused
// without the app header, but its encoded twin passes with it. In contrast, /api/blob/.%2E/x
// becomes /api/x and is refused even with the header, because it left /api/blob/.
std::vector<Case> cases() {
    return {
        // Client routes get the index page with the policy.
        {"GET", "/", {}, Expect::index_with_policy},
        {"GET", "/mail", {}, Expect::index_with_policy},
        {"GET", "/start", {}, Expect::index_with_policy},
        {"GET", "/mail/inbox/", {}, Expect::index_with_policy},
        {"GET", "", {}, Expect::index_with_policy},
        {"GET", "/index.html?x=1", {}, Expect::index_with_policy},
        {"GET", "/index.html/", {}, Expect::index_with_policy},
        {"GET", "/mail#compose", {}, Expect::index_with_policy},
        // A dotted name that is no asset: index bytes, no policy.
        {"GET", "/mail/report.pdf", {}, Expect::index_without_policy},
        {"GET", "/assets/missing.js", {}, Expect::index_without_policy},
        // Files, whatever the method; range is ignored.
        {"GET", "/assets/index-BKR9Z44U.js", {}, Expect::file, "assets/index-BKR9Z44U.js", "text/javascript"},
        {"HEAD", "/assets/index-BKR9Z44U.js", {}, Expect::file, "assets/index-BKR9Z44U.js", "text/javascript"},
        {"POST", "/assets/index-BKR9Z44U.js", {}, Expect::file, "assets/index-BKR9Z44U.js", "text/javascript"},
        {"GET", "/assets/index-BKR9Z44U.js", {{"range", "bytes=0-9"}}, Expect::file, "assets/index-BKR9Z44U.js",
         "text/javascript"},
        {"GET", "/assets/index-CeR1povK.css", {}, Expect::file, "assets/index-CeR1povK.css", "text/css"},
        {"GET", "/og.png", {}, Expect::file, "og.png", "image/png"},
        {"GET", "/apple-touch-icon.png", {}, Expect::file, "apple-touch-icon.png", "image/png"},
        {"GET", "/icon.svg", {}, Expect::file, "icon.svg", "image/svg+xml"},
        {"GET", "/logo-white.svg?v=2", {}, Expect::file, "logo-white.svg", "image/svg+xml"},
        // Percent-encoded asset paths are decoded for the lookup only.
        {"GET", "/assets/index%2DCeR1povK.css", {}, Expect::file, "assets/index-CeR1povK.css", "text/css"},
        {"GET", "/assets%2Findex-CeR1povK.css", {}, Expect::file, "assets/index-CeR1povK.css", "text/css"},
        {"GET", "/%69con.svg", {}, Expect::file, "icon.svg", "image/svg+xml"},
        {"GET", "/assets\\index-CeR1povK.css", {}, Expect::file, "assets/index-CeR1povK.css", "text/css"},
        {"GET", "/./assets//index-CeR1povK.css", {}, Expect::file, "assets/index-CeR1povK.css", "text/css"},
        // Not protected: no trailing slash, other case, encoded prefix.
        {"POST", "/%61pi/jmap", {}, Expect::index_with_policy},
        {"GET", "/api", {}, Expect::index_with_policy},
        {"GET", "/branding", {}, Expect::index_with_policy},
        {"POST", "/API/jmap", {}, Expect::index_with_policy},
        // The app header.
        {"POST", "/api/jmap", {}, Expect::forbidden},
        {"POST", "/api/jmap", {{"X-Varnelo-App", "1"}}, Expect::passed},
        {"POST", "/api/jmap", {{kApp, ""}}, Expect::passed},
        {"POST", "/api/jmap", {{kApp, "1"}, {"origin", "https://varnelo-app-ui.localhost"}}, Expect::passed},
        {"POST", "/app/events", {{kApp, "1"}}, Expect::passed},
        {"GET", "/app/status", {}, Expect::forbidden},
        {"GET", "/app/status", {{kApp, "1"}}, Expect::passed},
        {"GET", "/api/session/accounts", {}, Expect::forbidden},
        {"OPTIONS", "/api/jmap", {}, Expect::forbidden},
        {"get", "/api/blob/abc", {}, Expect::forbidden},  // methods compare exactly
        // Blob and branding reads need no app header.
        {"GET", "/api/blob/abc", {}, Expect::passed},
        {"HEAD", "/api/blob/abc?name=a.png", {}, Expect::passed},
        {"GET", "/branding/logo", {}, Expect::passed},
        {"POST", "/branding/logo", {}, Expect::forbidden},
        {"DELETE", "/api/blob/abc", {}, Expect::forbidden},
        // The Origin check comes first and applies to every protected path.
        {"POST", "/api/jmap", {{kApp, "1"}, {"Origin", "https://evil.example"}}, Expect::forbidden},
        {"GET", "/api/blob/abc", {{"origin", "https://evil.example"}}, Expect::forbidden},
        {"GET", "/branding/logo", {{"origin", "null"}}, Expect::forbidden},
        {"POST", "/api/jmap", {{kApp, "1"}, {"origin", "https://varnelo-app-ui.localhost:443"}}, Expect::forbidden},
        {"POST", "/api/jmap", {{kApp, "1"}, {"origin", "http://varnelo-app-ui.localhost"}}, Expect::forbidden},
        {"POST", "/api/jmap", {{kApp, "1"}, {"origin", "HTTPS://VARNELO-APP-UI.LOCALHOST"}}, Expect::forbidden},
        {"POST", "/api/jmap", {{kApp, "1"}, {"origin", ""}}, Expect::forbidden},
        // Only the first Origin counts.
        {"POST", "/api/jmap", {{kApp, "1"}, {"origin", std::string(kBase)}, {"origin", "https://evil.example"}},
         Expect::passed},
        // An Origin that is not visible ASCII is foreign, not absent.
        {"POST", "/api/jmap", {{kApp, "1"}, {"origin", "https://varnelo-app-ui.localhost\xC3\xA9"}}, Expect::forbidden},
        {"POST", "/api/jmap", {{kApp, "1"}, {"origin", "\x01"}}, Expect::forbidden},
        {"GET", "/api/blob/abc", {{"origin", "https://\x7F"}}, Expect::forbidden},
        // Rules are decided on the path after dot segments are resolved, the path that is handed on; a
        // protected path that leaves the prefix it arrived under is refused.
        {"GET", "/api/blob/../../app/secret", {}, Expect::forbidden},
        {"GET", "/api/blob/%2e%2e/%2e%2e/account/delete", {}, Expect::forbidden},
        {"GET", "/api/blob/.%2E/x", {{kApp, "1"}}, Expect::forbidden},
        {"HEAD", "/api/blob/..\\..\\app/status", {}, Expect::forbidden},
        {"GET", "/branding/../api/jmap", {}, Expect::forbidden},
        {"GET", "/api/blob/a/../b/./c", {}, Expect::passed},
        {"POST", "/mail/../api/jmap", {}, Expect::forbidden},
        {"POST", "/mail/%2E%2E/api/jmap", {{kApp, "1"}}, Expect::passed},
        // Origin on an asset request is no concern of the scheme.
        {"GET", "/mail", {{"origin", "https://evil.example"}}, Expect::index_with_policy},
    };
}

TEST_F(SchemeTest, RequestTable) {
    const std::string index = dist_file("index.html");
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.method + " " + c.target);
        // The fixture object is shared by all rows, so a request recorded by an earlier row would
        // spoil the emptiness and count checks of this one.
        seen.clear();
        // The same body goes along with each method, GET included.
        SchemeRequest request{"main", c.method, std::string(kBase) + c.target, c.headers, to_bytes("body")};
        SchemeResponse r = serve(request);
        switch (c.expect) {
        case Expect::index_with_policy:
        case Expect::index_without_policy: {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(to_string(r.body), index);
            // Built in the order the headers are expected: the policy, if there is one, stands
            // between nosniff and the allowed origin. Comparing whole lists also proves that the
            // policy is absent for dotted names that match no asset.
            std::vector<std::string> names{"content-type", "x-content-type-options"};
            if (c.expect == Expect::index_with_policy) names.push_back("content-security-policy");
            names.push_back("access-control-allow-origin");
            EXPECT_EQ(header_names(r), names);
            EXPECT_EQ(header(r, "content-type"), "text/html");
            EXPECT_EQ(header(r, "x-content-type-options"), "nosniff");
            if (c.expect == Expect::index_with_policy) {
                EXPECT_EQ(header(r, "content-security-policy"), kContentSecurityPolicy);
            }
            EXPECT_EQ(header(r, "access-control-allow-origin"), "https://varnelo-app-ui.localhost");
            EXPECT_TRUE(seen.empty());
            break;
        }
        case Expect::file:
            EXPECT_EQ(r.status, 200);
            // The full file is expected even for HEAD and for a request with a range header.
            EXPECT_EQ(to_string(r.body), dist_file(c.file));
            EXPECT_EQ(header_names(r),
                      (std::vector<std::string>{"content-type", "x-content-type-options", "access-control-allow-origin"}));
            EXPECT_EQ(header(r, "content-type"), c.content_type);
            EXPECT_TRUE(seen.empty());
            break;
        case Expect::passed:
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(to_string(r.body), "passed");
            // Comparing the complete list shows that an API answer gets none of the headers that
            // are added to assets, not even nosniff.
            EXPECT_EQ(r.headers, (HeaderPairs{{"x-passed", "1"}}));
            EXPECT_EQ(seen.size(), 1u);
            break;
        case Expect::forbidden:
            EXPECT_EQ(r.status, 403);
            // A refusal carries a JSON body but no headers, so it has no content type either.
            EXPECT_TRUE(r.headers.empty());
            EXPECT_EQ(to_string(r.body), R"({"error":"forbidden"})");
            // The refusal has to come before the local API is called; a 403 given afterwards would
            // already have let the request take effect.
            EXPECT_TRUE(seen.empty());
            break;
        }
    }
}

TEST_F(SchemeTest, AcceptedRequestReachesTheLocalApiAsReceived) {
    // Each part of the request tests one rule. In the path, x%20y is removed by the dot segment
    // after it, which leaves /api/blob/z, still under /api/blob/; the encoded slash in the query
    // must stay encoded, and the fragment is dropped. The body length is given explicitly because
    // the text starts with a NUL byte.
    SchemeRequest request{"main",
                          "POST",
                          "https://varnelo-app-ui.localhost/api/blob/x%20y/../z?name=a%2Fb&type=t#frag",
                          {{"Cookie", "a=1"},
                           {"Accept", "*/*"},
                           {"X-Note", "caf\xC3\xA9"},  // not visible ASCII: dropped
                           {"cookie", "b=2"},
                           {"X-Varnelo-App", "1"},
                           {"x-tab", "a\tb"},
                           {"X-Ctl", "a\rb"},
                           {"ACCEPT", "text/html"}},
                          to_bytes(std::string("\x00\x01{}", 4))};
    SchemeResponse r = serve(request);
    // An assertion that ends the test, since the next lines index into seen.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(r.status, 200);
    const ApiRequest& api = seen[0];
    EXPECT_EQ(api.method, "POST");
    // The path with its dot segments resolved, as the gateway sends it on; the query as received.
    EXPECT_EQ(api.path, "/api/blob/z");
    EXPECT_EQ(api.path_and_query, "/api/blob/z?name=a%2Fb&type=t");
    EXPECT_EQ(api.body, to_bytes(std::string("\x00\x01{}", 4)));
    // Names arrive in lower case and grouped by first appearance, so the second cookie moves up
    // beside the first while the order within a name is kept. X-Note and X-Ctl are gone because of
    // their values, but a tab is allowed.
    EXPECT_EQ(api.headers, (HeaderPairs{{"cookie", "a=1"},
                                        {"cookie", "b=2"},
                                        {"accept", "*/*"},
                                        {"accept", "text/html"},
                                        {"x-varnelo-app", "1"},
                                        {"x-tab", "a\tb"}}));
}

TEST_F(SchemeTest, PathWithoutQueryOrWithEmptyQuery) {
    // Both requests stay in seen, in call order. A bare question mark survives in path_and_query,
    // so an empty query can be told from none, while path never contains it.
    serve({"main", "GET", "https://varnelo-app-ui.localhost/api/blob/abc", {}, {}});
    serve({"main", "GET", "https://varnelo-app-ui.localhost/api/blob/abc?", {}, {}});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path_and_query, "/api/blob/abc");
    EXPECT_EQ(seen[1].path, "/api/blob/abc");
    EXPECT_EQ(seen[1].path_and_query, "/api/blob/abc?");
}

TEST_F(SchemeTest, LocalApiAnswerIsPassedOnUnchanged) {
    // The repeated set-cookie must come out as two entries in the same order; merging them by name
    // would lose or corrupt a cookie.
    HeaderPairs headers{{"content-type", "application/json"},
                        {"www-authenticate", "DPoP"},
                        {"set-cookie", "a=1"},
                        {"set-cookie", "b=2"}};
    // Captures headers by reference, which holds because block_on returns before the local goes
    // out of scope.
    LocalApi api = [&](ApiRequest) -> asio::awaitable<ApiResponse> {
        co_return ApiResponse{401, headers, to_bytes(R"({"error":"no_server"})")};
    };
    SchemeResponse r = block_on(
        runtime, ui_response(nullptr, {"main", "POST", std::string(kBase) + "/api/jmap", {{kApp, "1"}}, {}}, api));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers, headers);
    EXPECT_EQ(to_string(r.body), R"({"error":"no_server"})");
}

TEST_F(SchemeTest, StandInLocalApiAnswersNotFound) {
    // Leaves out the API argument, so the default local API answers. The app header is needed to
    // get that far; without it the result would be a 403.
    SchemeResponse r =
        block_on(runtime, ui_response(nullptr, {"main", "POST", std::string(kBase) + "/app/status", {{kApp, "1"}}, {}}));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers, (HeaderPairs{{"content-type", "application/json"}, {"cache-control", "no-store"}}));
    EXPECT_EQ(to_string(r.body), R"({"error":"not_found"})");
}

// A status from 100 to 999 is kept, and bad headers are dropped one by one without touching their
// neighbours or the body. A status outside that range, such as 99 or 1000, turns the whole answer
// into a 500 with no headers and an empty body.
TEST(UiResponse, BuildKeepsStatusAndBodyAndDropsOnlyBadHeaders) {
    struct Row {
        std::uint16_t status;
        HeaderPairs headers;
        std::uint16_t want_status;
        HeaderPairs want_headers;
        std::string want_body;
    };
    const std::string body = "{\"ok\":true}";
    // Names must be non-empty tokens, so a space or a parenthesis drops the header. In values CR,
    // LF, NUL and DEL are refused, while tabs and bytes above 0x7F stay. Names keep their case
    // here. The NUL value needs its explicit length, or the string would end after the first
    // letter.
    const std::vector<Row> rows = {
        {200, {{"a", "1"}, {"a", "2"}, {"b", "3"}}, 200, {{"a", "1"}, {"a", "2"}, {"b", "3"}}, body},
        {100, {}, 100, {}, body},
        {999, {}, 999, {}, body},
        {401, {{"x-ok", "v"}, {"x-bad", "a\r\nInjected: 1"}, {"x-next", "w"}}, 401, {{"x-ok", "v"}, {"x-next", "w"}}, body},
        {200, {{"bad name", "v"}, {"", "v"}, {"x(", "v"}, {"x-ok", "v"}}, 200, {{"x-ok", "v"}}, body},
        {200, {{"x-nul", std::string("a\0b", 3)}, {"x-del", "a\x7F"}, {"x-tab", "a\tb"}}, 200, {{"x-tab", "a\tb"}}, body},
        {200, {{"x-latin", "caf\xC3\xA9"}, {"X-Upper", "v"}}, 200, {{"x-latin", "caf\xC3\xA9"}, {"X-Upper", "v"}}, body},
        {99, {{"a", "1"}}, 500, {}, ""},
        {0, {}, 500, {}, ""},
        {1000, {{"a", "1"}}, 500, {}, ""},
        {65535, {}, 500, {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        SchemeResponse r = build_ui_response(row.status, row.headers, to_bytes(body));
        EXPECT_EQ(r.status, row.want_status);
        EXPECT_EQ(r.headers, row.want_headers);
        EXPECT_EQ(to_string(r.body), row.want_body);
    }
}

// Gives the lower-cased name with the untouched value, or nothing if the value holds more than
// visible ASCII, space and tab. That is stricter than build_ui_response, which lets non-ASCII
// bytes through.
TEST(UiResponse, CheckedHeaderValue) {
    EXPECT_EQ(checked_header_value("X-Varnelo-App", ""), (std::pair<std::string, std::string>{"x-varnelo-app", ""}));
    EXPECT_EQ(checked_header_value("Accept", " a\tb~ "), (std::pair<std::string, std::string>{"accept", " a\tb~ "}));
    EXPECT_FALSE(checked_header_value("a", "caf\xC3\xA9"));
    EXPECT_FALSE(checked_header_value("a", "a\x7F"));
    EXPECT_FALSE(checked_header_value("a", "a\nb"));
}

// Sends sixteen requests at once and checks that each is answered exactly once on a scheduler
// thread. The index picks the case: 0 is an API call with the app header and gives 404, 1 is a
// client route and gives 200, 2 is an API call without the header and gives 403, 3 is a client
// route again.
TEST(UiScheme, SpawnAnswersOnceFromTheRunTime) {
    test::SchemeOnlyShell shell;
    auto runtime = std::make_shared<Runtime>(2, 1);
    // spawn_ui_request is given only the shell, so the runtime has to be managed there before the
    // first request.
    shell.manage(runtime);

    constexpr int kRequests = 16;
    std::mutex mutex;
    // Sized up front and never resized, so each callback can write its own element from another
    // thread without a lock. A second answer to the same request would make set_value throw.
    std::vector<std::promise<std::pair<SchemeResponse, bool>>> answers(kRequests);
    std::atomic<int> calls{0};
    for (int i = 0; i < kRequests; ++i) {
        std::string uri = std::string(kBase) + (i % 2 ? "/mail" : "/api/jmap");
        HeaderPairs headers;
        if (i % 4 == 0) headers.emplace_back(kApp, "1");
        // The index is captured by value because the loop goes on while callbacks are pending; the
        // other locals are captured by reference and have to outlive all callbacks.
        spawn_ui_request(shell, {"main", "POST", uri, headers, {}}, [&, i, runtime](SchemeResponse r) {
            calls.fetch_add(1);
            answers[i].set_value({std::move(r), runtime->on_scheduler_thread()});
        });
    }
    for (int i = 0; i < kRequests; ++i) {
        // Blocks until the answer is there, so a request that is never answered hangs the test
        // instead of failing it.
        auto [r, on_scheduler] = answers[i].get_future().get();
        SCOPED_TRACE(i);
        EXPECT_TRUE(on_scheduler);
        if (i % 2) EXPECT_EQ(r.status, 200);
        else if (i % 4 == 0) EXPECT_EQ(r.status, 404);  // the stand-in local API
        else EXPECT_EQ(r.status, 403);
    }
    // Shut down before the count is read, so that work still running on the runtime is not missed.
    runtime->shutdown();
    EXPECT_EQ(calls.load(), kRequests);
}

TEST(UiScheme, SpawnWithoutRunTimeAnswersAnError) {
    test::SchemeOnlyShell shell;
    std::optional<SchemeResponse> answer;
    // With no runtime managed there is no thread to hand the work to, so the callback runs before
    // spawn_ui_request returns, and the answer can be checked without waiting.
    spawn_ui_request(shell, {"main", "GET", std::string(kBase) + "/", {}, {}},
                     [&](SchemeResponse r) { answer = std::move(r); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_TRUE(answer->body.empty());
}

}  // namespace
}  // namespace vn::shell

namespace vn::shell {
namespace {

// The origin text is scheme, separator and host only, so path, query, fragment and port play no
// part in it.
TEST(UiUrls, AppUrlAndOriginText) {
    Url root = app_ui_url("/");
    EXPECT_EQ(root.href(), "https://varnelo-app-ui.localhost/");
    EXPECT_EQ(url_origin_text(root), kUiOrigin);
    Url mail = app_ui_url("/mail?view=inbox#top");
    EXPECT_EQ(mail.path(), "/mail");
    EXPECT_EQ(mail.query(), "view=inbox");
    EXPECT_EQ(url_origin_text(mail), kUiOrigin);

    struct Row {
        std::string url, origin;
    };
    // Two servers on one host but different ports give the same text, as the first row shows.
    // Scheme and host come out in lower case, and an international name in its ASCII form. The
    // literal with the umlaut is split because the c after it would otherwise be read as part of
    // the hex escape.
    const std::vector<Row> rows = {
        {"https://mail.example:8443/x?y", "https://mail.example"},  // the port is not part of it
        {"HTTP://Mail.Example/", "http://mail.example"},
        {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example"},
        {"https://[::1]:8080/", "https://[::1]"},
        {"mailto:a@b.example", "mailto://"},  // no host
    };
    for (const Row& row : rows) {
        auto url = Url::parse(row.url);
        ASSERT_TRUE(url) << row.url;
        EXPECT_EQ(url_origin_text(*url), row.origin) << row.url;
    }
}

}  // namespace
}  // namespace vn::shell
