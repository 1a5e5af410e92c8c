/*
 * Finds where a signer's certificate publishes its revocation lists, downloads them within time
 * and size limits, and judges the signer against the lists that parse. The calls build on each
 * other: refresh_signer_crls starts the downloads that are due and returns the URLs,
 * cached_crls_for turns those URLs into lists, and check_signer_revoked takes the lists. The first
 * two meet in one process-wide cache, so a download that outlasts the wait still serves a later
 * check. A failed download is recorded as an attempt without a list, and having no list at all
 * ends in the verdict Unknown, not in an error.
 */
#include "secure/certs/revocation.h"

#include <future>
#include <thread>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/ascii.h"
#include "common/encoding.h"
#include "common/url.h"
#include "common/white_space.h"
#include "common/fail_fast.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "gate/http_client.h"
#include "platform/clock.h"
#include "platform/steady_clock.h"
#include "secure/certs/chain.h"

namespace vn::secure {

std::vector<std::string> crl_urls_of_certificate(ByteView der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    if (!x) return {};
    std::vector<std::string> out;
    int crit = 0;
    // Twice or undecodable gives nothing: crit is -2 and -1 then.
    auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(x, NID_crl_distribution_points, &crit, nullptr));
    for (int i = 0; points && i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
        // Type 0 is a full name; the other form is a name relative to the CRL issuer and holds no
        // URL.
        if (!dp->distpoint || dp->distpoint->type != 0) continue;
        const GENERAL_NAMES* names = dp->distpoint->name.fullname;
        for (int n = 0; n < sk_GENERAL_NAME_num(names); ++n) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, n);
            if (name->type != GEN_URI) continue;
            const ASN1_IA5STRING* s = name->d.uniformResourceIdentifier;
            std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), std::size_t(ASN1_STRING_length(s)));
            if (!url.starts_with("http://") && !url.starts_with("https://")) continue;
            if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
        }
    }
    CRL_DIST_POINTS_free(points);
    X509_free(x);
    return out;
}

std::optional<Bytes> crl_from_body(ByteView body) {
    // 0x30 is the DER tag of a SEQUENCE, which a CRL starts with, while PEM text starts with a
    // dash. Nothing is parsed here: bytes that are no CRL drop out in check_signer_revoked.
    if (!body.empty() && body[0] == 0x30) return Bytes(body.begin(), body.end());
    std::string text = to_string(body);
    if (!utf8_valid(body)) return std::nullopt;
    constexpr std::string_view kBegin = "-----BEGIN X509 CRL-----", kEnd = "-----END X509 CRL-----";
    auto begin = text.find(kBegin);
    if (begin == std::string::npos) return std::nullopt;
    // Moved past the opening marker, so that the end marker is searched behind it and the markers
    // stay out of the Base64.
    begin += kBegin.size();
    auto end = text.find(kEnd, begin);
    if (end == std::string::npos) return std::nullopt;
    std::string base64;
    for (char c : std::string_view(text).substr(begin, end - begin))
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') base64 += c;
    return base64_decode(base64);
}

gate::HttpClientSettings crl_client_settings() {
    gate::HttpClientSettings s;
    s.connect_timeout = std::chrono::seconds(5);
    s.redirects = {.max_follow = 5, .https_only = false};
    s.max_body_bytes = kMaxCrlBytes;
    return s;
}

std::shared_ptr<gate::HttpClient> crl_http_client() {
    static std::shared_ptr<gate::HttpClient> client = [] {
        auto made = gate::HttpClient::create(crl_client_settings());
        if (!made) fail_fast("HTTP-Client");
        return *made;
    }();
    return client;
}

namespace {

// Other 3xx answers, such as 304, count as failures because they are outside 2xx.
bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool announced_too_large(const HeaderPairs& headers) {
    // With a content coding the length counts the coded bytes, which say little of the list's size.
    for (const auto& coding : gate::header_values(headers, "content-encoding"))
        if (!ascii_iequals(trim_white_space(coding), "identity")) return false;
    for (const auto& value : gate::header_values(headers, "content-length")) {
        std::string_view digits = trim_white_space(value);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
        // Leading zeros go first, so that the digit count below reflects the size; a value of
        // zeros alone becomes empty and passes.
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
        // The limit, 20971520, has 8 digits, so a longer number is above it. Testing the length
        // first also keeps std::stoull from throwing on a number too large for it.
        if (digits.size() > 8 || (!digits.empty() && std::stoull(std::string(digits)) > kMaxCrlBytes)) return true;
    }
    return false;
}

std::optional<Bytes> download_crl(gate::HttpClient& client, const std::string& url, std::chrono::milliseconds timeout) {
    // Streamed, so that the head is judged before any of the body is taken: a list announced above the
    // limit is refused at once. Redirects are followed here as the client would follow them.
    // The limit runs on the client's clock, as the limit of each request does.
    const platform::SteadyClock& clock = platform::clock_or_system(client.settings().clock);
    // One deadline covers the whole redirect chain: with 8 s, a first hop that took 3 s leaves 5 s
    // for the next.
    const auto deadline = clock.now() + timeout;
    const gate::RedirectPolicy& policy = client.settings().redirects;
    std::string target = url;
    for (unsigned followed = 0;; ++followed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
        if (left.count() <= 0) return std::nullopt;
        gate::HttpRequest request;
        request.url = target;
        request.total_timeout = left;
        Bytes body;
        std::optional<std::string> location;
        gate::StreamHandlers handlers;
        handlers.on_head = [&](const gate::HttpResponse& head) {
            if (is_redirect(head.status)) location = gate::header_value(head.headers, "location");
            // A redirect is refused here as well, since its body is of no use; its location has
            // been noted by then.
            return head.status >= 200 && head.status <= 299 && !announced_too_large(head.headers);
        };
        handlers.on_data = [&](ByteView chunk) {
            // Counted again while the body arrives, because the length may be absent, wrong or
            // that of coded bytes.
            if (body.size() + chunk.size() > kMaxCrlBytes) return false;
            body.insert(body.end(), chunk.begin(), chunk.end());
            return true;
        };
        auto answer = client.stream_blocking(std::move(request), std::move(handlers));
        // Looked at before the answer, because on_head turned the redirect down and the answer
        // need not be a success.
        if (location) {
            auto base = Url::parse(target);
            auto next = base ? Url::parse(*location, &*base) : base;
            // With max_follow 5 the fifth redirect is followed (followed is 4) and the sixth ends
            // the download, so at most six requests are sent. A relative location is resolved
            // against the URL that sent it, not the first one.
            if (followed >= policy.max_follow || !next ||
                !(next->scheme() == "https" || (!policy.https_only && next->scheme() == "http")))
                return std::nullopt;
            target = next->href();
            continue;
        }
        if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
        return crl_from_body(body);
    }
}

CrlCache::CrlCache(Options options) : options_(std::move(options)) {
    if (!options_.spawn) {
        // The refresh itself runs on the blocking pool, where no run time is current: the download then
        // gets a thread of its own, which ends with the last list.
        options_.spawn = [](std::function<void()> task) {
            if (Runtime* rt = Runtime::current()) asio::post(rt->blocking_pool(), std::move(task));
            else std::thread(std::move(task)).detach();
        };
    }
}

std::vector<std::string> CrlCache::refresh(ByteView cert, Fetch fetch) {
    auto urls = crl_urls_of_certificate(cert);
    std::vector<std::string> to_fetch;
    {
        // Both locks are held across the loop, so that judging a URL and claiming it in pending_
        // are one step and two callers cannot both fetch it. fetch_task takes the same locks one
        // after the other, never nested, so the order here cannot deadlock with it.
        auto cache = cache_.lock();
        auto pending = pending_.lock();
        auto now = options_.now();
        for (const auto& url : urls) {
            if (auto it = cache->find(url); it != cache->end()) {
                auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.attempted).count();
                // A list is kept for 6 hours, a failed attempt for 10 minutes: a failure 599 s ago
                // is skipped, one 600 s ago is tried again.
                if (age < (it->second.crl ? 21600 : 600)) continue;
            }
            // Another call is already fetching this URL; this one neither repeats the download nor
            // waits for it.
            if (!pending->insert(url).second) continue;
            to_fetch.push_back(url);
        }
    }
    if (to_fetch.empty()) return urls;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The task may outlive this call, so it owns copies of the URLs and the fetcher and shares the
    // promise. It also uses this, so the cache must outlive its tasks.
    options_.spawn([this, to_fetch, fetch = std::move(fetch), done] {
        fetch_task(to_fetch, fetch);
        done->set_value();
    });
    // Whether the task finished is not looked at: a late one fills the cache for later checks.
    (void)finished.wait_for(options_.wait);
    return urls;
}

void CrlCache::fetch_task(const std::vector<std::string>& urls, const Fetch& fetch) {
    for (const auto& url : urls) {
        std::optional<Bytes> crl;
        try {
            crl = fetch(url);
        } catch (...) {
            // A throwing fetch counts as a failed one; otherwise the URL would stay in pending_
            // and not be fetched again.
            crl.reset();
        }
        auto attempted = options_.now();
        (*cache_.lock())[url] = Entry{attempted, std::move(crl)};
        // Released after the cache entry is written: in the opposite order a refresh in between
        // would find neither and start a second download.
        pending_.lock()->erase(url);
    }
}

// Entries without a list are skipped, so the result can be shorter than the URLs. Age is not
// checked here; that is left to refresh.
std::vector<Bytes> CrlCache::cached_for(const std::vector<std::string>& urls) {
    auto cache = cache_.lock();
    std::vector<Bytes> out;
    for (const auto& url : urls)
        if (auto it = cache->find(url); it != cache->end() && it->second.crl) out.push_back(*it->second.crl);
    return out;
}

CrlCache& process_crl_cache() {
    // Never destroyed: download tasks may still run when the process ends.
    static auto* cache = new CrlCache(CrlCache::Options{});
    return *cache;
}

std::vector<std::string> refresh_signer_crls(ByteView cert, std::shared_ptr<gate::HttpClient> client) {
    // The lambda holds the client by shared_ptr, which keeps it alive for a download that runs
    // past the wait.
    return process_crl_cache().refresh(cert, [client](const std::string& url) { return download_crl(*client, url); });
}

std::vector<Bytes> cached_crls_for(const std::vector<std::string>& urls) { return process_crl_cache().cached_for(urls); }

RevocationVerdict check_signer_revoked(ByteView cert, const std::vector<Bytes>& message_certs,
                                       const std::vector<OwnCert>& own, const std::vector<Bytes>& crls,
                                       std::int64_t time) {
    std::vector<X509_CRL*> parsed;
    for (const auto& bytes : crls) {
        const unsigned char* p = bytes.data();
        X509_CRL* crl = d2i_X509_CRL(nullptr, &p, long(bytes.size()));
        // A list must fill its bytes exactly; one with trailing data is dropped like one that does
        // not parse.
        if (crl && p == bytes.data() + bytes.size()) parsed.push_back(crl);
        else X509_CRL_free(crl);
    }
    if (parsed.empty()) return RevocationVerdict::Unknown;
    auto verified = verify_cert_chain(cert, message_certs, own, time, &parsed);
    // Freed after the verification, which works on these pointers.
    for (X509_CRL* c : parsed) X509_CRL_free(c);
    if (verified) return RevocationVerdict::Good;
    return verified.error().code == "revoked" ? RevocationVerdict::Revoked : RevocationVerdict::Unknown;
}

}  // namespace vn::secure
