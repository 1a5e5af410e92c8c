// The HTTP client's own cost against plain libcurl sending the same request to the same loopback server
// over kept connections, measured side by side: each iteration runs the client, then libcurl, so that a
// machine whose load drifts weighs on both alike, and neither runs while the other is measured.
//   BM_Sequential: one request at a time over one kept connection ("ratio": the client's time over curl's).
//   BM_SequentialAlone: each side alone, for the cost of waking the client's loop thread (see there).
//   BM_InFlight: n requests at once, the client from coroutines on a run time, libcurl from one multi
//   handle ("throughput": the client's requests per second over curl's; the goal is at least 1). Both
//   begin with n connections (the client's first round held in flight at once, as curl's is); the goal
//   is no new connection while timed, and "ours_connections", all the client opened, stays n.
// Both over TLS and plain HTTP; and a proof's cost, which a bound session pays per request.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "common/runtime.h"
#include "gate/dpop.h"
#include "gate/http_client.h"
#include "platform/cpus.h"
#include "loopback_server.h"

namespace {

using namespace vn;
using bench::Kind;
using bench::loopback;
using bench::run_all;
using bench::time_alternating;
using clock_type = std::chrono::steady_clock;

// The client as the gateway builds it (one loop per core up to four), on the program's run time.
struct ClientSide {
    Runtime rt;
    std::shared_ptr<gate::HttpClient> client;
    gate::HttpRequest request;

    explicit ClientSide(Kind kind) {
        gate::HttpClientSettings s;
        s.ca_file = loopback(bench::kTls).pki.ca_cert.string();
        s.connect_timeout = std::chrono::seconds(5);
        s.total_timeout = std::chrono::seconds(300);
        s.transfer_threads = std::clamp(platform::usable_cpus() / 2, 1u, 4u);
        client = *gate::HttpClient::create(s);
        request.method = "POST";
        request.url = loopback(kind).url() + "/api/jmap";
        request.headers = {{"Content-Type", "application/json"}, {"Cookie", "s=1"}};
        request.body = to_bytes(bench::kJmapBody);
    }
    asio::awaitable<bool> one(const gate::HttpRequest& r) {
        auto answer = co_await client->send(r);
        co_return answer && answer->status == 200;
    }
    bool sequential() { return block_on(rt, one(request)); }
    // together: all n held in flight at once (see LoopbackServer::together_round).
    bool at_once(int n, bool together = false) {
        std::vector<std::future<bool>> answers;
        answers.reserve(std::size_t(n));
        gate::HttpRequest held = request;
        held.url += "?together=" + std::to_string(n);
        for (int i = 0; i < n; ++i) answers.push_back(start_on(rt, together ? one(held) : one(request)));
        bool good = true;
        for (auto& a : answers) good = a.get() && good;
        return good;
    }
};

// Plain libcurl: one easy handle per request slot, kept with its connection, driven by one multi handle.
struct CurlSide {
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> easies;
    curl_slist* headers = nullptr;
    std::string url, ca;

    CurlSide(Kind kind, int slots) : url(loopback(kind).url() + "/api/jmap"), ca(loopback(bench::kTls).pki.ca_cert.string()) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Cookie: s=1");
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(slots + 4));
        for (int i = 0; i < slots; ++i) {
            CURL* e = curl_easy_init();
            bench::plain_curl_options(e);
            curl_easy_setopt(e, CURLOPT_URL, url.c_str());
            curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, bench::kJmapBody.c_str());
            easies.push_back(e);
        }
    }
    ~CurlSide() {
        for (CURL* e : easies) curl_easy_cleanup(e);
        curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }
    bool sequential() {
        long status = 0;
        return curl_easy_perform(easies[0]) == CURLE_OK &&
               curl_easy_getinfo(easies[0], CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    }
    bool at_once(int n) { return run_all(multi, std::vector<CURL*>(easies.begin(), easies.begin() + n)); }
};

template <class Ours, class Theirs>
void side_by_side(benchmark::State& st, Kind kind, double per_iteration, const ClientSide& client, Ours ours,
                  Theirs theirs) {
    std::uint64_t before = 0, ours_before = 0;
    auto times = time_alternating(st, ours, theirs, [&] {
        before = loopback(kind).connections.load();
        ours_before = client.client->connections_opened();
    });
    if (!times) return;
    clock_type::duration ours_time = times->ours, curl_time = times->theirs;
    double n = double(std::max<std::int64_t>(st.iterations(), 1)) * per_iteration;
    auto us = [n](auto d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
    st.counters["ours_us"] = us(ours_time);
    st.counters["curl_us"] = us(curl_time);
    st.counters["ratio"] = us(curl_time) > 0 ? us(ours_time) / us(curl_time) : 0;
    st.counters["throughput"] = us(ours_time) > 0 ? us(curl_time) / us(ours_time) : 0;
    // At the server, both sides together; and the client's own, which should stay at none once warm.
    st.counters["new_connections"] = double(loopback(kind).connections.load() - before);
    st.counters["ours_new_connections"] = double(client.client->connections_opened() - ours_before);
    st.counters["ours_connections"] = double(client.client->connections_opened());  // warming included
}

void BM_Sequential(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    ClientSide ours(kind);
    CurlSide curl(kind, 1);
    side_by_side(st, kind, 1, ours, [&] { return ours.sequential(); }, [&] { return curl.sequential(); });
}
BENCHMARK(BM_Sequential)->ArgNames({"plain"})->Arg(bench::kTls)->Arg(bench::kPlain)->UseRealTime();

// Diagnosis: one side alone, request after request. The client's loop thread then never sleeps long
// between requests, which the side-by-side run (where it idles while curl runs) makes it do; the gap
// between the two figures is what waking a cold loop thread costs.
void BM_SequentialAlone(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    bool ours_side = st.range(1) == 0;
    ClientSide ours(kind);
    CurlSide curl(kind, 1);
    auto one = [&] { return ours_side ? ours.sequential() : curl.sequential(); };
    if (!one()) {
        st.SkipWithError("request failed");
        return;
    }
    for (auto _ : st)
        if (!one()) {
            st.SkipWithError("request failed");
            return;
        }
}
BENCHMARK(BM_SequentialAlone)->ArgNames({"plain", "curl"})->ArgsProduct({{bench::kTls, bench::kPlain}, {0, 1}})->UseRealTime();

void BM_InFlight(benchmark::State& st) {
    Kind kind = Kind(st.range(0));
    int n = int(st.range(1));
    ClientSide ours(kind);
    CurlSide curl(kind, n);
    if (!ours.at_once(n, true)) {
        st.SkipWithError("request failed");
        return;
    }
    side_by_side(st, kind, n, ours, [&] { return ours.at_once(n); }, [&] { return curl.at_once(n); });
}
BENCHMARK(BM_InFlight)->ArgNames({"plain", "inflight"})->ArgsProduct({{bench::kTls, bench::kPlain}, {32, 128}})->UseRealTime();

void BM_DpopProof(benchmark::State& state) {
    auto key = gate::generate_device_key();
    for (auto _ : state) benchmark::DoNotOptimize(gate::dpop_proof(*key, "POST", "https://mail.example/api/jmap?x=1", 1700000000));
}
BENCHMARK(BM_DpopProof);

}  // namespace
