// What the program adds to one JMAP request of the interface: the router (handle_local_request), the
// gateway and its HTTP client, against the same request sent by plain libcurl on a reused connection to
// the same loopback server. Two servers: TLS (what the program really speaks to a server) and plain
// HTTP, where the program's share of the round trip shows most. BM_OwnShare sends both in turn (ABBA)
// and reports medians of single requests and the program's own cost as a share of its round trip;
// BM_OwnShareInFlight does the same with 8, 32 and 128 requests at once. When bound, both sides sign a fresh
// proof for every request. A last set sends many requests at once with 1, 2, 4 and 8 scheduler threads.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/local_api.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "fakes/varnelo_server.h"
#include "gate/device_binding.h"
#include "gate/device_key.h"
#include "gate/dpop.h"
#include "gate/forward.h"
#include "gate/gate.h"
#include "loopback_server.h"
#include "platform/cpus.h"
#include "platform/credentials.h"
#include "platform/pipe_shell.h"
#include "shell/ui_scheme.h"
#include "state/state.h"
#include "store/offline_store.h"
#include "store/vault.h"
#include "testkit.h"

namespace {

using namespace vn;

using bench::Kind;
using bench::run_all;
using bench::time_alternating;
using bench::kPlain;
using bench::kTls;
using bench::loopback;
const std::string& kBody = bench::kJmapBody;
const std::string& kAnswer = bench::kJmapAnswer;
const std::string kCookie = "vnm_csrf=Zweitwert-91c2; vnm_session=Geheimnis-7f3a";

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
        // 0: sized as the program sizes its run time, by the CPUs the process may use.
        const unsigned cpus = platform::usable_cpus();
        rt = scheduler_threads ? std::make_unique<Runtime>(scheduler_threads, 8)
                               : std::make_unique<Runtime>(Runtime::loops_for(cpus), Runtime::blocking_threads_for(cpus));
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

    // together: held at the server until that many have arrived (see LoopbackServer::together_round).
    ApiRequest make_request(int together = 0) const {
        ApiRequest r;
        r.method = "POST";
        r.path = "/api/jmap";
        r.path_and_query = together > 0 ? "/api/jmap?together=" + std::to_string(together) : "/api/jmap";
        r.headers = {{"x-varnelo-app", "1"}, {"content-type", "application/json"}, {"accept", "application/json"}};
        r.body = to_bytes(kBody);
        r.state = state;
        return r;
    }
    int request() { return block_on(*rt, handle_local_request(make_request())).status; }
};

// CPU time of the whole process (every thread: the program's, libcurl's and the server's).
std::chrono::nanoseconds process_cpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Context switches of the whole process so far (every thread's, voluntary or not): each hand-over to a
// sleeping thread costs one when that thread wakes and one when it sleeps again.
std::uint64_t process_switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::uint64_t(u.ru_nvcsw) + std::uint64_t(u.ru_nivcsw);
}

// The process's CPU time per iteration ("cpu_us": every thread, the server's included), beside the
// benchmark's own CPU time, which is the calling thread's alone.
void count_process_cpu(benchmark::State& st, std::chrono::nanoseconds cpu) {
    st.counters["cpu_us"] = std::chrono::duration<double, std::micro>(cpu).count() / double(std::max<std::int64_t>(st.iterations(), 1));
}

// Runs one step per iteration (false: a request failed); counts the connections the server saw meanwhile.
template <class Step>
void run_steps(benchmark::State& st, Kind kind, Step step) {
    auto before = loopback(kind).connections.load();
    auto c0 = process_cpu();
    for (auto _ : st) {
        if (!step()) {
            st.SkipWithError("request failed");
            break;
        }
    }
    count_process_cpu(st, process_cpu() - c0);
    st.counters["connections"] = double(loopback(kind).connections.load() - before);
}

void BM_LocalApiJmap(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    LocalSide side(kind, st.range(1) != 0, 2);
    run_steps(st, kind, [&] { return side.request() == 200; });
}
BENCHMARK(BM_LocalApiJmap)->ArgNames({"plain", "bound"})->Args({kTls, 0})->Args({kTls, 1})->Args({kPlain, 0})->Args({kPlain, 1})->UseRealTime();

// The same request by libcurl alone on one easy handle (one reused connection): the headers the gateway
// sends; when bound, a fresh proof for every request, as any bound client must send: the fixed header
// part kept, the claims written by hand, signed with the same kind of key.
struct CurlSide {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    std::shared_ptr<const gate::DeviceKey> key;
    std::string url, origin, ca, proof, cookie, body = kBody;

    // connect: one request made at once, so that the handle keeps a connection of its own. Not for a
    // handle that goes into a multi handle: that one opens and keeps its own, and the handle's would stay
    // open unused, holding a thread of the server.
    CurlSide(Kind kind, bool bound, bool connect = true)
        : url(loopback(kind).url() + "/api/jmap"), origin("Origin: " + loopback(kind).url()),
          ca(loopback(kTls).pki.ca_cert.string()), cookie("Cookie: " + kCookie) {
        if (bound) key = gate::generate_device_key();
        bench::plain_curl_options(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(easy, CURLOPT_USERAGENT, gate::kUserAgent);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        set_headers();
        if (connect) (void)request();  // the connection is made outside the measurement
    }
    ~CurlSide() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    void set_headers() {
        if (headers && !key) return;
        curl_slist_free_all(headers);
        headers = nullptr;
        if (key) {
            unsigned char jti[16];
            if (RAND_bytes(jti, sizeof jti) != 1) std::abort();
            std::string claims = R"({"htm":"POST","htu":")" + url + R"(","iat":)" + std::to_string(std::time(nullptr)) +
                                 R"(,"jti":")" + base64url_encode(ByteView(jti, sizeof jti)) + R"("})";
            std::string input = key->dpop_header() + "." + base64url_encode(claims);
            auto signature = key->sign_es256(as_bytes(input));
            if (!signature) std::abort();
            proof = "DPoP: " + input + "." + base64url_encode(*signature);
            headers = curl_slist_append(headers, proof.c_str());
        }
        headers = curl_slist_append(headers, cookie.c_str());
        headers = curl_slist_append(headers, "X-Varnelo-Client: app/1.0.2");
        headers = curl_slist_append(headers, origin.c_str());
        headers = curl_slist_append(headers, "content-type: application/json");
        headers = curl_slist_append(headers, "accept: application/json");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    }
    int request() {
        set_headers();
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

// Both in turn, the order flipped each time (ABBA), so that a machine whose load drifts weighs on both
// alike and neither always runs onto what the other just warmed. Medians of single requests: "ours_us"
// and "curl_us", "ratio" the one over the other (the goal is at most 1.25), "own_share" the program's own
// cost (its round trip less libcurl's) as a share of its round trip. The difference is mostly the
// wake-ups of the threads a request passes, so it grows with the machine's load; "cpu_share" is the
// program's extra CPU time (the process's, server included, less libcurl's; means) over its round trip.
// A third side, an empty round trip to the run time ("hop_us", "hop_cpu_us"), is what any request from
// another thread costs; "beyond_hop_us" and "beyond_hop_cpu_us" are the program's extra beyond it.
void BM_OwnShare(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    bool bound = st.range(1) != 0;
    LocalSide ours(kind, bound, 0);  // the program's own run time
    CurlSide curl(kind, bound);
    std::chrono::nanoseconds ours_cpu{}, curl_cpu{}, hop_cpu{};
    std::uint64_t ours_switches = 0, curl_switches = 0, hop_switches = 0;
    auto counted = [](std::chrono::nanoseconds& cpu, std::uint64_t& switches, auto&& step) {
        return [&cpu, &switches, step] {
            auto s0 = process_switches();
            auto c0 = process_cpu();
            bool good = step();
            cpu += process_cpu() - c0;
            switches += process_switches() - s0;
            return good;
        };
    };
    // The one round trip to a loop and back that the design needs (an empty task on the same run time),
    // in the same alternation: what the program adds beyond it is its own work.
    std::vector<std::function<bool()>> sides{
        counted(ours_cpu, ours_switches, [&] { return ours.request() == 200; }),
        counted(curl_cpu, curl_switches, [&] { return curl.request() == 200; }),
        counted(hop_cpu, hop_switches, [&] { return block_on(*ours.rt, []() -> asio::awaitable<int> { co_return 1; }()) == 1; })};
    auto samples = bench::time_abba(st, sides);
    if (!samples) return;
    double n = double(std::max<std::int64_t>(st.iterations(), 1)) + 1;  // with the untimed first round
    auto us = [n](auto d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
    double ours_us = bench::median_us((*samples)[0]), curl_us = bench::median_us((*samples)[1]);
    double hop_us = bench::median_us((*samples)[2]);
    st.counters["ours_us"] = ours_us;
    st.counters["curl_us"] = curl_us;
    st.counters["hop_us"] = hop_us;
    st.counters["ratio"] = curl_us > 0 ? ours_us / curl_us : 0;
    st.counters["own_share"] = ours_us > 0 ? (ours_us - curl_us) / ours_us : 0;
    st.counters["beyond_hop_us"] = ours_us - curl_us - hop_us;
    st.counters["ours_cpu_us"] = us(ours_cpu);
    st.counters["curl_cpu_us"] = us(curl_cpu);
    st.counters["hop_cpu_us"] = us(hop_cpu);
    st.counters["beyond_hop_cpu_us"] = us(ours_cpu) - us(curl_cpu) - us(hop_cpu);
    st.counters["cpu_share"] = ours_us > 0 ? (us(ours_cpu) - us(curl_cpu)) / ours_us : 0;
    // Context switches per request (all threads): libcurl's are the server's and its own wake-ups, the
    // program's beyond them its hand-overs; the empty round trip shows what one hop there and back costs.
    st.counters["ours_switches"] = double(ours_switches) / n;
    st.counters["curl_switches"] = double(curl_switches) / n;
    st.counters["hop_switches"] = double(hop_switches) / n;
}
BENCHMARK(BM_OwnShare)->ArgNames({"plain", "bound"})->Args({kTls, 0})->Args({kTls, 1})->Args({kPlain, 0})->Args({kPlain, 1})->UseRealTime();

// A fixed number of requests in one iteration, by the program (curl 0) or by libcurl (curl 1), for counting
// instructions under callgrind (bench/callgrind_requests.sh): the difference of two counts over the
// difference of their requests is the cost of one request, without the set-up.
void BM_CountedRequests(benchmark::State& st) {
    const bool by_curl = st.range(0) != 0;
    Kind kind = Kind(st.range(1));
    const auto requests = st.range(2);
    std::unique_ptr<LocalSide> ours;
    std::unique_ptr<CurlSide> curl;
    if (by_curl) curl = std::make_unique<CurlSide>(kind, false);
    else ours = std::make_unique<LocalSide>(kind, false, 0);
    for (auto _ : st)
        for (std::int64_t i = 0; i < requests; ++i)
            if ((by_curl ? curl->request() : ours->request()) != 200) {
                st.SkipWithError("request failed");
                return;
            }
}
BENCHMARK(BM_CountedRequests)->ArgNames({"curl", "plain", "requests"})->ArgsProduct({{0, 1}, {kTls, kPlain}, {200, 400}})->Iterations(1)->UseRealTime();

// The interface's way in: a PipeShell in this process over real pipes, the UI scheme registered as the
// program registers it, the run time and State of a LocalSide. One step writes a "request" line for
// "/api/jmap" and reads its "response" line, as a bridge driving the program does.
struct PipeSide {
    LocalSide local;
    std::unique_ptr<platform::PipeShell> shell;
    std::thread main;
    int to_shell = -1, from_shell = -1;
    std::pair<int, int> shell_ends{-1, -1};
    std::string buffer, head, tail;
    long next_id = 1;

    explicit PipeSide(Kind kind) : local(kind, false, 0) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        to_shell = in[1];
        from_shell = out[0];
        shell_ends = {in[0], out[1]};
        platform::PipeShell::Options o;
        o.in_fd = in[0];
        o.out_fd = out[1];
        shell = std::make_unique<platform::PipeShell>(o);
        shell->manage<Runtime>(std::shared_ptr<Runtime>(local.rt.get(), [](Runtime*) {}));
        shell->manage<State>(local.state);
        shell::register_ui_scheme(*shell);
        main = std::thread([this] {
            shell->run([this] {
                platform::WindowSpec spec;
                spec.label = "main";
                spec.url = std::string(shell::kUiOrigin) + "/mail";
                if (!shell->create_window(spec)) std::abort();
            });
        });
        while (line() != R"({"op":"ready"})") {
        }
        head = R"({"op":"request","id":)";
        tail = R"(,"window":"main","method":"POST","uri":"https://varnelo-app-ui.localhost/api/jmap","headers":[["x-varnelo-app","1"],["content-type","application/json"],["accept","application/json"],["origin","https://varnelo-app-ui.localhost"]],"body":")" +
               base64_encode(as_bytes(kBody)) + "\"}\n";
    }
    // The same line for another scheme's "<scheme>://x/api/jmap".
    std::string tail_for(const std::string& scheme) const {
        std::string t = tail;
        std::string from = "https://varnelo-app-ui.localhost/api/jmap";
        t.replace(t.find(from), from.size(), scheme + "://x/api/jmap");
        return t;
    }
    ~PipeSide() {
        std::string quit = "{\"op\":\"quit\"}\n";
        if (::write(to_shell, quit.data(), quit.size()) != ssize_t(quit.size())) std::abort();
        while (!line().starts_with(R"({"op":"exit")")) {
        }
        main.join();
        shell.reset();
        for (int fd : {to_shell, from_shell, shell_ends.first, shell_ends.second}) ::close(fd);
    }
    std::string line() {
        for (;;) {
            if (auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string l = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return l;
            }
            char chunk[4096];
            ssize_t n = ::read(from_shell, chunk, sizeof chunk);
            if (n <= 0) return "<end>";
            buffer.append(chunk, size_t(n));
        }
    }
    bool request() { return request_with(tail); }
    bool request_with(const std::string& line_tail) {
        std::string id = std::to_string(next_id++);
        std::string out = head + id + line_tail;
        if (::write(to_shell, out.data(), out.size()) != ssize_t(out.size())) return false;
        return line().starts_with(R"({"op":"response","id":)" + id + R"(,"status":200,)");
    }
};

// A request line through PipeShell (the whole path of an interface request in the program) against plain
// libcurl, and the local API called from a thread of its own (BM_OwnShare's side) in the same run: ABBA
// over the three, medians of single requests. "ratio" is the pipe's over curl's (the goal is at most
// 1.25), "api_ratio" the local API's alone over curl's; their difference is what the pipe and its threads
// add.
void BM_PipeRequest(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    PipeSide pipe(kind);
    CurlSide curl(kind, false);
    std::vector<std::function<bool()>> sides{[&] { return pipe.request(); }, [&] { return curl.request() == 200; },
                                             [&] { return pipe.local.request() == 200; }};
    auto samples = bench::time_abba(st, sides);
    if (!samples) return;
    double pipe_us = bench::median_us((*samples)[0]), curl_us = bench::median_us((*samples)[1]),
           api_us = bench::median_us((*samples)[2]);
    st.counters["pipe_us"] = pipe_us;
    st.counters["curl_us"] = curl_us;
    st.counters["api_us"] = api_us;
    st.counters["ratio"] = curl_us > 0 ? pipe_us / curl_us : 0;
    st.counters["api_ratio"] = curl_us > 0 ? api_us / curl_us : 0;
}
BENCHMARK(BM_PipeRequest)->ArgNames({"plain"})->Arg(kTls)->Arg(kPlain)->UseRealTime();

// Where a pipe request's time goes, without the network: the pipe alone (answered on the reader thread),
// the pipe and the hop to a run-time loop (answered there at once), the pipe, the hop, the UI scheme and
// the router with a road that answers at once, and that router called from a thread of its own through
// block_on (two hops, no pipe). ABBA over the four, medians of single requests.
void BM_PipeParts(benchmark::State& st) {
    PipeSide pipe(kPlain);
    LocalRoads roads = default_local_roads();
    roads.forward = [](std::shared_ptr<gate::Gate>, std::optional<std::uint64_t>, std::string, std::string, HeaderPairs,
                       Bytes, bool, std::optional<std::size_t>) -> asio::awaitable<Result<ApiResponse>> {
        co_return ApiResponse{200, {{"content-type", "application/json"}}, to_bytes(kAnswer)};
    };
    auto ok_answer = [] { return platform::SchemeResponse{200, {{"content-type", "application/json"}}, to_bytes(kAnswer)}; };
    Runtime* rt = pipe.local.rt.get();
    std::shared_ptr<State> state = pipe.local.state;
    pipe.shell->register_threadsafe_scheme("bench-echo", [ok_answer](platform::SchemeRequest, platform::SchemeResponder respond) {
        respond(ok_answer());
    });
    pipe.shell->register_threadsafe_scheme("bench-hop", [rt, ok_answer](platform::SchemeRequest, platform::SchemeResponder respond) {
        rt->spawn([](platform::SchemeResponder r, platform::SchemeResponse a) -> asio::awaitable<void> {
            r(std::move(a));
            co_return;
        }(std::move(respond), ok_answer()));
    });
    shell::LocalApi stub = [roads](ApiRequest r) { return handle_local_request(std::move(r), roads); };
    pipe.shell->register_threadsafe_scheme("bench-router", [rt, state, stub](platform::SchemeRequest request,
                                                                             platform::SchemeResponder respond) {
        rt->spawn([](std::shared_ptr<State> s, platform::SchemeRequest q, platform::SchemeResponder r,
                     const shell::LocalApi& api) -> asio::awaitable<void> {
            r(co_await shell::ui_response(std::move(s), std::move(q), api));
        }(state, std::move(request), std::move(respond), stub));
    });
    std::string echo = pipe.tail_for("bench-echo"), hop = pipe.tail_for("bench-hop"), router = pipe.tail_for("bench-router");
    std::vector<std::function<bool()>> sides{
        [&] { return pipe.request_with(echo); }, [&] { return pipe.request_with(hop); },
        [&] { return pipe.request_with(router); },
        [&] { return block_on(*rt, handle_local_request(pipe.local.make_request(), roads)).status == 200; }};
    auto samples = bench::time_abba(st, sides);
    if (!samples) return;
    st.counters["echo_us"] = bench::median_us((*samples)[0]);
    st.counters["hop_us"] = bench::median_us((*samples)[1]);
    st.counters["router_us"] = bench::median_us((*samples)[2]);
    st.counters["block_on_router_us"] = bench::median_us((*samples)[3]);
}
BENCHMARK(BM_PipeParts)->UseRealTime();

// n requests at once, side by side: the program's (from the run time, as the interface's requests come)
// against plain libcurl's multi handle with n kept connections and the same headers (bound: a proof
// signed for every request on both sides), both beginning with n connections. "throughput" is the
// program's requests per second over curl's; the goal is at least 1. "new_connections" counts those both
// sides opened while timed (the goal is none), "ours_connections" all the program's client opened (n).
// Per request: "ours_cpu_us" and "curl_cpu_us" the process's CPU time (every thread), "ours_switches" and
// "curl_switches" its context switches, "handed_over" the transfers a loop sent on to another loop.
void BM_OwnShareInFlight(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    bool bound = st.range(1) != 0;
    int n = int(st.range(2));
    LocalSide ours(kind, bound, 0);
    std::vector<std::unique_ptr<CurlSide>> curls;
    for (int i = 0; i < n; ++i) curls.push_back(std::make_unique<CurlSide>(kind, bound, false));
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(n + 4));
    auto ours_batch = [&](int together = 0) {
        std::vector<std::future<ApiResponse>> answers;
        answers.reserve(std::size_t(n));
        for (int i = 0; i < n; ++i) answers.push_back(start_on(*ours.rt, handle_local_request(ours.make_request(together))));
        bool good = true;
        for (auto& a : answers) good = a.get().status == 200 && good;
        return good;
    };
    std::vector<CURL*> easies;
    for (auto& c : curls) easies.push_back(c->easy);
    // Bound, each handle signs a fresh proof for every request, as the program does.
    auto curl_batch = [&] {
        for (auto& c : curls) c->set_headers();
        return run_all(multi, easies);
    };
    // The program's pool begins full, as curl's does after its first round (see LoopbackServer::together_round).
    bool warmed = ours_batch(n);
    std::uint64_t before = 0, handed_before = 0;
    auto client = gate::gate_client(*ours.state->gate);
    std::uint64_t ours_switches = 0, curl_switches = 0;
    std::chrono::nanoseconds ours_cpu{}, curl_cpu{};
    auto counted = [](std::uint64_t& switches, std::chrono::nanoseconds& cpu, auto&& batch) {
        auto s0 = process_switches();
        auto c0 = process_cpu();
        bool good = batch();
        cpu += process_cpu() - c0;
        switches += process_switches() - s0;
        return good;
    };
    auto times = warmed ? time_alternating(st, [&] { return counted(ours_switches, ours_cpu, [&] { return ours_batch(); }); },
                                           [&] { return counted(curl_switches, curl_cpu, curl_batch); },
                                           [&] {
                                               before = loopback(kind).connections.load();
                                               handed_before = client->transfers_handed_over();
                                               ours_switches = curl_switches = 0;
                                               ours_cpu = curl_cpu = {};
                                           })
                        : std::nullopt;
    if (!times) {
        if (!warmed) st.SkipWithError("request failed");
        curl_multi_cleanup(multi);
        return;
    }
    st.counters["new_connections"] = double(loopback(kind).connections.load() - before);
    st.counters["ours_connections"] = double(client->connections_opened());
    auto ours_time = times->ours, curl_time = times->theirs;
    curls.clear();
    curl_multi_cleanup(multi);
    double k = double(std::max<std::int64_t>(st.iterations(), 1)) * n;
    // Requests carried by a loop other than their own: each crosses between threads twice more.
    st.counters["handed_over"] = double(client->transfers_handed_over() - handed_before) / k;
    st.counters["ours_switches"] = double(ours_switches) / k;
    st.counters["curl_switches"] = double(curl_switches) / k;
    auto us = [k](auto d) { return std::chrono::duration<double, std::micro>(d).count() / k; };
    st.counters["ours_cpu_us"] = us(ours_cpu);
    st.counters["curl_cpu_us"] = us(curl_cpu);
    st.counters["ours_us"] = us(ours_time);
    st.counters["curl_us"] = us(curl_time);
    st.counters["throughput"] = us(ours_time) > 0 ? us(curl_time) / us(ours_time) : 0;
}
BENCHMARK(BM_OwnShareInFlight)
    ->ArgNames({"plain", "bound", "inflight"})
    ->ArgsProduct({{kTls, kPlain}, {0, 1}, {8, 32, 128}})
    ->UseRealTime();

// Where the program's time goes: one hop from the calling thread to the scheduler and back; the router
// with a road that answers at once (no network); the gateway and its client without the router.
void BM_SchedulerHop(benchmark::State& st) {
    Runtime rt(2, 8);
    auto c0 = process_cpu();
    for (auto _ : st) benchmark::DoNotOptimize(block_on(rt, []() -> asio::awaitable<int> { co_return 1; }()));
    count_process_cpu(st, process_cpu() - c0);
}
BENCHMARK(BM_SchedulerHop)->UseRealTime();

// The least a crossing to another thread and back costs on this machine when both sides sleep while they
// wait, as block_on's caller and a loop do: a thread of its own that sleeps on a futex and answers at once,
// the caller asleep on another meanwhile. Nothing of the run time or the program is in it.
class BareHop {
public:
    BareHop()
        : thread_([this] {
              for (std::uint32_t seen = 0;;) {
                  while (asked_.load(std::memory_order_acquire) == seen) sleep_on(asked_, seen);
                  seen = asked_.load(std::memory_order_acquire);
                  if (seen == kStop) return;
                  answered_.store(seen, std::memory_order_release);
                  wake(answered_);
              }
          }) {}
    ~BareHop() {
        asked_.store(kStop, std::memory_order_release);
        wake(asked_);
        thread_.join();
    }
    bool round_trip() {
        const std::uint32_t before = answered_.load(std::memory_order_acquire);
        asked_.store(++count_, std::memory_order_release);
        wake(asked_);
        while (answered_.load(std::memory_order_acquire) == before) sleep_on(answered_, before);
        return true;
    }

private:
    static void sleep_on(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
        (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
    static void wake(std::atomic<std::uint32_t>& word) {
        (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    static constexpr std::uint32_t kStop = 0xffffffffu;
    std::uint32_t count_ = 0;
    std::atomic<std::uint32_t> asked_{0}, answered_{0};
    std::thread thread_;
};

// BM_SchedulerHop's round trip without the run time: what the machine itself asks for it.
void BM_BareHop(benchmark::State& st) {
    BareHop bare;
    auto c0 = process_cpu();
    for (auto _ : st) benchmark::DoNotOptimize(bare.round_trip());
    count_process_cpu(st, process_cpu() - c0);
}
BENCHMARK(BM_BareHop)->UseRealTime();

void BM_RouterWithoutNetwork(benchmark::State& st) {
    LocalSide side(kPlain, false, 2);
    LocalRoads roads = default_local_roads();
    roads.forward = [](std::shared_ptr<gate::Gate>, std::optional<std::uint64_t>, std::string, std::string, HeaderPairs,
                       Bytes, bool, std::optional<std::size_t>) -> asio::awaitable<Result<ApiResponse>> {
        co_return ApiResponse{200, {{"content-type", "application/json"}}, to_bytes(kAnswer)};
    };
    auto c0 = process_cpu();
    for (auto _ : st) {
        if (block_on(*side.rt, handle_local_request(side.make_request(), roads)).status != 200) {
            st.SkipWithError("request failed");
            break;
        }
    }
    count_process_cpu(st, process_cpu() - c0);
}
BENCHMARK(BM_RouterWithoutNetwork)->UseRealTime();

// The router's own work alone: many requests inside one task, so that no hop is counted.
void BM_RouterWorkOnly(benchmark::State& st) {
    LocalSide side(kPlain, false, 2);
    LocalRoads roads = default_local_roads();
    roads.forward = [](std::shared_ptr<gate::Gate>, std::optional<std::uint64_t>, std::string, std::string, HeaderPairs,
                       Bytes, bool, std::optional<std::size_t>) -> asio::awaitable<Result<ApiResponse>> {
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
    auto c0 = process_cpu();
    for (auto _ : st) {
        auto r = side.make_request();
        auto answer = block_on(*side.rt, gate::forward_to_server(side.state->gate, std::nullopt, r.method, r.path_and_query,
                                                                  r.headers, r.body, false));
        if (!answer || answer->status != 200) {
            st.SkipWithError("request failed");
            break;
        }
    }
    count_process_cpu(st, process_cpu() - c0);
    st.counters["clock_readings"] = double(loopback(kind).heads.load() - heads);
}
BENCHMARK(BM_GatewayOnly)->ArgNames({"plain", "bound"})->Args({kTls, 0})->Args({kTls, 1})->Args({kPlain, 0})->Args({kPlain, 1})->UseRealTime();

// Many requests at once through the router alone (a road that answers at once): what the scheduler's
// threads do for the router's own work.
void BM_RouterConcurrent(benchmark::State& st) {
    LocalSide side(kPlain, false, unsigned(st.range(0)));
    LocalRoads roads = default_local_roads();
    roads.forward = [](std::shared_ptr<gate::Gate>, std::optional<std::uint64_t>, std::string, std::string, HeaderPairs,
                       Bytes, bool, std::optional<std::size_t>) -> asio::awaitable<Result<ApiResponse>> {
        co_return ApiResponse{200, {{"content-type", "application/json"}}, to_bytes(kAnswer)};
    };
    constexpr int inflight = 256;
    for (auto _ : st) {
        std::vector<std::future<ApiResponse>> answers;
        answers.reserve(inflight);
        for (int n = 0; n < inflight; ++n)
            answers.push_back(start_on(*side.rt, handle_local_request(side.make_request(), roads)));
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
        for (int n = 0; n < inflight; ++n) answers.push_back(start_on(*side.rt, handle_local_request(side.make_request())));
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
