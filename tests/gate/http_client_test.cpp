#include "gate/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/runtime.h"
#include "fakes/raw_http_listener.h"
#include "fakes/varnelo_server.h"
#include "gate/client_settings.h"
#include "peers/bridge_support.h"
#include "platform/steady_clock.h"

using namespace std::chrono_literals;
using vn::gate::HttpClient;
using vn::gate::HttpClientSettings;
using vn::gate::HttpRequest;
using vn::gate::HttpResponse;
using vn::test::FakeReply;
using vn::test::FakeVarneloServer;

namespace {

std::string text(const vn::Bytes& b) { return std::string(b.begin(), b.end()); }

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.error(); }

    // The gateway's settings, trusting the fake's CA alone.
    std::shared_ptr<HttpClient> client(HttpClientSettings s = gateway_settings()) {
        s.ca_file = server.ca_file().string();
        auto c = HttpClient::create(std::move(s));
        EXPECT_TRUE(c.has_value());
        return *c;
    }
    static HttpClientSettings gateway_settings() {
        HttpClientSettings s;
        s.connect_timeout = 5s;
        s.total_timeout = 300s;
        return s;
    }
    HttpRequest get(const std::string& path) {
        HttpRequest r;
        r.url = server.url() + path;
        return r;
    }

    FakeVarneloServer server;
};

TEST_F(HttpClientTest, SendsOnlyTheNamedHeadersAndReadsTheAnswer) {
    server.reply("POST", "/api/jmap", FakeReply(200, R"({"methodResponses":[]})", {{"X-Extra", "1"}}));
    auto c = client();
    HttpRequest r;
    r.method = "POST";
    r.url = server.url() + "/api/jmap?x=1";
    r.headers = {{"Cookie", ""}, {"accept-language", "de"}, {"Content-Type", "application/json"}};
    r.body = vn::to_bytes(R"({"calls":[]})");
    auto res = c->send_blocking(r);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(text(res->body), R"({"methodResponses":[]})");
    EXPECT_EQ(vn::gate::header_value(res->headers, "x-extra"), "1");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& seen = reqs[0];
    EXPECT_EQ(seen.target, "/api/jmap?x=1");
    EXPECT_EQ(seen.body, R"({"calls":[]})");
    EXPECT_EQ(seen.header("User-Agent"), "VarneloMail/1.0.2");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_FALSE(seen.header("Accept")) << "no default Accept of the library";
    EXPECT_FALSE(seen.header("Expect"));
    bool spelled = false;
    for (const auto& [n, v] : seen.headers) spelled |= n == "accept-language" && v == "de";
    EXPECT_TRUE(spelled) << "the header name goes out as given";
    // What goes out besides the caller's headers: transport headers only.
    for (const auto& [n, v] : seen.headers) {
        static const std::set<std::string> allowed{"host", "user-agent", "accept-encoding", "content-length",
                                                   "cookie", "accept-language", "content-type",
                                                   "remote_addr", "remote_port", "local_addr", "local_port"};
        std::string lower = n;
        for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(allowed.count(lower)) << "unexpected header " << n;
    }
}

TEST(HttpClientWire, SendsHeadersInOrderWithEmptyValues) {
    vn::test::RawHttpListener peer;
    ASSERT_TRUE(peer.ok());
    auto c = HttpClient::create({});
    ASSERT_TRUE(c);
    HttpRequest r;
    r.method = "POST";
    r.url = peer.url() + "/api/jmap";
    r.headers = {{"DPoP", "a.b.c"}, {"Cookie", ""}, {"X-Varnelo-Client", "app/1.0.2"}, {"accept-language", "de, en;q=0.5"}};
    auto res = (*c)->send_blocking(r);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    auto heads = peer.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("POST /api/jmap HTTP/1.1\r\n")) << heads[0];
    std::vector<std::pair<std::string, std::string>> named;
    for (auto& [n, v] : vn::test::raw_header_lines(heads[0]))
        if (n != "Host" && n != "User-Agent" && n != "Accept-Encoding" && n != "Content-Length") named.emplace_back(n, v);
    EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{
                         {"DPoP", "a.b.c"}, {"Cookie", ""}, {"X-Varnelo-Client", "app/1.0.2"}, {"accept-language", "de, en;q=0.5"}}));
    EXPECT_NE(heads[0].find("\r\nContent-Length: 0"), std::string::npos) << "an empty POST says so";
}

// A client keeps its curl handles from one request to the next: nothing of a request may go out with the
// next one on the same handle (method, body, headers, answer limit).
TEST(HttpClientWire, ARequestTakesNothingFromTheOneBeforeItOnTheSameHandle) {
    vn::test::RawHttpListener peer;
    ASSERT_TRUE(peer.ok());
    HttpClientSettings settings;
    settings.transfer_threads = 1;
    auto c = HttpClient::create(settings);
    ASSERT_TRUE(c);
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::size_t> max_body = std::nullopt;
        bool content_length = false;  // whether the head says how long the body is
    };
    const std::vector<Case> cases{
        {"POST", "/a", "x=1", {{"Content-Type", "application/json"}, {"DPoP", "p"}}, std::nullopt, true},
        {"HEAD", "/b", "", {}},
        {"GET", "/c", "", {{"Accept", "text/plain"}}, 1},
        {"DELETE", "/d", "", {}},
        {"GET", "/e", "", {}},
        {"PUT", "/f", "yz", {{"Content-Type", "text/plain"}}, std::nullopt, true},
        {"POST", "/g", "", {}, std::nullopt, true},
        {"GET", "/h", "", {}},
    };
    for (const auto& k : cases) {
        HttpRequest r;
        r.method = k.method;
        r.url = peer.url() + k.path;
        r.headers = k.headers;
        r.body = vn::to_bytes(k.body);
        r.max_body_bytes = k.max_body;
        auto res = (*c)->send_blocking(r);
        if (k.max_body) {
            ASSERT_FALSE(res) << k.path;
            EXPECT_EQ(res.error().code, vn::gate::http_error::too_large) << k.path;
        } else {
            ASSERT_TRUE(res) << k.path << ": " << res.error().text();
            EXPECT_EQ(res->status, 200) << k.path;
            EXPECT_EQ(text(res->body), std::string(k.method) == "HEAD" ? "" : "{}") << k.path;
        }
    }
    auto heads = peer.heads();
    auto bodies = peer.bodies();
    ASSERT_EQ(heads.size(), cases.size());
    ASSERT_EQ(bodies.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& k = cases[i];
        EXPECT_TRUE(heads[i].starts_with(std::string(k.method) + " " + k.path + " HTTP/1.1\r\n")) << heads[i];
        std::vector<std::pair<std::string, std::string>> named;
        bool length = false;
        for (auto& [n, v] : vn::test::raw_header_lines(heads[i])) {
            if (n == "Content-Length") length = true;
            else if (n != "Host" && n != "User-Agent" && n != "Accept-Encoding") named.emplace_back(n, v);
        }
        EXPECT_EQ(named, k.headers) << k.path;
        EXPECT_EQ(length, k.content_length) << k.path;
        EXPECT_EQ(bodies[i], k.body) << k.path;
    }
}

TEST_F(HttpClientTest, KeepsRepeatedHeadersInOrder) {
    server.reply("GET", "/c", FakeReply(200, "{}", {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}, {"Set-Cookie", "a=3"}}));
    auto res = client()->send_blocking(get("/c"));
    ASSERT_TRUE(res);
    EXPECT_EQ(vn::gate::header_values(res->headers, "set-cookie"),
              (std::vector<std::string>{"a=1; Path=/", "b=2", "a=3"}));
}

TEST_F(HttpClientTest, DecodesCompressedBodies) {
    std::string body(20000, 'x');
    for (size_t i = 0; i < body.size(); i += 7) body[i] = char('a' + i % 26);
    struct Case {
        const char* path;
        FakeReply::Encoding encoding;
        const char* coding;
    } cases[] = {{"/gzip", FakeReply::Encoding::gzip, "gzip"}, {"/br", FakeReply::Encoding::br, "br"},
                 {"/plain", FakeReply::Encoding::identity, nullptr}};
    auto c = client();
    for (const auto& k : cases) {
        FakeReply r;
        r.body = body;
        r.encoding = k.encoding;
        server.reply("GET", k.path, r);
        auto res = c->send_blocking(get(k.path));
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(text(res->body), body) << k.path;
        // The head still describes the wire: callers must not pass its length on.
        EXPECT_EQ(vn::gate::header_value(res->headers, "content-encoding"),
                  k.coding ? std::optional<std::string>(k.coding) : std::nullopt);
        auto length = vn::gate::header_value(res->headers, "content-length");
        ASSERT_TRUE(length);
        if (k.coding) {
            EXPECT_LT(std::stoul(*length), body.size()) << k.path;
        }
    }
    auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    auto accepted = seen[0].header("Accept-Encoding").value_or("");
    EXPECT_NE(accepted.find("gzip"), std::string::npos);
    EXPECT_NE(accepted.find("br"), std::string::npos);
    EXPECT_NE(accepted.find("zstd"), std::string::npos);
}

TEST_F(HttpClientTest, HandsRedirectsBackUnlessAskedToFollow) {
    server.reply("GET", "/r301", FakeReply(301, "", {{"Location", "/target"}}));
    server.reply("GET", "/r1", FakeReply(302, "", {{"Location", "/r2"}}));
    server.reply("GET", "/r2", FakeReply(302, "", {{"Location", "/target"}}));
    server.reply("GET", "/r3", FakeReply(302, "", {{"Location", "/r1"}}));
    server.reply("GET", "/plain-http", FakeReply(302, "", {{"Location", "http://127.0.0.1:1/x"}}));
    server.reply("GET", "/target", FakeReply(200, "arrived"));

    auto gateway = client();
    auto res = gateway->send_blocking(get("/r301"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 301);
    EXPECT_EQ(vn::gate::header_value(res->headers, "location"), "/target");

    auto s = gateway_settings();
    s.redirects = {2, true};
    auto checker = client(s);
    struct Case {
        const char* path;
        int status;
        const char* body;
    } cases[] = {{"/r1", 200, "arrived"}, {"/r3", 302, ""}, {"/plain-http", 302, ""}};
    for (const auto& k : cases) {
        auto r = checker->send_blocking(get(k.path));
        ASSERT_TRUE(r) << k.path << ": " << r.error().text();
        EXPECT_EQ(r->status, k.status) << k.path;
        EXPECT_EQ(text(r->body), k.body) << k.path;
    }
}

TEST_F(HttpClientTest, EveryStatusIsAnAnswer) {
    auto c = client();
    for (int status : {200, 204, 401, 404, 500, 502, 503, 504}) {
        std::string path = "/s" + std::to_string(status);
        server.reply("GET", path, FakeReply(status, status == 204 ? "" : R"({"error":"x"})"));
        auto res = c->send_blocking(get(path));
        ASSERT_TRUE(res) << status << ": " << res.error().text();
        EXPECT_EQ(res->status, status);
    }
    // HEAD: the head alone, with the server's Date.
    server.reply("GET", "/", FakeReply(200, "{\"big\":true}"));
    auto head = get("/");
    head.method = "HEAD";
    auto res = c->send_blocking(head);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.empty());
    EXPECT_TRUE(vn::gate::header_value(res->headers, "date"));
    EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST(BuildHttpClient, GatewaySettings) {
    vn::gate::ProxySources none;
    none.env = [](const std::string&) { return std::optional<std::string>(); };
    none.internet_settings = [] { return vn::gate::InternetSettings{}; };
    none.auto_proxy = vn::gate::platform_auto_proxy_resolver();
    auto c = vn::gate::build_http_client("https://mail.example/", none);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->settings().user_agent, "VarneloMail/1.0.2");
    EXPECT_EQ(c->settings().connect_timeout, 5s);
    EXPECT_EQ(c->settings().total_timeout, 300s);
    EXPECT_EQ(c->settings().redirects.max_follow, 0u);
    EXPECT_FALSE(c->settings().ca_file) << "system trust roots";
    EXPECT_EQ(c->settings().proxy.proxy_for("https://mail.example/"), std::nullopt);
}

TEST_F(HttpClientTest, ReusesOneConnection) {
    server.reply("GET", "/a", FakeReply(200, "{}"));
    // However many loops of its own: one request at a time always takes the same one.
    for (unsigned threads : {1u, 3u}) {
        auto before = server.connections();
        auto s = gateway_settings();
        s.transfer_threads = threads;
        auto c = client(s);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->send_blocking(get("/a")));
        EXPECT_EQ(server.connections() - before, 1u) << threads;
        EXPECT_EQ(c->connections_opened(), 1u) << threads;
    }
}

// A stream whose head handler notes the thread that carries it; the status, or 0 on failure.
asio::awaitable<int> stream_status(std::shared_ptr<HttpClient> c, HttpRequest r, vn::gate::StreamHandlers h) {
    auto res = co_await c->stream(std::move(r), std::move(h));
    co_return res ? res->status : 0;
}

TEST_F(HttpClientTest, RequestsAtOnceSpreadOverTheLoops) {
    // Each answer waits until three requests are under way at once. A stream's head handler runs on the
    // loop that carries it: for a coroutine its own run-time loop, for a blocking caller one of the
    // client's own loops.
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    server.route("GET", "/together", [&](const vn::test::RecordedRequest&) {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        bool all = cv.wait_for(lock, 20s, [&] { return arrived >= 3; });
        return FakeReply(all ? 200 : 504, "{}");
    });
    std::mutex seen_mutex;
    std::set<std::thread::id> carriers;
    vn::gate::StreamHandlers h;
    h.on_head = [&](const vn::gate::HttpResponse&) {
        std::lock_guard lock(seen_mutex);
        carriers.insert(std::this_thread::get_id());
        return true;
    };
    h.on_data = [](vn::ByteView) { return true; };
    for (unsigned threads : {1u, 3u}) {
        for (bool blocking : {false, true}) {
            arrived = 0;
            carriers.clear();
            auto s = gateway_settings();
            s.transfer_threads = threads;
            auto c = client(s);
            vn::Runtime rt(threads, 2);
            std::vector<std::future<int>> futures;
            for (int i = 0; i < 3; ++i) {
                if (blocking)
                    futures.push_back(std::async(std::launch::async, [&] {
                        auto r = c->stream_blocking(get("/together"), h);
                        return r ? int(r->status) : 0;
                    }));
                else
                    futures.push_back(vn::start_on(rt, stream_status(c, get("/together"), h)));
            }
            for (auto& f : futures) EXPECT_EQ(f.get(), 200) << threads << blocking;
            EXPECT_EQ(carriers.size(), threads) << blocking;
        }
    }
}

// A coroutine on a run-time loop is carried there from start to end: its transfer's handlers run on that
// thread and it resumes there, and requests one after another keep one connection. Bodies of several
// MiB each way go through whole (the reactor reports edges; a byte left unread must not stall a transfer).
asio::awaitable<std::string> loop_round(std::shared_ptr<HttpClient> c, HttpRequest r, std::set<std::thread::id>* threads) {
    threads->insert(std::this_thread::get_id());
    vn::gate::StreamHandlers h;
    std::string body;
    h.on_head = [threads](const HttpResponse&) {
        threads->insert(std::this_thread::get_id());
        return true;
    };
    h.on_data = [&body](vn::ByteView chunk) {
        body.append(chunk.begin(), chunk.end());
        return true;
    };
    auto res = co_await c->stream(std::move(r), std::move(h));
    threads->insert(std::this_thread::get_id());
    co_return res && res->status == 200 ? body : std::string("failed");
}

TEST_F(HttpClientTest, RunTimeRequestsStayOnTheirLoop) {
    std::string big(6 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = char('a' + i % 26);
    server.route("POST", "/echo", [](const vn::test::RecordedRequest& r) { return FakeReply(200, r.body); });
    auto c = client();
    vn::Runtime rt(2, 2);
    for (std::size_t size : {std::size_t(0), std::size_t(100), big.size()}) {
        for (int i = 0; i < 3; ++i) {
            HttpRequest r = get("/echo");
            r.method = "POST";
            r.body = vn::to_bytes(big.substr(0, size));
            std::set<std::thread::id> threads;
            std::string echoed = vn::block_on(rt, loop_round(c, std::move(r), &threads));
            EXPECT_EQ(echoed.size(), size);
            EXPECT_TRUE(echoed == big.substr(0, size)) << size;
            EXPECT_EQ(threads.size(), 1u) << "one thread from start to end";
        }
    }
    // Nine requests one after another: the fake ends a connection after five, so two connections.
    EXPECT_EQ(c->connections_opened(), 2u);
}

TEST_F(HttpClientTest, SocketsClosedAndOpenedAgainOnALoopAreWatchedAfresh) {
    // The raw listener ends every connection after its answer, so each of its requests opens a socket,
    // most often under the number of the one just closed, while the fake's connection is kept between
    // requests (and renewed after five). A socket watched under a stale number would never report its
    // answer: the request would run into its time limit.
    vn::test::RawHttpListener closing;
    ASSERT_TRUE(closing.ok());
    server.reply("GET", "/a", FakeReply(200, "{}"));
    auto s = gateway_settings();
    s.total_timeout = 10s;
    auto c = client(s);
    vn::Runtime rt(1, 1);
    auto rounds = [&]() -> asio::awaitable<int> {
        int good = 0;
        for (int i = 0; i < 20; ++i) {
            HttpRequest r;
            r.url = closing.url() + "/x";
            auto a = co_await c->send(std::move(r));
            good += a && a->status == 200 && text(a->body) == "{}";
            auto b = co_await c->send(get("/a"));
            good += b && b->status == 200;
        }
        co_return good;
    };
    EXPECT_EQ(vn::block_on(rt, rounds()), 40);
    EXPECT_EQ(closing.heads().size(), 20u);
    EXPECT_EQ(c->connections_opened(), 24u);
}

TEST_F(HttpClientTest, RunsManyAsyncRequestsAtOnce) {
    // The server counts how many answers are under way at once, and holds each until three were at once
    // (or, when they never are, until a bound that fails the test).
    std::atomic<int> active{0}, most{0};
    std::mutex overlap_mutex;
    std::condition_variable overlapped;
    server.route("GET", "/slow", [&](const vn::test::RecordedRequest&) {
        {
            std::unique_lock lock(overlap_mutex);
            int now = ++active;
            if (now > most) most = now;
            overlapped.notify_all();
            overlapped.wait_for(lock, 20s, [&] { return most.load() > 2; });
            --active;
        }
        return FakeReply(200, "{}");
    });
    auto c = client();
    vn::Runtime rt(2, 2);  // fewer blocking threads than requests
    constexpr int n = 12;
    std::atomic<int> good{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < n; ++i) {
        futures.push_back(asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
            auto r = co_await c->send(get("/slow"));
            if (r && r->status == 200) ++good;
        }, asio::use_future));
    }
    for (auto& f : futures) f.get();
    EXPECT_EQ(good.load(), n);
    EXPECT_GT(most.load(), 2) << "requests do not wait for pool threads";
}

// A body the test hands out piece by piece (an empty piece ends it), and how much of it the client took.
class SteppedBody {
public:
    ~SteppedBody() { send({}); }
    FakeReply reply() const {
        FakeReply r(200);
        r.content_type = "text/event-stream";
        r.produce = [s = state_] {  // on the server's thread, which may outlive this
            std::unique_lock lock(s->m);
            s->cv.wait(lock, [&] { return !s->pieces.empty(); });
            std::string piece = std::move(s->pieces.front());
            s->pieces.pop_front();
            return piece;
        };
        return r;
    }
    void send(std::string piece) {
        std::lock_guard lock(state_->m);
        state_->pieces.push_back(std::move(piece));
        state_->cv.notify_all();
    }
    vn::gate::StreamHandlers handlers() const {
        vn::gate::StreamHandlers h;
        h.on_data = [s = state_](vn::ByteView chunk) {
            std::lock_guard lock(s->m);
            s->taken += chunk.size();
            s->cv.notify_all();
            return true;
        };
        return h;
    }
    void wait_taken(std::size_t n) {
        std::unique_lock lock(state_->m);
        state_->cv.wait(lock, [&] { return state_->taken >= n; });
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::string> pieces;
        std::size_t taken = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The limits run on the client's clock: the test holds the peers silent and moves the clock.
TEST_F(HttpClientTest, TimeLimitsPerRequest) {
    auto clock = std::make_shared<vn::platform::TestSteadyClock>();
    auto s = gateway_settings();  // 5 s to connect
    s.total_timeout = 300ms;
    s.clock = clock;
    auto c = client(s);

    // The client's total limit ends a request whose answer is held back; one that takes no total limit
    // stays on the same loop past it and gets its answer.
    vn::test::HeldReply held(FakeReply(200, "{}")), held_unlimited(FakeReply(200, "{}"));
    server.route("GET", "/held", held.route());
    server.route("GET", "/unlimited", held_unlimited.route());
    auto limited = std::async(std::launch::async, [&] { return c->send_blocking(get("/held")); });
    auto unlimited = std::async(std::launch::async, [&] {
        auto r = get("/unlimited");
        r.total_timeout = 0ms;
        return c->send_blocking(r);
    });
    held.wait_arrived();
    held_unlimited.wait_arrived();
    ASSERT_TRUE(clock->advance_once_waited(300ms));
    auto timed_out = limited.get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().code, "timeout");
    EXPECT_EQ(timed_out.error().message, "Operation timed out after 300 milliseconds with 0 bytes received");
    EXPECT_TRUE(vn::gate::is_connect_or_timeout(timed_out.error()));
    held_unlimited.release();
    auto answered = unlimited.get();
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_EQ(answered->status, 200);

    // A peer that takes the connection and never answers the handshake meets the connect limit.
    std::uint16_t port = 0;
    int silent = vn::test::listen_on_loopback(4, port);
    ASSERT_GE(silent, 0);
    HttpRequest to_silent;
    to_silent.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    to_silent.total_timeout = 0ms;
    auto unconnected = std::async(std::launch::async, [&] { return c->send_blocking(to_silent); });
    ASSERT_TRUE(clock->advance_once_waited(5s));
    auto refused = unconnected.get();
    ::close(silent);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "timeout");
    EXPECT_EQ(refused.error().message, "Connection timed out after 5000 milliseconds");

    // A stream that stalls past its idle limit fails; pieces within it keep another alive far past the
    // limit (and past the client's total limit, which these take none of).
    SteppedBody stall, steady;
    server.reply("GET", "/stall", stall.reply());
    server.reply("GET", "/steady", steady.reply());
    auto stream = [&](const char* path, const SteppedBody& body) {
        auto r = get(path);
        r.total_timeout = 0ms;
        r.idle_timeout = 1s;
        return std::async(std::launch::async, [&c, r, h = body.handlers()] { return c->stream_blocking(r, h); });
    };
    auto stalled = stream("/stall", stall);
    auto kept = stream("/steady", steady);
    stall.send("a");
    stall.wait_taken(1);
    for (std::size_t i = 1; i <= 4; ++i) {
        steady.send("x");
        steady.wait_taken(i);
        clock->advance(600ms);
    }
    auto stall_ended = stalled.get();
    ASSERT_FALSE(stall_ended);
    EXPECT_EQ(stall_ended.error().code, "timeout");
    EXPECT_EQ(stall_ended.error().message, "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds");
    steady.send({});
    auto whole = kept.get();
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->status, 200);
}

TEST_F(HttpClientTest, ClassifiesFailures) {
    auto c = client();
    auto url = server.url();
    server.stop();
    HttpRequest r;
    r.url = url + "/x";
    auto refused = c->send_blocking(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "connect");
    EXPECT_TRUE(vn::gate::is_connect_or_timeout(refused.error()));
    ASSERT_TRUE(server.restart());
    server.reply("GET", "/x", FakeReply(200, "{}"));
    EXPECT_TRUE(c->send_blocking(r)) << "the same port answers again";

    // Not trusted: the system roots do not know the test CA.
    HttpClientSettings untrusted = gateway_settings();
    untrusted.ca_file = "/nonexistent/ca.pem";
    auto u = HttpClient::create(untrusted);
    ASSERT_TRUE(u);
    auto tls = (*u)->send_blocking(r);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().code, "tls");
    EXPECT_FALSE(vn::gate::is_connect_or_timeout(tls.error()));

    struct Bad {
        const char* method;
        std::pair<std::string, std::string> header;
    } bad[] = {{"GE T", {"Accept", "x"}}, {"GET", {"X-A", "1\r\nX-Injected: 1"}}, {"GET", {"Bad Name", "1"}}};
    for (const auto& b : bad) {
        HttpRequest q = r;
        q.method = b.method;
        q.headers = {b.header};
        auto res = c->send_blocking(q);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().code, "bad_request");
    }
    for (const auto& seen : server.requests()) EXPECT_FALSE(seen.header("X-Injected"));
}

TEST_F(HttpClientTest, RefusesOversizedBodies) {
    server.reply("GET", "/big", FakeReply(200, std::string(100000, 'a')));
    auto s = gateway_settings();
    s.max_body_bytes = 1000;
    auto res = client(s)->send_blocking(get("/big"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, "too_large");
}

// A request's own limit stops the transfer while the answer arrives: one that announces more is refused on
// its head, one that grows past it at the limit. The server gets no further than the limit and what the
// sockets' buffers take (a few MiB), far from what it would send.
TEST_F(HttpClientTest, ARequestLimitStopsTheTransferAsTheAnswerArrives) {
    constexpr std::size_t kLimit = std::size_t(1) << 20, kFar = std::size_t(256) << 20;
    const struct {
        const char* name;
        std::optional<std::size_t> announced;
        std::size_t sent;
        std::size_t client_limit;
        bool empty_when_too_large;
        const char* error;  // none: a 200 with the whole body (or an empty one)
    } cases[] = {
        {"endless", std::nullopt, kFar, std::size_t(1) << 30, false, "the answer body passes the limit of 1048576 bytes"},
        {"announced", kFar, kFar, std::size_t(1) << 30, false, "the answer announces 268435456 bytes, above the limit of 1048576"},
        {"at the limit", kLimit, kLimit, std::size_t(1) << 30, false, nullptr},
        {"the client's is smaller", std::nullopt, kLimit, 1000, false, "the answer body passes the limit of 1000 bytes"},
        {"announced, head kept", kFar, kFar, std::size_t(1) << 30, true, nullptr},
    };
    for (const auto& c : cases) {
        auto given = std::make_shared<std::atomic<std::size_t>>(0);
        FakeReply reply(200);
        reply.produce = vn::test::counted_filler(c.sent, given);
        reply.announced = c.announced;
        server.reply("GET", "/big", std::move(reply));
        auto s = gateway_settings();
        s.max_body_bytes = c.client_limit;
        s.empty_body_when_too_large = c.empty_when_too_large;
        HttpRequest r = get("/big");
        r.max_body_bytes = kLimit;
        auto res = client(s)->send_blocking(r);
        if (c.error) {
            ASSERT_FALSE(res) << c.name;
            EXPECT_EQ(res.error().code, "too_large") << c.name;
            EXPECT_EQ(res.error().message, c.error) << c.name;
        } else {
            ASSERT_TRUE(res) << c.name << " " << res.error().text();
            EXPECT_EQ(res->status, 200) << c.name;
            EXPECT_EQ(res->body.size(), c.empty_when_too_large ? 0 : c.sent) << c.name;
        }
        EXPECT_LT(given->load(), kLimit + (std::size_t(32) << 20)) << c.name;
    }
}

TEST_F(HttpClientTest, TrustsSslCertFileByDefault) {
    server.reply("GET", "/x", FakeReply(200, "{}"));
    std::optional<vn::Result<HttpResponse>> res;
    {
        vn::test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
        auto c = HttpClient::create(gateway_settings());  // no explicit CA
        ASSERT_TRUE(c);
        res = (*c)->send_blocking(get("/x"));
    }
    ASSERT_TRUE(*res) << res->error().text();
    EXPECT_EQ((*res)->status, 200);
}

TEST_F(HttpClientTest, StreamsAndStopsOnRequest) {
    FakeReply events;
    events.content_type = "text/event-stream";
    events.chunks = {{0ms, "event: a\n\n"}, {50ms, "event: b\n\n"}, {5000ms, "never"}};
    server.reply("GET", "/api/push", events);
    auto c = client();
    vn::Runtime rt(2, 1);

    std::mutex m;
    std::string got;
    std::atomic<bool> stop{false};
    std::optional<int> head_status;
    vn::gate::StreamHandlers h;
    h.on_head = [&](const HttpResponse& head) {
        std::lock_guard lock(m);
        head_status = head.status;
        return true;
    };
    h.on_data = [&](vn::ByteView chunk) {
        std::lock_guard lock(m);
        got.append(chunk.begin(), chunk.end());
        if (got.find("event: b\n\n") != std::string::npos) stop = true;
        return true;
    };
    h.keep_going = [&] { return !stop.load(); };
    auto req = get("/api/push");
    req.total_timeout = 0ms;
    auto res = vn::block_on(rt, c->stream(req, h));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, "cancelled");
    std::lock_guard lock(m);
    EXPECT_EQ(head_status, 200);
    // The stream stopped in the silence before the last chunk: keep_going is polled while it idles.
    EXPECT_EQ(got, "event: a\n\nevent: b\n\n");
}

// Each request is its own transfer; the connections they opened stay pooled after the transfers are gone,
// so that a second burst as large as the first opens none. The answers come one after another, so that
// the last ones end while few transfers are left.
TEST_F(HttpClientTest, ConnectionsOfABurstStayPooledForTheNext) {
    server.route("GET", "/a", [](const vn::test::RecordedRequest& r) {
        FakeReply reply(200, "{}");
        reply.delay = std::chrono::milliseconds(15 * std::stoi(r.target.substr(r.target.find('=') + 1)));
        return reply;
    });
    auto c = client();
    vn::Runtime rt(2, 2);
    constexpr int n = 12;
    auto burst = [&] {
        std::vector<std::future<bool>> futures;
        for (int i = 0; i < n; ++i)
            futures.push_back(asio::co_spawn(rt.executor(), [&, i]() -> asio::awaitable<bool> {
                auto r = co_await c->send(get("/a?i=" + std::to_string(i)));
                co_return r && r->status == 200;
            }, asio::use_future));
        int good = 0;
        for (auto& f : futures) good += f.get();
        return good;
    };
    ASSERT_EQ(burst(), n);
    EXPECT_LE(c->connections_opened(), std::uint64_t(n));
    ASSERT_EQ(burst(), n);
    // Both bursts together need no more than one burst's connections. (Under load an early answer can free
    // its connection for a later request of the first burst, which then opened fewer than the second needs:
    // the second may open those few, never the whole burst again.)
    EXPECT_LE(c->connections_opened(), std::uint64_t(n));
}

// The client keeps one pool per server over all its loops: a warm burst opens no connection, however its
// transfers fall on the loops. The first burst spreads over four loops, the second starts on one of
// them, whose own connections do not suffice; every answer waits until its whole burst has arrived, so
// that each burst holds all its connections at once.
TEST_F(HttpClientTest, AWarmBurstOpensNoConnectionWhereverItStarts) {
    constexpr int n = 8;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    server.route("GET", "/burst", [&](const vn::test::RecordedRequest&) {
        std::unique_lock lock(m);
        int burst_end = (arrived++ / n + 1) * n;
        cv.notify_all();
        bool all = cv.wait_for(lock, 20s, [&] { return arrived >= burst_end; });
        return FakeReply(all ? 200 : 504, "{}");
    });
    auto c = client();
    vn::Runtime rt(4, 2);
    auto one = [&]() -> asio::awaitable<bool> {
        auto r = co_await c->send(get("/burst"));
        co_return r && r->status == 200;
    };
    std::vector<std::future<bool>> spread;
    for (int i = 0; i < n; ++i) spread.push_back(vn::start_on(rt, one()));
    for (auto& f : spread) EXPECT_TRUE(f.get());
    EXPECT_EQ(c->connections_opened(), std::uint64_t(n));
    auto on_one_loop = [&]() -> asio::awaitable<std::vector<std::future<bool>>> {
        auto here = co_await asio::this_coro::executor;
        std::vector<std::future<bool>> started;
        for (int i = 0; i < n; ++i) started.push_back(asio::co_spawn(here, one(), asio::use_future));
        co_return started;
    };
    auto together = vn::block_on(rt, on_one_loop());
    for (auto& f : together) EXPECT_TRUE(f.get());
    EXPECT_EQ(c->connections_opened(), std::uint64_t(n)) << "the burst took the other loops' idle connections";
}

// A transfer handed to another loop for its idle connection can find that connection taken when it arrives:
// curl gives an idle connection to whichever transfer it is given first, and that loop's own transfer,
// placed while no loop had a connection idle, came first. A connection that has come free on a third loop
// by then takes the handed transfer instead of a new one. Loop A and loop C hold a connection each;
// loop B's transfer is handed to A while A's thread is held, behind A's own transfer and a step that lets
// C's transfer end.
TEST_F(HttpClientTest, AHandedTransferWhoseConnectionWasTakenGoesToOneThatCameFree) {
    std::mutex m;
    std::condition_variable cv;
    int warming = 0;
    server.route("GET", "/warm", [&](const vn::test::RecordedRequest&) {
        std::unique_lock lock(m);
        ++warming;
        cv.notify_all();
        return FakeReply(cv.wait_for(lock, 20s, [&] { return warming >= 2; }) ? 200 : 504, "{}");
    });
    vn::test::HeldReply on_c(FakeReply(200, "{}")), on_a(FakeReply(200, "{}"));
    server.route("GET", "/c", on_c.route());
    server.route("GET", "/a", on_a.route());
    server.reply("GET", "/b", FakeReply(200, "{}"));
    auto c = client();
    vn::Runtime rt(3, 2);
    auto [loop_a, hold_a] = rt.take_loop();
    auto [loop_b, hold_b] = rt.take_loop();
    auto [loop_c, hold_c] = rt.take_loop();
    auto one = [&](std::string path) -> asio::awaitable<bool> {
        auto r = co_await c->send(get(path));
        co_return r && r->status == 200;
    };
    auto warm_a = asio::co_spawn(loop_a, one("/warm"), asio::use_future);
    auto warm_c = asio::co_spawn(loop_c, one("/warm"), asio::use_future);
    ASSERT_TRUE(warm_a.get() && warm_c.get());
    ASSERT_EQ(c->connections_opened(), 2u) << "one connection on A, one on C";

    auto busy_c = asio::co_spawn(loop_c, one("/c"), asio::use_future);
    on_c.wait_arrived();
    std::promise<void> go;
    asio::post(loop_a, [held = go.get_future().share()] { held.wait_for(20s); });
    auto own_a = asio::co_spawn(loop_a, one("/a"), asio::use_future);
    std::atomic<bool> c_ended{false};
    asio::post(loop_a, [&] {
        on_c.release();
        c_ended = busy_c.wait_for(20s) == std::future_status::ready;
    });
    auto from_b = asio::co_spawn(loop_b, one("/b"), asio::use_future);
    asio::co_spawn(loop_b, []() -> asio::awaitable<void> { co_return; }, asio::use_future).get();  // B has placed it
    go.set_value();
    EXPECT_TRUE(from_b.get());
    on_a.release();
    EXPECT_TRUE(own_a.get());
    EXPECT_TRUE(c_ended.load());
    EXPECT_TRUE(busy_c.get());
    EXPECT_EQ(c->connections_opened(), 2u) << "B's transfer took C's connection, free again, instead of a new one";
    EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
