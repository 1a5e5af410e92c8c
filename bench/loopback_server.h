// The loopback server of the HTTP benchmarks: cpp-httplib answering POST "/api/jmap" (and GET "/") with a
// fixed body, over TLS (a certificate from the test PKI) or plain HTTP. Unlike the tests' fake it keeps a
// connection open for any number of requests and has a thread for every connection a benchmark keeps
// open, so that both sides measure requests on reused connections, not handshakes or queueing.
#pragma once
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "fakes/varnelo_server.h"
#include "testkit.h"

namespace vn::bench {

inline const std::string kJmapBody = R"({"using":["urn:ietf:params:jmap:mail"],"calls":[["Mailbox/get",{"accountId":"a1"},"0"]]})";
inline const std::string kJmapAnswer =
    R"({"methodResponses":[["Mailbox/get",{"accountId":"a1","list":[],"state":"s1"},"0"]]})";

class CountingPool : public httplib::TaskQueue {
public:
    CountingPool(std::atomic<std::uint64_t>& count, std::size_t threads) : count_(count), pool_(threads) {}
    void enqueue(std::function<void()> fn) override {
        ++count_;  // one task per accepted connection
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

private:
    std::atomic<std::uint64_t>& count_;
    httplib::ThreadPool pool_;
};

struct LoopbackServer {
    test::TempDir dir;
    test::TestPki pki;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> heads{0};  // clock readings
    // Requests to "/api/jmap?together=<n>" are answered once n of them are waiting (or after 2 s, well
    // before the server ends the connections answered first for idling): a round that holds n requests
    // in flight at once. A libcurl multi handle starts all its transfers before it runs any, so that its
    // first round opens as many connections as it has transfers; the client's requests go out one by
    // one, and early answers come back before the last requests of a round leave, so that a first round
    // opens fewer and later ones, overlapping more, open the rest. The client's warming round takes
    // this, so that both sides begin timing with a full pool.
    std::mutex together_mutex;
    std::condition_variable together_cv;
    std::uint64_t together_waiting = 0, together_round = 0;
    int listener = -1;
    int port = 0;
    bool tls;

    // threads: at least the connections both sides keep open at once (each holds one while it is kept),
    // with room for those of a side just ended that the server has not seen closed yet: a connection
    // beyond them waits, unanswered, until a kept one has idled out (5 s).
    explicit LoopbackServer(bool tls_, std::size_t threads = 512) : tls(tls_) {
        if (tls) {
            pki = test::TestPki::make(dir.path());
            if (!pki.ok()) std::abort();
            server = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
        } else {
            server = std::make_unique<httplib::Server>();
        }
        server->new_task_queue = [this, threads] { return new CountingPool(connections, threads); };
        server->set_socket_options([this](int sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            listener = sock;
        });
        server->set_tcp_nodelay(true);
        server->set_keep_alive_timeout(5);
        server->set_keep_alive_max_count(std::numeric_limits<int>::max());
        // With a Date, as every server sends: the gateway of a bound installation reads its clock from it.
        auto answer = [this](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "HEAD") ++heads;
            if (req.has_param("together")) {
                std::uint64_t n = std::strtoull(req.get_param_value("together").c_str(), nullptr, 10);
                std::unique_lock lock(together_mutex);
                std::uint64_t round = together_round;
                if (++together_waiting >= n) {
                    together_waiting = 0;
                    ++together_round;
                    together_cv.notify_all();
                } else if (!together_cv.wait_for(lock, std::chrono::seconds(2), [&] { return together_round != round; })) {
                    --together_waiting;
                }
            }
            // Sent as it is: the library would compress it (brotli at its slowest) for any client that
            // accepts that, and the compression would weigh more than everything measured here.
            const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
            res.set_header("Date", test::http_date(std::time(nullptr)));
            res.set_content(kJmapAnswer, "application/json");
        };
        server->Post("/api/jmap", answer);
        server->Get("/", answer);
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0) std::abort();
        // The library listens with a backlog of 5: a burst of connects would wait a second for SYNs sent
        // again. Listening anew on the bound socket only raises the backlog.
        if (listener >= 0) ::listen(listener, SOMAXCONN);
        // The socket listens once bound: connections made before the loop runs wait in its backlog.
        thread = std::thread([this] { server->listen_after_bind(); });
    }
    std::string url() const { return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port); }
};

enum Kind { kTls = 0, kPlain = 1 };

// One server of each kind for the whole benchmark program (never torn down: benchmarks end with the process).
inline LoopbackServer& loopback(Kind kind) {
    static auto* tls = new LoopbackServer(true);
    static auto* plain = new LoopbackServer(false);
    return kind == kTls ? *tls : *plain;
}

inline size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// Plain libcurl with the options the program sets that change its cost: HTTP/1.1, no signals (the
// program's transfers never use them), every content coding accepted, the body discarded.
inline void plain_curl_options(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body);
}

// Runs the easy handles at once on the multi handle until all are done; false when one failed.
inline bool run_all(CURLM* multi, const std::vector<CURL*>& easies) {
    for (CURL* e : easies) curl_multi_add_handle(multi, e);
    int running = int(easies.size());
    bool good = true;
    while (running > 0) {
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left))
            if (m->msg == CURLMSG_DONE) good = good && m->data.result == CURLE_OK;
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (CURL* e : easies) curl_multi_remove_handle(multi, e);
    return good;
}

struct AlternatingTimes {
    std::chrono::steady_clock::duration ours{}, theirs{};
};

// Times the two sides in turn, iteration by iteration, the order flipped each time (A B, B A, A B ...),
// so that neither runs while the other is timed, both see the same machine, and neither always comes
// second onto caches and a connection the other just warmed. An untimed first round opens the
// connections; `warmed` runs after it. None (the benchmark marked skipped) when a request failed.
template <class Ours, class Theirs, class Warmed = void (*)()>
std::optional<AlternatingTimes> time_alternating(benchmark::State& st, Ours&& ours, Theirs&& theirs,
                                                 Warmed&& warmed = [] {}) {
    if (!ours() || !theirs()) {
        st.SkipWithError("request failed");
        return std::nullopt;
    }
    warmed();
    using clock = std::chrono::steady_clock;
    AlternatingTimes times;
    bool ours_first = true;
    for (auto _ : st) {
        bool a = true, b = true;
        clock::duration ours_took{}, theirs_took{};
        auto time = [](auto& side, bool& good) {
            auto t0 = clock::now();
            good = side();
            return clock::now() - t0;
        };
        if (ours_first) {
            ours_took = time(ours, a);
            theirs_took = time(theirs, b);
        } else {
            theirs_took = time(theirs, b);
            ours_took = time(ours, a);
        }
        ours_first = !ours_first;
        if (!a || !b) {
            st.SkipWithError("request failed");
            return std::nullopt;
        }
        times.ours += ours_took;
        times.theirs += theirs_took;
    }
    return times;
}

// The median of single samples (microseconds); 0 for none.
inline double median_us(std::vector<double> samples) {
    if (samples.empty()) return 0;
    auto mid = samples.begin() + std::ptrdiff_t(samples.size() / 2);
    std::nth_element(samples.begin(), mid, samples.end());
    if (samples.size() % 2 == 1) return *mid;
    double upper = *mid;
    double lower = *std::max_element(samples.begin(), mid);
    return (lower + upper) / 2;
}

// Each side's single steps, timed in ABBA order (see time_alternating): the samples of each, in
// microseconds. Any number of sides: the order runs forward on even iterations, backward on odd ones.
// None (the benchmark marked skipped) when a step failed.
// `before`, when given, runs untimed ahead of each step with the side's index (to empty a cache, say).
template <class Step>
std::optional<std::vector<std::vector<double>>> time_abba(benchmark::State& st, std::vector<Step>& sides,
                                                          const std::function<void(std::size_t)>& before = {}) {
    using clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> samples(sides.size());
    for (auto& side : sides)
        if (!side()) {
            st.SkipWithError("request failed");
            return std::nullopt;
        }
    bool forward = true;
    for (auto _ : st) {
        for (std::size_t k = 0; k < sides.size(); ++k) {
            std::size_t i = forward ? k : sides.size() - 1 - k;
            if (before) before(i);
            auto t0 = clock::now();
            bool good = sides[i]();
            auto t1 = clock::now();
            if (!good) {
                st.SkipWithError("request failed");
                return std::nullopt;
            }
            samples[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        forward = !forward;
    }
    return samples;
}

}  // namespace vn::bench
