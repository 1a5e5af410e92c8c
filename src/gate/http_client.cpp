#include "gate/http_client.h"

#include "common/ascii.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/fail_fast.h"

namespace vn::gate {

namespace {

// Idle connections a client keeps open for later requests.
constexpr long kPooledConnections = 64;

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(char(c)) == std::string_view::npos) return false;
    }
    return true;
}

bool is_header_value(std::string_view s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail_fast("HTTP-Client");
    });
}

Error curl_failure(CURLcode code, const char* errbuf) {
    std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    const char* kind = http_error::transport;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        kind = http_error::connect;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        kind = http_error::timeout;
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
        kind = http_error::tls;
        break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        kind = http_error::bad_request;
        break;
    default:
        break;
    }
    return Error(kind, detail);
}

// The trust-root file and folder: an explicit choice, else what OpenSSL's defaults resolve to.
std::optional<std::string> trust_path(const std::optional<std::string>& chosen, const char* env, const char* fallback) {
    std::string path;
    if (chosen) path = *chosen;
    else if (const char* v = std::getenv(env); v && *v) path = v;
    else path = fallback;
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return std::nullopt;
    return path;
}

// The trust roots of a client, resolved once when it is built.
struct TrustRoots {
    std::optional<std::string> file, dir;
};

TrustRoots resolve_trust_roots(const HttpClientSettings& s) {
    TrustRoots t;
    t.file = trust_path(s.ca_file, "SSL_CERT_FILE", X509_get_default_cert_file());
    t.dir = trust_path(s.ca_dir, "SSL_CERT_DIR", X509_get_default_cert_dir());
    if (s.ca_file && !s.ca_dir) t.dir.reset();  // an explicit file stands alone (tests); the system folder stays out
    return t;
}

}  // namespace

std::vector<std::string> header_values(const HttpHeaders& headers, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) out.push_back(h.value);
    return out;
}

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) return h.value;
    return std::nullopt;
}

bool is_connect_or_timeout(const Error& e) { return e.code == http_error::connect || e.code == http_error::timeout; }

// ---- one transfer ----

namespace {

using Done = std::move_only_function<void(Result<HttpResponse>)>;

struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    HttpRequest request;
    HttpResponse response;
    std::string proxy;
    std::string ca_file, ca_dir;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::optional<StreamHandlers> handlers;
    bool head_complete = false;
    bool stopped = false;    // a handler asked to stop
    bool too_large = false;
    bool empty_when_too_large = false;
    std::size_t max_body = 0;
    const std::atomic<bool>* client_stopping = nullptr;
    Done done;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
        if (connect_to) curl_slist_free_all(connect_to);
    }

    void finish(Result<HttpResponse> r) {
        if (done) {
            auto d = std::move(done);
            done = nullptr;
            d(std::move(r));
        }
    }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {  // a new head: an interim 1xx answer is replaced by the next one
        t->response.headers.clear();
        t->response.status = 0;
        t->head_complete = false;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            unsigned code = 0;
            size_t i = sp + 1, digits = 0;
            while (i < line.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(line[i]))) {
                code = code * 10 + unsigned(line[i] - '0');
                ++i;
                ++digits;
            }
            if (digits == 3) t->response.status = std::uint16_t(code);
        }
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        if (t->response.status >= 200) {
            t->head_complete = true;
            if (t->handlers && t->handlers->on_head && !t->handlers->on_head(t->response)) {
                t->stopped = true;
                return 0;
            }
        }
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {  // folded line
        auto more = trim_ows(line);
        auto& v = t->response.headers.back().value;
        if (!more.empty()) v += (v.empty() ? "" : " ") + std::string(more);
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->response.headers.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->handlers) {
        if (t->handlers->on_data &&
            !t->handlers->on_data(ByteView(reinterpret_cast<const std::uint8_t*>(data), len))) {
            t->stopped = true;
            return 0;
        }
        return len;
    }
    if (t->response.body.size() + len > t->max_body) {
        t->too_large = true;
        return 0;
    }
    t->response.body.insert(t->response.body.end(), data, data + len);
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->client_stopping && t->client_stopping->load()) return 1;
    if (t->handlers && t->handlers->keep_going && !t->handlers->keep_going()) {
        t->stopped = true;
        return 1;
    }
    return 0;
}

Result<std::unique_ptr<Transfer>> prepare(const HttpClientSettings& s, const TrustRoots& roots, HttpRequest request,
                                          std::optional<StreamHandlers> handlers) {
    if (!is_token(request.method)) return fail(http_error::bad_request, "invalid HTTP method");
    for (const auto& h : request.headers) {
        if (!is_token(h.name) || !is_header_value(h.value))
            return fail(http_error::bad_request, "invalid header " + h.name);
    }
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->handlers = std::move(handlers);
    t->max_body = s.max_body_bytes;
    t->empty_when_too_large = s.empty_body_when_too_large;
    t->easy = curl_easy_init();
    if (!t->easy) return fail(http_error::transport, "curl_easy_init");
    CURL* e = t->easy;
    auto& rq = t->request;

    curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every coding this curl decodes (gzip, deflate, br, zstd)
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    const auto& ca_file = roots.file;
    const auto& ca_dir = roots.dir;
    t->ca_file = ca_file.value_or("");
    t->ca_dir = ca_dir.value_or("");
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file ? t->ca_file.c_str() : static_cast<const char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir ? t->ca_dir.c_str() : static_cast<const char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_file ? t->ca_file.c_str() : static_cast<const char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_dir ? t->ca_dir.c_str() : static_cast<const char*>(nullptr));

    // The proxy is chosen here, never by curl from the environment.
    t->proxy = s.proxy.proxy_for(rq.url).value_or("");
    curl_easy_setopt(e, CURLOPT_PROXY, t->proxy.c_str());
    if (!t->proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, "");

    if (s.connect_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(s.connect_timeout.count()));
    auto total = rq.total_timeout.value_or(s.total_timeout);
    if (total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(total.count()));
    if (rq.idle_timeout && rq.idle_timeout->count() > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, long(rq.idle_timeout->count()));
    }

    const std::string& m = rq.method;
    if (m == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && rq.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
        if (!rq.body.empty() || m == "POST") {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(rq.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.body.empty() ? "" : reinterpret_cast<const char*>(rq.body.data()));
        }
    }

    bool has_accept = false, has_content_type = false;
    for (const auto& h : rq.headers) {
        has_accept |= ascii_iequals(h.name, "accept");
        has_content_type |= ascii_iequals(h.name, "content-type");
        // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        curl_slist* next = curl_slist_append(t->headers, line.c_str());
        if (!next) return fail(http_error::transport, "curl_slist_append");
        t->headers = next;
    }
    // Only what the caller names goes out besides Host, User-Agent, Accept-Encoding and Content-Length.
    std::vector<const char*> removals{"Expect:"};
    if (!has_accept) removals.push_back("Accept:");
    if (!has_content_type) removals.push_back("Content-Type:");
    for (const char* r : removals) {
        curl_slist* next = curl_slist_append(t->headers, r);
        if (!next) return fail(http_error::transport, "curl_slist_append");
        t->headers = next;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    for (const auto& entry : s.connect_to) {
        curl_slist* next = curl_slist_append(t->connect_to, entry.c_str());
        if (!next) return fail(http_error::transport, "curl_slist_append");
        t->connect_to = next;
    }
    if (t->connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    t->response.url = rq.url;
    return t;
}

// The next request of a followed redirect, or none when the answer stands.
std::optional<HttpRequest> redirect_request(const RedirectPolicy& policy, unsigned followed, const HttpRequest& rq,
                                            const HttpResponse& r) {
    if (followed >= policy.max_follow) return std::nullopt;
    if (r.status != 301 && r.status != 302 && r.status != 303 && r.status != 307 && r.status != 308) return std::nullopt;
    auto location = header_value(r.headers, "location");
    if (!location || location->empty()) return std::nullopt;
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<HttpRequest> next;
    char* target = nullptr;
    char* scheme = nullptr;
    if (curl_url_set(u, CURLUPART_URL, r.url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location->c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &target, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        std::string sc = scheme;
        if ((sc == "https" || (!policy.https_only && sc == "http"))) {
            HttpRequest n = rq;
            n.url = target;
            bool to_get = r.status == 303 ? rq.method != "HEAD" : (r.status <= 302 && rq.method == "POST");
            if (to_get) {
                n.method = "GET";
                n.body.clear();
                std::erase_if(n.headers, [](const HttpHeader& h) { return ascii_iequals(h.name, "content-type"); });
            }
            next = std::move(n);
        }
    }
    curl_free(target);
    curl_free(scheme);
    curl_url_cleanup(u);
    return next;
}

}  // namespace

// ---- the transfer thread ----

struct HttpClient::Core {
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> pending;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> connections{0};
    // Transfers submitted and not yet finished; lowered before a transfer's result is handed on, so
    // that the caller's next request already sees this core idle.
    std::atomic<unsigned> load{0};
    TrustRoots roots;

    ~Core() {
        if (multi) curl_multi_cleanup(multi);
        if (share) curl_share_cleanup(share);
    }

    // The caller has counted the transfer into `load` (pick_core).
    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                pending.push_back(std::move(t));
                t = nullptr;
            }
        }
        if (t) {
            --load;
            t->finish(fail(http_error::cancelled, "client closed"));
            return;
        }
        curl_multi_wakeup(multi);
    }

    void stop() {
        stopping = true;
        curl_multi_wakeup(multi);
    }

    void run() {
        std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
        while (!stopping) {
            std::deque<std::unique_ptr<Transfer>> incoming;
            {
                std::lock_guard lock(mutex);
                incoming.swap(pending);
            }
            for (auto& t : incoming) {
                curl_easy_setopt(t->easy, CURLOPT_SHARE, share);
                t->client_stopping = &stopping;
                CURL* e = t->easy;
                if (curl_multi_add_handle(multi, e) != CURLM_OK) {
                    --load;
                    t->finish(fail(http_error::transport, "curl_multi_add_handle"));
                    continue;
                }
                active.emplace(e, std::move(t));
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* e = msg->easy_handle;
                CURLcode code = msg->data.result;
                auto it = active.find(e);
                curl_multi_remove_handle(multi, e);
                if (it == active.end()) continue;
                auto t = std::move(it->second);
                active.erase(it);
                --load;
                complete(*t, code);
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        for (auto& [e, t] : active) {
            curl_multi_remove_handle(multi, e);
            --load;
            t->finish(fail(http_error::cancelled, "client closed"));
        }
        std::deque<std::unique_ptr<Transfer>> rest;
        {
            std::lock_guard lock(mutex);
            rest.swap(pending);
        }
        for (auto& t : rest) {
            --load;
            t->finish(fail(http_error::cancelled, "client closed"));
        }
    }

    void complete(Transfer& t, CURLcode code) {
        long connects = 0;
        if (curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
            connections += std::uint64_t(connects);
        if (t.stopped) return t.finish(fail(http_error::cancelled, "stopped by the caller"));
        if (t.too_large && !t.empty_when_too_large) return t.finish(fail(http_error::too_large, "answer body too large"));
        if (t.too_large) {
            long status = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            t.response.status = std::uint16_t(status);
            t.response.body.clear();
            return t.finish(std::move(t.response));
        }
        if (code != CURLE_OK) {
            if (code == CURLE_ABORTED_BY_CALLBACK && stopping) return t.finish(fail(http_error::cancelled, "client closed"));
            return t.finish(std::unexpected(curl_failure(code, t.errbuf)));
        }
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        t.response.status = std::uint16_t(status);
        t.finish(std::move(t.response));
    }
};

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings) {
    global_init();
    unsigned count = std::max(1u, settings.transfer_threads);
    TrustRoots roots = resolve_trust_roots(settings);
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(settings)));
    for (unsigned i = 0; i < count; ++i) {
        auto core = std::make_shared<Core>();
        core->roots = roots;
        core->multi = curl_multi_init();
        // Every request is a transfer of its own, removed when done; curl's default pool size follows the
        // transfers in hand, so idle connections would be closed as a burst winds down.
        if (core->multi) curl_multi_setopt(core->multi, CURLMOPT_MAXCONNECTS, kPooledConnections);
        core->share = curl_share_init();
        if (!core->multi || !core->share) return fail(http_error::transport, "curl_multi_init");
        curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        try {
            client->threads_.emplace_back([core] { core->run(); });
        } catch (const std::exception& e) {
            return fail(http_error::transport, std::string("transfer thread: ") + e.what());
        }
        client->cores_.push_back(std::move(core));
    }
    return client;
}

void HttpClient::close() {
    for (auto& core : cores_) core->stop();
}

HttpClient::~HttpClient() {
    for (auto& core : cores_) core->stop();
    for (auto& thread : threads_) {
        if (!thread.joinable()) continue;
        // Each thread owns a reference to its core, so leaving one to end alone is safe.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
}

std::uint64_t HttpClient::connections_opened() const {
    std::uint64_t n = 0;
    for (const auto& core : cores_) n += core->connections.load();
    return n;
}

const std::shared_ptr<HttpClient::Core>& HttpClient::pick_core() const {
    // The choice and its count go together, so that requests picking at once spread as well.
    for (;;) {
        const std::shared_ptr<Core>* best = &cores_.front();
        unsigned least = (*best)->load.load();
        for (const auto& core : cores_) {
            if (least == 0) break;
            if (unsigned l = core->load.load(); l < least) {
                least = l;
                best = &core;
            }
        }
        if ((*best)->load.compare_exchange_weak(least, least + 1)) return *best;
    }
}

namespace {

template <class Token>
auto async_transfer(std::shared_ptr<HttpClient::Core> core, std::unique_ptr<Transfer> t, Token&& token) {
    return asio::async_initiate<Token, void(Result<HttpResponse>)>(
        [core](auto handler, std::unique_ptr<Transfer> t) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            t->done = [handler = std::move(handler), work = std::move(work)](Result<HttpResponse> r) mutable {
                // The transfer thread lets go of the executor as it posts: the guard travels with the
                // handler and ends on the handler's own thread, so nothing here touches a run time whose
                // owner tears it down once the handler has run.
                auto ex = asio::get_associated_executor(handler);
                asio::post(std::move(ex), [handler = std::move(handler), work = std::move(work), r = std::move(r)]() mutable {
                    auto held = std::move(work);
                    std::move(handler)(std::move(r));
                });
            };
            core->submit(std::move(t));
        },
        token, std::move(t));
}

Result<HttpResponse> blocking_transfer(HttpClient::Core& core, std::unique_ptr<Transfer> t) {
    std::promise<Result<HttpResponse>> promise;
    auto future = promise.get_future();
    t->done = [p = std::move(promise)](Result<HttpResponse> r) mutable { p.set_value(std::move(r)); };
    core.submit(std::move(t));
    return future.get();
}

}  // namespace

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
    for (unsigned followed = 0;; ++followed) {
        auto t = prepare(settings_, cores_.front()->roots, request, std::nullopt);
        if (!t) co_return std::unexpected(t.error());
        auto r = co_await async_transfer(pick_core(), std::move(*t), asio::use_awaitable);
        if (!r) co_return r;
        auto next = redirect_request(settings_.redirects, followed, request, *r);
        if (!next) co_return r;
        request = std::move(*next);
    }
}

Result<HttpResponse> HttpClient::send_blocking(HttpRequest request) { return follow_redirects_blocking(std::move(request)); }

Result<HttpResponse> HttpClient::follow_redirects_blocking(HttpRequest request) {
    for (unsigned followed = 0;; ++followed) {
        auto t = prepare(settings_, cores_.front()->roots, request, std::nullopt);
        if (!t) return std::unexpected(t.error());
        auto r = blocking_transfer(*pick_core(), std::move(*t));
        if (!r) return r;
        auto next = redirect_request(settings_.redirects, followed, request, *r);
        if (!next) return r;
        request = std::move(*next);
    }
}

asio::awaitable<Result<HttpResponse>> HttpClient::stream(HttpRequest request, StreamHandlers handlers) {
    auto t = prepare(settings_, cores_.front()->roots, std::move(request), std::move(handlers));
    if (!t) co_return std::unexpected(t.error());
    co_return co_await async_transfer(pick_core(), std::move(*t), asio::use_awaitable);
}

Result<HttpResponse> HttpClient::stream_blocking(HttpRequest request, StreamHandlers handlers) {
    auto t = prepare(settings_, cores_.front()->roots, std::move(request), std::move(handlers));
    if (!t) return std::unexpected(t.error());
    return blocking_transfer(*pick_core(), std::move(*t));
}

// ---- the gateway's settings ----

HttpClientSettings configure_http_client(std::string_view server_url, const ProxySources& sources) {
    HttpClientSettings s;
    s.user_agent = kUserAgent;
    ProxyChoice chosen;
    if (sources.auto_proxy) {
        if (auto p = system_proxy_for_url(server_url, *sources.auto_proxy)) chosen = normalize_proxy_url(*p);
    }
    if (chosen) s.proxy.fixed = chosen;
    else s.proxy = automatic_proxy_routing(sources);
    return s;
}

HttpClientSettings configure_http_client(std::string_view server_url) {
    return configure_http_client(server_url, default_proxy_sources());
}

std::shared_ptr<HttpClient> build_http_client(std::string_view server_url, const ProxySources& sources) {
    auto s = configure_http_client(server_url, sources);
    s.connect_timeout = std::chrono::seconds(5);
    s.total_timeout = std::chrono::seconds(300);
    s.redirects = RedirectPolicy{0, true};
    s.transfer_threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    auto client = HttpClient::create(std::move(s));
    if (!client) fail_fast("HTTP-Client");
    return std::move(*client);
}

std::shared_ptr<HttpClient> build_http_client(std::string_view server_url) {
    return build_http_client(server_url, default_proxy_sources());
}

}  // namespace vn::gate
