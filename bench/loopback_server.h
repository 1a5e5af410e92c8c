// The loopback server of the HTTP benchmarks: POST "/api/jmap" (and GET or HEAD "/") answered with a fixed
// body, over TLS (a certificate from the test PKI) or plain HTTP/1.1. A thread for every connection,
// blocked in its read until the next request arrives, keeps a connection for any number of requests, so
// that both sides measure requests on reused connections, not handshakes, queueing or the server's own
// idling: a server that polls its idle connections (cpp-httplib looks every 10 ms and sleeps 1 ms in
// between) answers a request that arrives during such a sleep late, and a batch of requests on
// connections that were idle waits for the slowest of them.
#pragma once
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ascii.h"
#include "fakes/raw_http_listener.h"
#include "fakes/varnelo_server.h"
#include "testkit.h"

namespace vn::bench {

inline const std::string kJmapBody = R"({"using":["urn:ietf:params:jmap:mail"],"calls":[["Mailbox/get",{"accountId":"a1"},"0"]]})";
inline const std::string kJmapAnswer =
    R"({"methodResponses":[["Mailbox/get",{"accountId":"a1","list":[],"state":"s1"},"0"]]})";

struct LoopbackServer {
    test::TempDir dir;
    test::TestPki pki;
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
    SSL_CTX* ctx = nullptr;
    std::thread acceptor;

    explicit LoopbackServer(bool tls_) : tls(tls_) {
        if (tls) {
            pki = test::TestPki::make(dir.path());
            ctx = SSL_CTX_new(TLS_server_method());
            if (!pki.ok() || !ctx || SSL_CTX_use_certificate_chain_file(ctx, pki.server_cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx, pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
                std::abort();
        }
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, SOMAXCONN) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        port = ntohs(addr.sin_port);
        // The socket listens once bound: connections made before this thread runs wait in its backlog.
        acceptor = std::thread([this] {
            for (;;) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
                    return;
                }
                ++connections;
                std::thread([this, fd] { serve(fd); }).detach();
            }
        });
    }
    std::string url() const { return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port); }

private:
    struct Connection {
        int fd;
        SSL* ssl = nullptr;
        ~Connection() {
            if (ssl) SSL_free(ssl);
            ::close(fd);
        }
        long read(char* into, std::size_t n) {
            if (ssl) return SSL_read(ssl, into, int(n));
            for (;;) {
                ssize_t got = ::recv(fd, into, n, 0);
                if (got >= 0 || errno != EINTR) return long(got);
            }
        }
        bool write(std::string_view out) {
            while (!out.empty()) {
                long put = ssl ? SSL_write(ssl, out.data(), int(out.size())) : long(::send(fd, out.data(), out.size(), MSG_NOSIGNAL));
                if (put <= 0) {
                    if (!ssl && put < 0 && errno == EINTR) continue;
                    return false;
                }
                out.remove_prefix(std::size_t(put));
            }
            return true;
        }
    };

    void hold_for_round(std::uint64_t n) {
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

    // Requests one after another until the client closes, a read fails or the connection has idled 5 s.
    void serve(int fd) {
        Connection c{fd};
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        timeval idle{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
        if (tls) {
            c.ssl = SSL_new(ctx);
            if (!c.ssl || SSL_set_fd(c.ssl, fd) != 1 || SSL_accept(c.ssl) != 1) return;
        }
        std::string in;
        char chunk[16384];
        auto more = [&] {
            long got = c.read(chunk, sizeof chunk);
            if (got <= 0) return false;
            in.append(chunk, std::size_t(got));
            return in.size() < (8u << 20);
        };
        for (;;) {
            std::size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos)
                if (!more()) return;
            const std::string head = in.substr(0, end);
            std::string_view request_line = std::string_view(head).substr(0, head.find("\r\n"));
            std::size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
            if (sp1 == std::string_view::npos || sp2 <= sp1) return;
            const std::string method(request_line.substr(0, sp1));
            const std::string target(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
            std::size_t length = 0;
            bool close_after = false;
            for (const auto& [name, value] : test::raw_header_lines(head)) {
                if (ascii_iequals(name, "content-length")) length = std::strtoull(value.c_str(), nullptr, 10);
                if (ascii_iequals(name, "connection")) close_after = ascii_iequals(value, "close");
            }
            const std::size_t whole = end + 4 + length;
            while (in.size() < whole)
                if (!more()) return;
            const std::string path = target.substr(0, target.find('?'));
            const bool known = (method == "POST" && path == "/api/jmap") || ((method == "GET" || method == "HEAD") && path == "/");
            if (method == "HEAD") ++heads;
            if (auto at = target.find("together="); known && at != std::string::npos)
                hold_for_round(std::strtoull(target.c_str() + at + 9, nullptr, 10));
            // With a Date, as every server sends: the gateway of a bound installation reads its clock from it.
            const std::string& body = known ? kJmapAnswer : std::string();
            std::string out = std::string(known ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                              "Content-Type: application/json\r\nDate: " + test::http_date(std::time(nullptr)) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                              (close_after ? "Connection: close\r\n" : "") + "\r\n";
            if (method != "HEAD") out += body;
            if (!c.write(out)) return;
            in.erase(0, whole);
            if (close_after) return;
        }
    }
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
