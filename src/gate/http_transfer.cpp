#include "gate/http_transfer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "common/ascii.h"

namespace vn::gate::detail {

// "scheme://authority" of a URL, the key of its connections.
std::string origin_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    return ascii_lowered(url.substr(0, url.find_first_of("/?#", scheme_end + 3)));
}

// When the transfer's first limit still running runs out, if any does.
std::optional<platform::SteadyTime> limit_due(const Transfer& t) {
    std::optional<platform::SteadyTime> due = t.connect_until;
    auto earlier = [&due](platform::SteadyTime at) {
        if (!due || at < *due) due = at;
    };
    if (t.total.count() > 0) earlier(t.started + t.total);
    if (t.idle.count() > 0) earlier(t.last_byte + t.idle);
    return due;
}

namespace {

// Bytes arrived or went out: the idle limit starts again.
void note_bytes(Transfer& t) {
    if (t.idle.count() > 0) t.last_byte = t.clock->now();
}

// The Content-Length of a complete head when it passes the transfer's limit: such an answer is refused
// before a byte of its body is read. Only an uncoded length counts (a coded one says little of the
// decoded size, which the body's own count bounds); a HEAD, 204 or 304 answer has no body to come.
std::optional<std::uint64_t> announced_above(const Transfer& t) {
    if (t.request.method == "HEAD" || t.response.status == 204 || t.response.status == 304) return std::nullopt;
    for (const auto& [name, value] : t.response.headers)
        if (ascii_iequals(name, "content-encoding") && !ascii_iequals(value, "identity")) return std::nullopt;
    for (const auto& [name, value] : t.response.headers) {
        if (!ascii_iequals(name, "content-length") || value.empty() ||
            value.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc::result_out_of_range) return UINT64_MAX;
        if (ec == std::errc{} && end == value.data() + value.size() && length > t.max_body) return length;
    }
    return std::nullopt;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Easy*>(user)->transfer;
    size_t len = size * n;
    note_bytes(*t);
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {  // a new head: an interim 1xx answer is replaced by the next one
        t->response.headers.clear();
        t->response.headers.reserve(16);  // room for a usual head at once, not in four steps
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
            if (!t->handlers) t->announced = announced_above(*t);
            if (t->announced) {
                t->too_large = true;
                return 0;
            }
            if (t->handlers && t->handlers->on_head && !t->handlers->on_head(t->response)) {
                t->stopped = true;
                return 0;
            }
        }
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {  // folded line
        auto more = ascii_trim(line);
        auto& v = t->response.headers.back().second;
        if (!more.empty()) v += (v.empty() ? "" : " ") + std::string(more);
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->response.headers.emplace_back(std::string(ascii_trim(line.substr(0, colon))), std::string(ascii_trim(line.substr(colon + 1))));
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Easy*>(user)->transfer;
    size_t len = size * n;
    note_bytes(*t);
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

// The connection is up (or an idle one reused), the TLS handshake done: the connect limit is met.
int on_connected(void* user, char*, char*, int, int) {
    static_cast<Easy*>(user)->transfer->connect_until.reset();
    return CURL_PREREQFUNC_OK;
}

// Progress as curl counts it; only the bytes sent matter here (those received pass on_header and on_body).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* t = static_cast<Easy*>(user)->transfer;
    if (sent != t->sent) {
        t->sent = sent;
        note_bytes(*t);
    }
    return 0;
}

}  // namespace

Status check_request(const HttpRequest& request) {
    if (!http_token(request.method)) return fail_coded(ErrorKind::invalid, http_error::bad_request, "invalid HTTP method");
    for (const auto& [name, value] : request.headers) {
        if (!http_token(name) || !http_field_value(value)) return fail_coded(ErrorKind::invalid, http_error::bad_request, "invalid header " + name);
    }
    return ok();
}

// The options of an easy handle that every transfer of the client shares, set once when the handle is made.
// connect_to: the client's CONNECT_TO list, which lives as long as the loop that owns the handle.
void set_fixed_options(const Shared& shared, CURLSH* share, curl_slist* connect_to, Easy& easy) {
    const HttpClientSettings& s = shared.settings;
    const TrustRoots& roots = shared.roots;
    CURL* e = easy.handle;
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, easy.errbuf);
    curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every coding this curl decodes (gzip, deflate, br, zstd)
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    const char* ca_file = roots.file ? roots.file->c_str() : nullptr;
    const char* ca_dir = roots.dir ? roots.dir->c_str() : nullptr;
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_file);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_dir);

    // The proxy is chosen here, never by curl from the environment: none unless the settings name one, in
    // which case configure() sets it for each request's URL.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");

    // The limits are the loop's to keep (CurlLoop::start); curl keeps only its own default connect
    // limit, far above any of ours, when none is set.
    if (s.connect_timeout.count() > 0) {
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, &easy);
    }
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);  // called while NOPROGRESS is off
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &easy);

    if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &easy);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &easy);
}

// Sets t's easy handle up for t.request: every option that may differ between requests is set here for
// each of them, as none is reset in between. On the loop's thread; curl copies every string option but
// the body, which t keeps, and the header list, which the handle keeps.
void configure(const Shared& shared, Transfer& t) {
    const HttpClientSettings& s = shared.settings;
    t.max_body = std::min(t.request.max_body_bytes.value_or(s.max_body_bytes), s.max_body_bytes);
    t.empty_when_too_large = s.empty_body_when_too_large;
    Easy& easy = *t.slot;
    CURL* e = easy.handle;
    auto& rq = t.request;
    easy.errbuf[0] = '\0';

    curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
    if (s.proxy.fixed || s.proxy.http || s.proxy.https) {
        std::string proxy = s.proxy.proxy_for(rq.url).value_or("");
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    }

    t.clock = shared.clock.get();
    t.connect = std::max(s.connect_timeout, std::chrono::milliseconds(0));
    t.total = std::max(rq.total_timeout.value_or(s.total_timeout), std::chrono::milliseconds(0));
    t.idle = rq.idle_timeout ? std::max(std::chrono::milliseconds(*rq.idle_timeout), std::chrono::milliseconds(0))
                             : std::chrono::milliseconds(0);
    // Bytes sent count for the idle limit only through curl's progress calls.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, t.idle.count() > 0 && !rq.body.empty() ? 0L : 1L);

    // Each method's options from a clean start: a body left from the handle's last request is dropped
    // (setting no body makes curl's method POST, which what follows sets right).
    const std::string& m = rq.method;
    const bool head = m == "HEAD", plain_get = m == "GET" && rq.body.empty();
    const bool posting = !head && !plain_get && (!rq.body.empty() || m == "POST");
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, head || plain_get || m == "POST" ? nullptr : m.c_str());
    if (posting) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(rq.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.body.empty() ? "" : reinterpret_cast<const char*>(rq.body.data()));
    } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
        if (head) {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
    }

    // The header lines go into the handle's own buffer and list (curl only reads the list).
    bool has_accept = false, has_content_type = false;
    std::string& text = easy.header_text;
    text.clear();
    std::size_t lines = 0;
    for (const auto& [name, value] : rq.headers) {
        has_accept |= ascii_iequals(name, "accept");
        has_content_type |= ascii_iequals(name, "content-type");
        // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
        text += name;
        if (value.empty()) {
            text += ';';
        } else {
            text += ": ";
            text += value;
        }
        text += '\0';
        ++lines;
    }
    // Only what the caller names goes out besides Host, User-Agent, Accept-Encoding and Content-Length.
    // curl asks for "100-continue" only before large bodies.
    auto remove = [&](std::string_view line) {
        text += line;
        text += '\0';
        ++lines;
    };
    if (rq.body.size() > 1024) remove("Expect:");
    if (!has_accept) remove("Accept:");
    if (!has_content_type) remove("Content-Type:");
    auto& list = easy.header_list;
    list.resize(lines);
    char* line = text.data();
    for (std::size_t i = 0; i < lines; ++i) {
        list[i].data = line;
        list[i].next = i + 1 < lines ? &list[i + 1] : nullptr;
        line += std::strlen(line) + 1;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines ? list.data() : nullptr);
    t.response.url = rq.url;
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
                std::erase_if(n.headers, [](const auto& h) { return ascii_iequals(h.first, "content-type"); });
            }
            next = std::move(n);
        }
    }
    curl_free(target);
    curl_free(scheme);
    curl_url_cleanup(u);
    return next;
}

}  // namespace vn::gate::detail
