// Revocation lists: distribution points, bodies, downloads from a loopback server, the cache's freshness
// rules (clock and wait injected), and the check of a signer against lists made by "openssl ca -gencrl".
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <httplib.h>
#include <thread>

#include "fixtures.h"
#include "gate/http_client.h"
#include "platform/clock.h"
#include "platform/steady_clock.h"
#include "secure/certs/chain.h"
#include "secure/certs/revocation.h"

using namespace vn;
using namespace vn::secure;
using namespace vn::test;
using namespace std::chrono_literals;

namespace {

TEST(CrlUrls, HttpAndHttpsOnlyEachOnceAsWritten) {
    // ldap://, then the same http:// URL twice.
    EXPECT_EQ(crl_urls_of_certificate(fixture("alice.der")), (std::vector<std::string>{"http://crl.test/inter.crl"}));
    // "HTTP://" in capitals is not taken.
    EXPECT_EQ(crl_urls_of_certificate(fixture("noeku.der")), (std::vector<std::string>{"https://crl.test/b.crl"}));
    // Both of these end in an empty list. The function has no separate signal for input it cannot
    // read, so a caller cannot tell "no usable URL" from "not a certificate".
    EXPECT_TRUE(crl_urls_of_certificate(fixture("root.der")).empty());
    EXPECT_TRUE(crl_urls_of_certificate(to_bytes(std::string("junk"))).empty());
}

// The same list is stored as DER and in two PEM files, and the three must give identical bytes. A
// failure gives nullopt, not an empty list of bytes.
TEST(CrlBody, DerWholePemBetweenItsMarkers) {
    auto der = fixture("inter.crl");
    EXPECT_EQ(crl_from_body(der), der);
    EXPECT_EQ(crl_from_body(fixture("inter.crl.pem")), der);
    EXPECT_EQ(crl_from_body(fixture("inter.crl.crlf.pem")), der);
    std::string pem = fixture_text("inter.crl.pem");
    // The cut leaves the opening marker and the base64 in place but drops the closing marker. Such
    // a body must be refused, not decoded as far as it goes.
    EXPECT_EQ(crl_from_body(to_bytes(pem.substr(0, pem.find("-----END")))), std::nullopt);
    // Both markers are intact behind the stray first byte, so this shows that the text as a whole
    // is checked and not just the part between them.
    EXPECT_EQ(crl_from_body(to_bytes("\xff" + pem)), std::nullopt);  // not UTF-8
    EXPECT_EQ(crl_from_body({}), std::nullopt);
}

// A loopback server on its own thread, with a client that reaches it under the name crl.test and
// takes its time from clock_. Handlers run on the server's threads, so the counters and flags they
// share with the test are guarded by mutex_ and signalled through stop_.
class CrlServer : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get("/inter.crl", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(fixture_text("inter.crl"), "application/pkix-crl");
        });
        server_.Get("/crlf.pem", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(fixture_text("inter.crl.crlf.pem"), "text/plain");
        });
        server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/inter.crl"); });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // This and the next path sit on either side of the limit: exactly kMaxCrlBytes must be
        // taken, one byte more must not.
        server_.Get("/exact", [](const httplib::Request&, httplib::Response& res) { res.set_content(sized(kMaxCrlBytes), "x/y"); });
        server_.Get("/over", [](const httplib::Request&, httplib::Response& res) { res.set_content(sized(kMaxCrlBytes + 1), "x/y"); });
        // A body that never ends, and one that never starts.
        server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            // The provider never marks the body as finished, so the server keeps writing until a
            // write fails because the client has gone.
            res.set_chunked_content_provider("x/y", [](size_t, httplib::DataSink& sink) {
                static const std::string chunk = sized(1 << 20);
                return sink.write(chunk.data(), chunk.size());
            });
        });
        // 25 MiB announced: what the server got to send before the client went away is counted.
        server_.Get("/announced", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                std::size_t(25) << 20, "x/y",
                [this](size_t, size_t, httplib::DataSink& sink) {
                    static const std::string chunk = sized(1 << 20);
                    // A failed write leaves before the count, so announced_sent_ holds only chunks
                    // the sink accepted.
                    if (!sink.write(chunk.data(), chunk.size())) return false;
                    std::lock_guard lock(mutex_);
                    announced_sent_ += chunk.size();
                    return true;
                },
                [this](bool) {
                    // httplib runs this callback when it is done with the response, whether the
                    // body was sent in full or broken off. It is the signal that announced_sent_
                    // will not grow any more.
                    std::lock_guard lock(mutex_);
                    announced_done_ = true;
                    stop_.notify_all();
                });
        });
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("x/y", [this](size_t, httplib::DataSink&) {
                std::unique_lock lock(mutex_);
                // Holds a server thread until TearDown sets stopping_. Returning false then ends
                // the response without a body.
                stop_.wait(lock, [this] { return stopping_; });
                return false;
            });
        });
        // The port is chosen here and not fixed, and it has to be known before the client's
        // connect_to entry is built below.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // The client starts from the settings the real downloads use, so their limits are what
        // gets tested. Only the route and the clock are replaced.
        auto settings = crl_client_settings();
        // Sends connections for crl.test port 80 to the loopback port, so the URLs in the tests
        // need no name lookup.
        settings.connect_to = {"crl.test:80:127.0.0.1:" + std::to_string(port_)};
        settings.clock = clock_;
        client_ = *gate::HttpClient::create(std::move(settings));
    }
    void TearDown() override {
        {
            // The flag changes under the mutex so that a handler between testing it and going to
            // sleep cannot miss the wake-up.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // The order matters: a handler still waiting in /slow has to be released before the server
        // can wind down, and the join comes last because listen_after_bind returns only once the
        // server has been stopped.
        stop_.notify_all();
        client_->close();
        server_.stop();
        thread_.join();
    }
    // Builds n bytes that begin with 0x30, the tag of a DER SEQUENCE, followed by zeros. n must be
    // at least 1, since the first byte is always written.
    static std::string sized(std::size_t n) {
        std::string s(n, '\0');
        s[0] = '\x30';
        return s;
    }
    std::optional<Bytes> get(const std::string& path, std::chrono::milliseconds timeout = 8s) {
        return download_crl(*client_, "http://crl.test" + path, timeout);
    }

    std::shared_ptr<platform::TestSteadyClock> clock_ = std::make_shared<platform::TestSteadyClock>();
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::shared_ptr<gate::HttpClient> client_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::size_t announced_sent_ = 0;
    bool announced_done_ = false;
};

TEST_F(CrlServer, DownloadsWithinTheLimits) {
    auto der = fixture("inter.crl");
    EXPECT_EQ(get("/inter.crl"), der);
    EXPECT_EQ(get("/crlf.pem"), der);
    EXPECT_EQ(get("/moved"), der);
    EXPECT_EQ(get("/missing"), std::nullopt);
    auto exact = get("/exact");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), kMaxCrlBytes);
    EXPECT_EQ(get("/over"), std::nullopt);
    // A chunked reply announces no length, so here the limit has to take effect on the bytes as
    // they arrive.
    EXPECT_EQ(get("/endless"), std::nullopt);
    // A server that never sends the body: the limit (on the client's clock) ends the download.
    auto slow = std::async(std::launch::async, [this] { return get("/slow", 200ms); });
    // The download runs on a second thread because this one has to move the clock, and it may do
    // so only once the client is waiting on it.
    ASSERT_TRUE(clock_->advance_once_waited(200ms));
    EXPECT_EQ(slow.get(), std::nullopt);
    EXPECT_EQ(download_crl(*client_, "ftp://crl.test/inter.crl"), std::nullopt);
}

// A list whose announced length passes the limit is refused on its head: the server gets no further
// than what the sockets' buffers take (a few MiB), far from the 20 MiB a reading client would take.
TEST_F(CrlServer, AnAnnouncedLengthAboveTheLimitIsRefusedBeforeTheBody) {
    EXPECT_EQ(get("/announced"), std::nullopt);
    std::unique_lock lock(mutex_);
    // The client may give up while the server is still writing, so the count is read only after
    // the release callback has run.
    stop_.wait(lock, [this] { return announced_done_; });
    EXPECT_LT(announced_sent_, kMaxCrlBytes / 2);

    using H = HeaderPairs;
    // The limit is 20 MiB = 20971520, which passes, while 20971521 does not. Name case,
    // surrounding spaces and leading zeros make no difference, a number too big for 64 bits counts
    // as too large, and with repeated headers one value above the limit is enough.
    const std::pair<H, bool> cases[] = {
        {{{"Content-Length", "20971520"}}, false},
        {{{"Content-Length", "20971521"}}, true},
        {{{"content-length", " 000000000020971521 "}}, true},
        {{{"Content-Length", "99999999999999999999999"}}, true},
        {{{"Content-Length", "20971521"}, {"Content-Encoding", "gzip"}}, false},  // counts the coded bytes
        {{{"Content-Length", "20971521"}, {"Content-Encoding", "identity"}}, true},
        {{{"Content-Length", "12"}, {"Content-Length", "30000000"}}, true},
        {{{"Content-Length", "-1"}}, false},
        {{}, false},
    };
    for (const auto& [headers, refused] : cases) EXPECT_EQ(announced_too_large(headers), refused) << headers.size();
}

// A cache on a clock the test moves, whose downloads run at once on the calling thread.
struct CacheRig {
    std::shared_ptr<platform::TestSteadyClock> clock = std::make_shared<platform::TestSteadyClock>();
    std::vector<std::string> fetched;
    std::optional<Bytes> result = Bytes{0x30, 0};
    // Members are initialised in the order they are declared, so clock has to stay above cache:
    // this lambda reads it while the cache is being built.
    CrlCache cache{[this] {
        CrlCache::Options o;
        o.clock = clock;
        // Running the task inline means its outcome is already stored when refresh returns, so the
        // rules can be checked without waiting.
        o.spawn = [](std::function<void()> task) { task(); };
        return o;
    }()};
    CrlCache::Fetch fetch = [this](const std::string& url) {
        // The URL is noted before the result is known, so fetched.size() counts attempts, failed
        // ones included.
        fetched.push_back(url);
        return result;
    };
};

TEST(CrlCacheRules, FreshnessAfterSuccessAndFailure) {
    CacheRig rig;
    auto alice = fixture("alice.der");
    const std::string url = "http://crl.test/inter.crl";
    rig.result.reset();
    // The certificate's URLs come back even though the download failed.
    EXPECT_EQ(rig.cache.refresh(alice, rig.fetch), std::vector<std::string>{url});
    rig.clock->advance(5min);
    rig.cache.refresh(alice, rig.fetch);  // failed 5 minutes ago: not again
    EXPECT_EQ(rig.fetched.size(), 1u);
    rig.clock->advance(5min);
    rig.result = Bytes{0x30, 1};
    rig.cache.refresh(alice, rig.fetch);  // 10 minutes: again
    EXPECT_EQ(rig.fetched.size(), 2u);
    // A URL the cache knows nothing about is passed over and adds no empty entry.
    EXPECT_EQ(rig.cache.cached_for({url, "http://other"}), std::vector<Bytes>{Bytes({0x30, 1})});
    // 21599 s is one second short of six hours (21600 s), so the list still counts as fresh.
    rig.clock->advance(21599s);
    rig.cache.refresh(alice, rig.fetch);
    EXPECT_EQ(rig.fetched.size(), 2u);
    rig.clock->advance(1s);  // six hours: stale; the failed new download replaces the old list
    rig.result.reset();
    rig.cache.refresh(alice, rig.fetch);
    EXPECT_EQ(rig.fetched.size(), 3u);
    EXPECT_TRUE(rig.cache.cached_for({url}).empty());
}

TEST(CrlCacheRules, DownloadGoesOnAfterTheWaitAndIsNotStartedTwice) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> tasks;
    std::atomic<int> fetches{0};
    CrlCache::Options o;
    // Here each task gets a real thread, and the test keeps it so that it can join it later.
    o.spawn = [&tasks](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
    // With no wait allowed, refresh comes back while the download is still held up by the promise.
    o.wait = 0ms;
    CrlCache cache(o);
    auto fetch = [&](const std::string&) -> std::optional<Bytes> {
        ++fetches;
        released.wait();
        return Bytes{0x30, 2};
    };
    auto alice = fixture("alice.der");
    cache.refresh(alice, fetch);  // returns while the download waits
    cache.refresh(alice, fetch);  // already in hand: no second task
    EXPECT_EQ(tasks.size(), 1u);
    EXPECT_TRUE(cache.cached_for({"http://crl.test/inter.crl"}).empty());
    // Has to come before the joins, because the fetch blocks until the promise is fulfilled.
    release.set_value();
    for (auto& t : tasks) t.join();
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(cache.cached_for({"http://crl.test/inter.crl"}), std::vector<Bytes>{Bytes({0x30, 2})});
}

class RevocationCheck : public ::testing::Test {
protected:
    void SetUp() override {
        OsChainChecker::Options o;
        o.worker = [](const Bytes&, const std::vector<Bytes>&, std::int64_t) { return OsChainVerdict{}; };
        set_process_chain_checker(std::make_shared<OsChainChecker>(std::move(o)));
        own_.cert = fixture("alice.der");
        own_.chain = {fixture("inter.der"), fixture("root.der")};
    }
    // The checker is set for the whole process, so it is taken out again to keep it from reaching
    // other tests.
    void TearDown() override { set_process_chain_checker(nullptr); }
    RevocationVerdict check(const std::string& cert, const std::vector<std::string>& lists, std::int64_t time) {
        std::vector<Bytes> crls;
        for (const auto& l : lists) crls.push_back(l == "junk" ? to_bytes(std::string("junk")) : fixture(l));
        // The root is handed over only inside own_.chain; the extra certificates hold just the
        // intermediate.
        return check_signer_revoked(fixture(cert + ".der"), {fixture("inter.der")}, {own_}, crls, time);
    }
    OwnCert own_;
};

TEST_F(RevocationCheck, VerdictsAgainstTheIssuersLists) {
    using V = RevocationVerdict;
    const std::int64_t now = platform::unix_now(platform::SystemClock()), month_later = now + 30 * 86400LL;  // the lists' next update has passed
    struct Case {
        const char* cert;
        std::vector<std::string> lists;
        std::int64_t time;
        V verdict;
    };
    // Unreadable lists are skipped, and with no readable one left the verdict is Unknown. A
    // readable list that does not name the signer gives Good, unless the path itself fails.
    const Case cases[] = {
        {"revoked", {"inter.crl"}, now, V::Revoked},
        {"alice", {"inter.crl"}, now, V::Good},
        {"alice", {"good.crl"}, now, V::Good},
        {"revoked", {"good.crl"}, now, V::Good},
        {"revoked", {"root.crl"}, now, V::Good},  // a list of another issuer
        {"revoked", {"junk", "inter.crl"}, now, V::Revoked},
        {"revoked", {"junk"}, now, V::Unknown},
        {"revoked", {}, now, V::Unknown},
        {"revoked", {"inter.crl"}, month_later, V::Revoked},  // an expired list is still used
        {"alice", {"inter.crl"}, month_later, V::Good},
        {"tlsonly", {"inter.crl"}, now, V::Unknown},  // the path fails for another reason
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.cert, c.lists, c.time), c.verdict) << c.cert << " " << c.lists.size();
    // openssl agrees on the revoked one.
    auto r = run_process({"openssl", "verify", "-crl_check", "-CRLfile", (fixtures() / "inter.crl.pem").string(), "-CAfile",
                          (fixtures() / "root.pem").string(), "-untrusted", (fixtures() / "inter.pem").string(),
                          (fixtures() / "revoked.pem").string()});
    EXPECT_NE(r.out.find("certificate revoked"), std::string::npos) << r.out;
}

}  // namespace
