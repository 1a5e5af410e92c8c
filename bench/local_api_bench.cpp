// What the program adds to one JMAP request of the interface: the router (handle_local_request), the
// gateway and its HTTP client, against the same request sent by plain libcurl on a reused connection to
// the same loopback server. Two servers: the TLS fake Varnelo server (what the program really speaks)
// and a plain-HTTP one, where the program's share of the round trip shows most. The end of the run
// prints the program's own cost as a share of its round trip. A second set sends many requests at once
// with 1, 2, 4 and 8 scheduler threads.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <future>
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

// The loopback servers, made once for the whole run.
test::FakeVarneloServer& tls_server() {
    static auto* s = [] {
        auto* f = new test::FakeVarneloServer(test::FakeVarneloServer::Options{false, 0, 30});
        f->reply("POST", "/api/jmap", test::FakeReply(200, kAnswer));
        return f;
    }();
    return *s;
}

struct PlainServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    PlainServer() {
        server.new_task_queue = [] { return new httplib::ThreadPool(32); };
        server.set_tcp_nodelay(true);
        server.set_keep_alive_timeout(5);
        server.set_keep_alive_max_count(1000000);
        server.Post("/api/jmap", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kAnswer, "application/json");
        });
        server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        port = server.bind_to_any_port("127.0.0.1");
        // The socket listens once bound: connections made before the loop runs wait in its backlog.
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

PlainServer& plain_server() {
    static auto* s = new PlainServer();
    return *s;
}

enum Kind { kTls = 0, kPlain = 1 };
std::string server_url(Kind kind) { return kind == kTls ? tls_server().url() : plain_server().url(); }

// Keeps the TLS fake's request record small.
void trim_record(Kind kind, std::int64_t i) {
    if (kind == kTls && i % 512 == 0) tls_server().clear_requests();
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
            ::setenv("SSL_CERT_FILE", tls_server().ca_file().c_str(), 1);
            store::set_process_vault(std::make_shared<store::Vault>(std::make_shared<platform::MemoryCredentialStore>()));
        });
        rt = std::make_unique<Runtime>(scheduler_threads, 8);
        gate::GateOptions o;
        o.server = *Url::parse(server_url(kind) + "/");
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

void BM_LocalApiJmap(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    LocalSide side(kind, st.range(1) != 0, 2);
    std::int64_t i = 0;
    for (auto _ : st) {
        if (side.request() != 200) {
            st.SkipWithError("request failed");
            break;
        }
        trim_record(kind, ++i);
    }
}
BENCHMARK(BM_LocalApiJmap)->ArgNames({"plain", "bound"})->Args({kTls, 0})->Args({kTls, 1})->Args({kPlain, 0})->Args({kPlain, 1})->UseRealTime();

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same request by libcurl alone: the headers the gateway sends (a proof of the same length when
// bound, but made once), one reused connection.
void BM_PlainCurlJmap(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    bool bound = st.range(1) != 0;
    std::string base = server_url(kind);
    std::string url = base + "/api/jmap";
    std::string ca = tls_server().ca_file().string();
    std::string proof;
    if (bound) {
        auto key = gate::generate_device_key();
        proof = "DPoP: " + gate::dpop_proof(*key, "POST", url, 1700000000);
    }
    CURL* e = curl_easy_init();
    curl_slist* headers = nullptr;
    if (bound) headers = curl_slist_append(headers, proof.c_str());
    headers = curl_slist_append(headers, ("Cookie: " + kCookie).c_str());
    headers = curl_slist_append(headers, "X-Varnelo-Client: app/1.0.2");
    headers = curl_slist_append(headers, ("Origin: " + base).c_str());
    headers = curl_slist_append(headers, "content-type: application/json");
    headers = curl_slist_append(headers, "accept: application/json");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, gate::kUserAgent);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, kBody.c_str());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    std::int64_t i = 0;
    for (auto _ : st) {
        long status = 0;
        if (curl_easy_perform(e) != CURLE_OK || curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            status != 200) {
            st.SkipWithError("request failed");
            break;
        }
        trim_record(kind, ++i);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
}
BENCHMARK(BM_PlainCurlJmap)->ArgNames({"plain", "bound"})->Args({kTls, 0})->Args({kTls, 1})->Args({kPlain, 0})->Args({kPlain, 1})->UseRealTime();

// Many requests at once through the router and the gateway; items per second against the scheduler's
// threads.
void BM_LocalApiConcurrent(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    unsigned threads = unsigned(st.range(1));
    int inflight = int(st.range(2));
    LocalSide side(kind, false, threads);
    std::int64_t i = 0;
    for (auto _ : st) {
        std::vector<std::future<ApiResponse>> answers;
        answers.reserve(inflight);
        for (int n = 0; n < inflight; ++n)
            answers.push_back(asio::co_spawn(side.rt->executor(), handle_local_request(side.make_request()), asio::use_future));
        bool failed = false;
        for (auto& a : answers) failed = a.get().status != 200 || failed;
        if (failed) {
            st.SkipWithError("request failed");
            break;
        }
        i += inflight;
        if (kind == kTls && i % 512 < inflight) tls_server().clear_requests();
    }
    st.SetItemsProcessed(st.iterations() * inflight);
}
BENCHMARK(BM_LocalApiConcurrent)
    ->ArgNames({"plain", "threads", "inflight"})
    ->ArgsProduct({{kTls, kPlain}, {1, 2, 4, 8}, {32}})
    ->UseRealTime();

// Collects the mean real time per benchmark name and prints the program's share at the end.
class ShareReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* args : {"plain:0/bound:0", "plain:0/bound:1", "plain:1/bound:0", "plain:1/bound:1"}) {
            std::string suffix = std::string("/") + args + "/real_time";
            auto ours = times_.find("BM_LocalApiJmap" + suffix);
            auto curl = times_.find("BM_PlainCurlJmap" + suffix);
            if (ours == times_.end() || curl == times_.end() || ours->second <= 0) continue;
            double share = (ours->second - curl->second) / ours->second;
            std::printf("program's own cost (%s): %.1f%% of its round trip (%.1f us of %.1f us)\n", args, share * 100.0,
                        (ours->second - curl->second) / 1000.0, ours->second / 1000.0);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ShareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
