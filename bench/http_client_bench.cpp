// The client's own cost on a loopback round trip (against plain libcurl doing the same), and a proof's cost.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>

#include "fakes/varnelo_server.h"
#include "gate/dpop.h"
#include "gate/http_client.h"

namespace {

vn::test::FakeVarneloServer& server() {
    static auto* s = [] {
        auto* f = new vn::test::FakeVarneloServer(vn::test::FakeVarneloServer::Options{false, 0, 30});
        f->reply("POST", "/api/jmap", vn::test::FakeReply(200, R"({"methodResponses":[["Mailbox/get",{"list":[]},"0"]]})"));
        return f;
    }();
    return *s;
}

const std::string kBody = R"({"using":["urn:ietf:params:jmap:mail"],"methodCalls":[["Mailbox/get",{},"0"]]})";

void BM_ClientRoundTrip(benchmark::State& state) {
    vn::gate::HttpClientSettings s;
    s.ca_file = server().ca_file().string();
    auto client = *vn::gate::HttpClient::create(s);
    vn::gate::HttpRequest r;
    r.method = "POST";
    r.url = server().url() + "/api/jmap";
    r.headers = {{"Content-Type", "application/json"}, {"Cookie", "s=1"}};
    r.body = vn::to_bytes(kBody);
    for (auto _ : state) {
        auto res = client->send_blocking(r);
        if (!res || res->status != 200) state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_ClientRoundTrip)->UseRealTime();

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_PlainCurlRoundTrip(benchmark::State& state) {
    CURL* e = curl_easy_init();
    std::string url = server().url() + "/api/jmap";
    std::string ca = server().ca_file().string();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Cookie: s=1");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, kBody.c_str());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    for (auto _ : state) {
        if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("request failed");
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
}
BENCHMARK(BM_PlainCurlRoundTrip)->UseRealTime();

void BM_DpopProof(benchmark::State& state) {
    auto key = vn::gate::generate_device_key();
    for (auto _ : state) benchmark::DoNotOptimize(vn::gate::dpop_proof(*key, "POST", "https://mail.example/api/jmap?x=1", 1700000000));
}
BENCHMARK(BM_DpopProof);

}  // namespace
