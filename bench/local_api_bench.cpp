// What the program adds to one JMAP request of the interface: the router (handle_local_request), the
// gateway and its HTTP client, against the same request sent by plain libcurl on a reused connection to
// the same loopback server. Two servers: TLS (what the program really speaks to a server) and plain
// HTTP, where the program's share of the round trip shows most. BM_OwnShare sends both in turn and
// reports the program's own cost as a share of its round trip. A last set sends many requests at once
// with 1, 2, 4 and 8 scheduler threads.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/local_api.h"
#include "api/state.h"
#include "common/runtime.h"
#include "fakes/varnelo_server.h"
#include "gate/device_binding.h"
#include "gate/device_key.h"
#include "gate/dpop.h"
#include "gate/forward.h"
#include "gate/gate.h"
#include "platform/credentials.h"
#include "store/offline_store.h"
#include "store/vault.h"
#include "testkit.h"

namespace {

using namespace vn;

const std::string kBody = R"({"using":["urn:ietf:params:jmap:mail"],"calls":[["Mailbox/get",{"accountId":"a1"},"0"]]})";
const std::string kAnswer = R"({"methodResponses":[["Mailbox/get",{"accountId":"a1","list":[],"state":"s1"},"0"]]})";
const std::string kCookie = "vnm_csrf=Zweitwert-91c2; vnm_session=Geheimnis-7f3a";

// The loopback server of both sides: cpp-httplib answering POST "/api/jmap" with a fixed body, over TLS
// (a certificate from the test PKI) or plain HTTP. Unlike the tests' fake it keeps a connection open for
// any number of requests, so that both sides measure requests on one reused connection, not handshakes.
class CountingPool : public httplib::TaskQueue {
public:
    explicit CountingPool(std::atomic<std::uint64_t>& count) : count_(count), pool_(32) {}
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
    int listener = -1;
    int port = 0;
    bool tls;

    explicit LoopbackServer(bool tls_) : tls(tls_) {
        if (tls) {
            pki = test::TestPki::make(dir.path());
            if (!pki.ok()) std::abort();
            server = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
        } else {
            server = std::make_unique<httplib::Server>();
        }
        server->new_task_queue = [this] { return new CountingPool(connections); };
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
            // Sent as it is: the library would compress it (brotli at its slowest) for any client that
            // accepts that, and the compression would weigh more than everything measured here.
            const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
            res.set_header("Date", test::http_date(std::time(nullptr)));
            res.set_content(kAnswer, "application/json");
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

LoopbackServer& loopback(Kind kind) {
    static auto* tls = new LoopbackServer(true);
    static auto* plain = new LoopbackServer(false);
    return kind == kTls ? *tls : *plain;
}

// The program's side: a store, a vault over memory credentials, a gateway with a session for the server,
// and the State the router works on; optionally bound (every request then carries a proof).
struct LocalSide {
    test::TempDir dir;
    std::unique_ptr<Runtime> rt;
    std::shared_ptr<State> state;

    LocalSide(Kind kind, bool bound, unsigned scheduler_threads) {
        static std::once_flag trust;
        std::call_once(trust, [] {
            ::setenv("SSL_CERT_FILE", loopback(kTls).pki.ca_cert.c_str(), 1);
            store::set_process_vault(std::make_shared<store::Vault>(std::make_shared<platform::MemoryCredentialStore>()));
        });
        rt = std::make_unique<Runtime>(scheduler_threads, 8);
        gate::GateOptions o;
        o.server = *Url::parse(loopback(kind).url() + "/");
        o.configured = true;
        auto g = gate::make_gate(std::move(o));
        g->cookies.with([](gate::CookieJar& jar) {
            jar["vnm_session"] = "Geheimnis-7f3a";
            jar["vnm_csrf"] = "Zweitwert-91c2";
        });
        auto store = store::open_offline_store(dir.path(), std::nullopt);
        if (!store) std::abort();
        state = std::make_shared<State>(Policies{}, *store);
        state->gate = g;
        if (bound) gate::set_device_key(*g, gate::load_or_create_device_key(*g, **store));
        // The first request reads the server's clock once; that is not what is measured.
        (void)request();
    }

    ApiRequest make_request() const {
        ApiRequest r;
        r.method = "POST";
        r.path = "/api/jmap";
        r.path_and_query = "/api/jmap";
        r.headers = {{"x-varnelo-app", "1"}, {"content-type", "application/json"}, {"accept", "application/json"}};
        r.body = to_bytes(kBody);
        r.state = state;
        return r;
    }
    int request() { return block_on(*rt, handle_local_request(make_request())).status; }
};

// Runs one step per iteration (false: a request failed); counts the connections the server saw meanwhile.
template <class Step>
void run_steps(benchmark::State& st, Kind kind, Step step) {
    auto before = loopback(kind).connections.load();
    for (auto _ : st) {
        if (!step()) {
            st.SkipWithError("request failed");
            break;
        }
    }
    st.counters["connections"] = double(loopback(kind).connections.load() - before);
}

void BM_LocalApiJmap(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    LocalSide side(kind, st.range(1) != 0, 2);
    run_steps(st, kind, [&] { return side.request() == 200; });
}
BENCHMARK(BM_LocalApiJmap)->ArgNames({"plain", "bound"})->Args({kTls, 0})->Args({kTls, 1})->Args({kPlain, 0})->Args({kPlain, 1})->UseRealTime();

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same request by libcurl alone on one easy handle (one reused connection): the headers the gateway
// sends, and when bound a proof of the same length, made once.
struct CurlSide {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    std::string url, origin, ca, proof, cookie, body = kBody;

    CurlSide(Kind kind, bool bound)
        : url(loopback(kind).url() + "/api/jmap"), origin("Origin: " + loopback(kind).url()),
          ca(loopback(kTls).pki.ca_cert.string()), cookie("Cookie: " + kCookie) {
        if (bound) {
            proof = "DPoP: " + gate::dpop_proof(*gate::generate_device_key(), "POST", url, 1700000000);
            headers = curl_slist_append(headers, proof.c_str());
        }
        headers = curl_slist_append(headers, cookie.c_str());
        headers = curl_slist_append(headers, "X-Varnelo-Client: app/1.0.2");
        headers = curl_slist_append(headers, origin.c_str());
        headers = curl_slist_append(headers, "content-type: application/json");
        headers = curl_slist_append(headers, "accept: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(easy, CURLOPT_USERAGENT, gate::kUserAgent);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
        (void)request();  // the connection is made outside the measurement
    }
    ~CurlSide() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    int request() {
        long status = 0;
        if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
            return 0;
        return int(status);
    }
};

void BM_PlainCurlJmap(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    CurlSide side(kind, st.range(1) != 0);
    run_steps(st, kind, [&] { return side.request() == 200; });
}
BENCHMARK(BM_PlainCurlJmap)->ArgNames({"plain", "bound"})->Args({kTls, 0})->Args({kTls, 1})->Args({kPlain, 0})->Args({kPlain, 1})->UseRealTime();

// CPU time of the whole process (every thread: the program's, libcurl's and the server's).
std::chrono::nanoseconds process_cpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Both in turn, so that a machine whose load drifts weighs on both alike. "own_share" is the program's
// own cost (its round trip less libcurl's) as a share of its round trip; the goal is below 0.20. The
// wall-clock difference is mostly the wake-ups of the threads a request passes (caller, scheduler,
// transfer thread), so it grows with the machine's load; "cpu_share" is the program's extra CPU time
// (the process's CPU time, server included, less libcurl's) as a share of its round trip.
void BM_OwnShare(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    bool bound = st.range(1) != 0;
    LocalSide ours(kind, bound, 2);
    CurlSide curl(kind, bound);
    using clock = std::chrono::steady_clock;
    clock::duration ours_time{}, curl_time{};
    std::chrono::nanoseconds ours_cpu{}, curl_cpu{};
    for (auto _ : st) {
        auto c0 = process_cpu();
        auto t0 = clock::now();
        int a = ours.request();
        auto t1 = clock::now();
        auto c1 = process_cpu();
        int b = curl.request();
        auto t2 = clock::now();
        auto c2 = process_cpu();
        if (a != 200 || b != 200) {
            st.SkipWithError("request failed");
            break;
        }
        ours_time += t1 - t0;
        curl_time += t2 - t1;
        ours_cpu += c1 - c0;
        curl_cpu += c2 - c1;
    }
    double n = double(std::max<std::int64_t>(st.iterations(), 1));
    auto us = [n](auto d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
    double ours_us = us(ours_time), curl_us = us(curl_time);
    st.counters["ours_us"] = ours_us;
    st.counters["curl_us"] = curl_us;
    st.counters["own_share"] = ours_us > 0 ? (ours_us - curl_us) / ours_us : 0;
    st.counters["ours_cpu_us"] = us(ours_cpu);
    st.counters["curl_cpu_us"] = us(curl_cpu);
    st.counters["cpu_share"] = ours_us > 0 ? (us(ours_cpu) - us(curl_cpu)) / ours_us : 0;
}
BENCHMARK(BM_OwnShare)->ArgNames({"plain", "bound"})->Args({kTls, 0})->Args({kTls, 1})->Args({kPlain, 0})->Args({kPlain, 1})->UseRealTime();

// Where the program's time goes: one hop from the calling thread to the scheduler and back; the router
// with a road that answers at once (no network); the gateway and its client without the router.
void BM_SchedulerHop(benchmark::State& st) {
    Runtime rt(2, 8);
    for (auto _ : st) benchmark::DoNotOptimize(block_on(rt, []() -> asio::awaitable<int> { co_return 1; }()));
}
BENCHMARK(BM_SchedulerHop)->UseRealTime();

void BM_RouterWithoutNetwork(benchmark::State& st) {
    LocalSide side(kPlain, false, 2);
    LocalRoads roads = default_local_roads();
    roads.forward = [](std::shared_ptr<gate::Gate>, std::optional<std::uint64_t>, std::string, std::string, HeaderPairs,
                       Bytes, bool) -> asio::awaitable<Result<ApiResponse>> {
        co_return ApiResponse{200, {{"content-type", "application/json"}}, to_bytes(kAnswer)};
    };
    for (auto _ : st) {
        if (block_on(*side.rt, handle_local_request(side.make_request(), roads)).status != 200) {
            st.SkipWithError("request failed");
            break;
        }
    }
}
BENCHMARK(BM_RouterWithoutNetwork)->UseRealTime();

// The router's own work alone: many requests inside one task, so that no hop is counted.
void BM_RouterWorkOnly(benchmark::State& st) {
    LocalSide side(kPlain, false, 2);
    LocalRoads roads = default_local_roads();
    roads.forward = [](std::shared_ptr<gate::Gate>, std::optional<std::uint64_t>, std::string, std::string, HeaderPairs,
                       Bytes, bool) -> asio::awaitable<Result<ApiResponse>> {
        co_return ApiResponse{200, {{"content-type", "application/json"}}, to_bytes(kAnswer)};
    };
    constexpr int batch = 100;
    for (auto _ : st) {
        int good = block_on(*side.rt, [&]() -> asio::awaitable<int> {
            int n = 0;
            for (int i = 0; i < batch; ++i) n += (co_await handle_local_request(side.make_request(), roads)).status == 200;
            co_return n;
        }());
        if (good != batch) {
            st.SkipWithError("request failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations() * batch);
}
BENCHMARK(BM_RouterWorkOnly)->UseRealTime();

void BM_GatewayOnly(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    LocalSide side(kind, st.range(1) != 0, 2);
    auto heads = loopback(kind).heads.load();
    for (auto _ : st) {
        auto r = side.make_request();
        auto answer = block_on(*side.rt, gate::forward_to_server(side.state->gate, std::nullopt, r.method, r.path_and_query,
                                                                  r.headers, r.body, false));
        if (!answer || answer->status != 200) {
            st.SkipWithError("request failed");
            break;
        }
    }
    st.counters["clock_readings"] = double(loopback(kind).heads.load() - heads);
}
BENCHMARK(BM_GatewayOnly)->ArgNames({"plain", "bound"})->Args({kTls, 0})->Args({kTls, 1})->Args({kPlain, 0})->Args({kPlain, 1})->UseRealTime();

// Many requests at once through the router alone (a road that answers at once): what the scheduler's
// threads do for the router's own work.
void BM_RouterConcurrent(benchmark::State& st) {
    LocalSide side(kPlain, false, unsigned(st.range(0)));
    LocalRoads roads = default_local_roads();
    roads.forward = [](std::shared_ptr<gate::Gate>, std::optional<std::uint64_t>, std::string, std::string, HeaderPairs,
                       Bytes, bool) -> asio::awaitable<Result<ApiResponse>> {
        co_return ApiResponse{200, {{"content-type", "application/json"}}, to_bytes(kAnswer)};
    };
    constexpr int inflight = 256;
    for (auto _ : st) {
        std::vector<std::future<ApiResponse>> answers;
        answers.reserve(inflight);
        for (int n = 0; n < inflight; ++n)
            answers.push_back(asio::co_spawn(side.rt->executor(), handle_local_request(side.make_request(), roads), asio::use_future));
        bool good = true;
        for (auto& a : answers) good = a.get().status == 200 && good;
        if (!good) {
            st.SkipWithError("request failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations() * inflight);
}
BENCHMARK(BM_RouterConcurrent)->ArgNames({"threads"})->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// Many requests at once through the router and the gateway; items per second against the scheduler's
// threads.
void BM_LocalApiConcurrent(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    unsigned threads = unsigned(st.range(1));
    int inflight = int(st.range(2));
    LocalSide side(kind, false, threads);
    auto batch = [&] {
        std::vector<std::future<ApiResponse>> answers;
        answers.reserve(inflight);
        for (int n = 0; n < inflight; ++n)
            answers.push_back(asio::co_spawn(side.rt->executor(), handle_local_request(side.make_request()), asio::use_future));
        bool good = true;
        for (auto& a : answers) good = a.get().status == 200 && good;
        return good;
    };
    (void)batch();  // the connections are opened outside the measurement
    run_steps(st, kind, batch);
    st.SetItemsProcessed(st.iterations() * inflight);
}
BENCHMARK(BM_LocalApiConcurrent)
    ->ArgNames({"plain", "threads", "inflight"})
    ->ArgsProduct({{kTls, kPlain}, {1, 2, 4, 8}, {4, 16, 32}})
    ->UseRealTime();

}  // namespace
