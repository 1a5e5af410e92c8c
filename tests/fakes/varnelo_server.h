// A fake Varnelo server for tests: cpp-httplib over TLS on 127.0.0.1 (ephemeral port), with a CA and a
// server certificate made by the openssl command line (one pair for every fake server of a test program). It records every request with its headers, answers
// routes the test sets, counts connections and checks every DPoP proof with PyJWT and cryptography.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/header_pairs.h"
#include "testkit.h"

namespace httplib {
class SSLServer;
}

namespace vn::test {

// A mail domain whose every host the fake servers' certificate names ("autodiscover.<it>", …): tests
// reach them through the test build's host mapping.
inline constexpr const char* kFakeMailDomain = "firma.example";
// The built-in server's host, which the certificate names as well.
std::string default_server_host();

// A CA and a certificate for 127.0.0.1, ::1, localhost, the built-in server's host and every host of
// kFakeMailDomain, signed by it; made with the openssl CLI.
struct TestPki {
    std::filesystem::path ca_cert, ca_key, server_cert, server_key;
    // Empty paths (and a message in `error`) when openssl failed.
    static TestPki make(const std::filesystem::path& dir, std::string* error = nullptr);
    bool ok() const { return !server_cert.empty(); }
};

// The independent check of one DPoP proof.
struct DpopCheck {
    bool valid = false;
    std::string error;  // why it failed
    std::string jkt;    // RFC 7638 thumbprint of the embedded key
    std::string htm, htu, jti;
    long long iat = 0;
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without query
    // By name (case-insensitive order), spelling as received, repeated names kept. The library drops headers
    // with an empty value and decodes percent escapes in values: RawHttpListener sees the exact bytes.
    HeaderPairs headers;
    std::string body;
    std::string remote;  // "addr:port" of the client's connection
    std::optional<DpopCheck> dpop;  // present when the request carried a "DPoP" header

    std::optional<std::string> header(std::string_view name) const;  // first value, case-insensitive
    std::vector<std::string> header_all(std::string_view name) const;
};

struct FakeReply {
    enum class Encoding { identity, gzip, br };
    FakeReply() = default;
    FakeReply(int status_, std::string body_ = {}, HeaderPairs headers_ = {})
        : status(status_), headers(std::move(headers_)), body(std::move(body_)) {}
    int status = 200;
    HeaderPairs headers;  // sent as given, repeated names kept (several Set-Cookie)
    std::string body;
    std::string content_type = "application/json";
    Encoding encoding = Encoding::identity;  // the body is sent compressed with this Content-Encoding
    std::chrono::milliseconds delay{0};      // wait before answering (a slow server)
    // Send a Date header with the server's clock (the local clock plus the skew); a header "Date" in
    // `headers` replaces it.
    bool date = true;
    // Send the body as these chunks (chunked transfer), each after its delay: an event stream.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
    // Send the body piece by piece as this gives it (an empty piece ends it): an answer larger than a test
    // should hold, or one without end. Chunked, or with `announced` as its Content-Length.
    std::function<std::string()> produce;
    std::optional<std::size_t> announced;
};

using FakeRoute = std::function<FakeReply(const RecordedRequest&)>;

// A route whose answer waits until the test releases it, so that a race a test stages does not depend
// on how fast the machine is. Released at the latest when it goes away.
class HeldReply {
public:
    explicit HeldReply(FakeReply reply);
    ~HeldReply() { release(); }
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;

    FakeRoute route();     // answers every request with the reply, each once released
    void wait_arrived();   // until the first request has reached the route
    void release();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

class FakeVarneloServer {
public:
    struct Options {
        bool check_dpop = true;
        long long clock_skew_seconds = 0;   // the server's clock minus the local clock
        long long iat_tolerance_seconds = 30;  // how far "iat" may stray from the server's clock
    };

    FakeVarneloServer();
    explicit FakeVarneloServer(Options options);
    ~FakeVarneloServer();
    FakeVarneloServer(const FakeVarneloServer&) = delete;
    FakeVarneloServer& operator=(const FakeVarneloServer&) = delete;

    bool ok() const { return running_; }  // false when the PKI, the checker or the listener failed
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    std::string url() const;  // "https://127.0.0.1:<port>"
    std::filesystem::path ca_file() const { return pki_.ca_cert; }
    const TestPki& pki() const { return pki_; }

    // Routes match method and path exactly ("GET", "/api/jmap"); "*" as method matches any. HEAD falls back
    // to the GET route. Unknown routes answer 404 {"error":"not_found"}.
    void route(const std::string& method, const std::string& path, FakeRoute handler);
    void reply(const std::string& method, const std::string& path, FakeReply reply);
    // The server's own sign-in page as a browser meets it: GET "/login" is a form, and posting it sets
    // "vnm_session" to `session` (Secure, HttpOnly) beside "theme=hell", a cookie of no interest to the
    // program, and sends the browser on to "/mail".
    void serve_sign_in_page(const std::string& session);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    void clear_requests();
    std::uint64_t connections() const { return connections_->load(); }  // TCP connections accepted

    void set_clock_skew(long long seconds);
    long long server_now() const;  // Unix seconds on the server's clock

    // Stops listening (connections are refused) and starts again on the same port.
    void stop();
    bool restart();

private:
    struct Checker;
    bool start(int port);

    Options options_;
    TempDir dir_;
    TestPki pki_;
    std::string error_;
    std::unique_ptr<Checker> checker_;
    std::shared_ptr<httplib::SSLServer> server_;
    std::shared_ptr<void> stopper_;  // cuts slow answers short when the server stops
    std::thread listener_;
    std::atomic<bool> running_{false};
    int port_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> connections_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<long long> skew_{0};

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, FakeRoute> routes_;
    std::vector<RecordedRequest> requests_;
};

// A FakeReply::produce of `total` bytes of 'x' in pieces of 1 MiB; `given` counts the bytes it handed out,
// which bounds what the client was sent.
std::function<std::string()> counted_filler(std::size_t total, std::shared_ptr<std::atomic<std::size_t>> given);

// Compresses for replies and tests.
std::string gzip_compress(std::string_view data);
std::string brotli_compress(std::string_view data);

// An RFC 1123 date ("Tue, 15 Dec 2026 21:00:00 GMT") of Unix seconds.
std::string http_date(long long unix_seconds);

}  // namespace vn::test
