// The pieces of one transfer of the HTTP client (http_transfer.cpp) that the client's loops
// (http_client.cpp) drive: the client's shared state, an easy handle and the exchange it carries, the
// options set on it and the redirect rules. Internal to the client: only its two sources include it.
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gate/http_client.h"

namespace vn::gate::detail {

// The trust roots of a client, resolved once when it is built.
struct TrustRoots {
    std::optional<std::string> file, dir;
};

using Done = std::move_only_function<void(Result<HttpResponse>)>;

struct LoopHandle;
class CurlLoop;

// One loop's connections to one origin: `alive` and `busy` as that loop last counted them, `incoming`
// the transfers other loops have handed it for one of its idle connections and it has not begun yet.
struct PoolCount {
    int alive = 0, busy = 0, incoming = 0;
    std::shared_ptr<LoopHandle> loop;
    int idle() const { return alive - busy - incoming; }
};

// What every transfer of a client needs, shared by the client and each loop that carries its transfers,
// so that no loop ever touches the client itself.
struct Shared {
    HttpClientSettings settings;
    TrustRoots roots;
    std::shared_ptr<const platform::SteadyClock> clock;  // the settings' clock, else the system's
    std::uint64_t id = 0;  // the client's key in each loop's table
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> handed_over{0};  // transfers sent on to another loop's idle connection
    std::mutex mutex;
    std::vector<std::shared_ptr<LoopHandle>> loops;  // every loop that has carried a transfer of the client
    // The client's one pool per origin over all its loops: a connection belongs to the loop that opened
    // it, and a transfer whose own loop has none idle goes to a loop that has one instead of opening
    // another. Without it each loop kept a pool of its own, and a burst spread unevenly over the loops
    // opened connections while others lay idle, until the loops together held far more connections
    // than the burst needed (enough to exhaust a server with a thread per connection).
    std::mutex pool_mutex;
    std::unordered_map<std::string, std::unordered_map<const LoopHandle*, PoolCount>> pools;
};

// "scheme://authority" of a URL, the key of its connections.
std::string origin_of(std::string_view url);

struct Transfer;

// An easy handle of a loop with what curl reads from it for as long as it lives: it carries one transfer
// after another and keeps the options that are the same for all of them, set once when it is made
// (curl_easy_reset would wipe them, and setting them again cost more than the rest of a request).
// curl's callbacks get this, not the transfer, so that their data need not be set for every transfer.
struct Easy {
    CURL* handle = nullptr;
    Transfer* transfer = nullptr;  // the transfer it carries, while it carries one
    char errbuf[CURL_ERROR_SIZE] = {};
    // The request's header lines ('\0' after each) and the list curl reads them from, kept with their
    // room so that a request allocates nothing for them.
    std::string header_text;
    std::vector<curl_slist> header_list;

    Easy() = default;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
    }
};

// One exchange: made by the caller, driven by the one loop that carries it from start to end.
struct Transfer {
    std::unique_ptr<Easy> slot;  // while a loop carries it
    HttpRequest request;
    HttpResponse response;
    std::optional<StreamHandlers> handlers;
    bool head_complete = false;
    bool stopped = false;  // a handler asked to stop
    bool too_large = false;
    bool empty_when_too_large = false;
    std::size_t max_body = 0;
    std::optional<std::uint64_t> announced;  // the Content-Length that passed max_body, when that stopped it
    // The count of transfers in hand of the client's own loop that carries this one, when it does;
    // lowered before the result is handed on, so that the caller's next request already sees it idle.
    std::atomic<unsigned>* load = nullptr;
    std::string origin;         // origin_of(request.url)
    unsigned hops = 0;          // times handed to another loop for its idle connection
    CurlLoop* carrier = nullptr;  // the loop that carries it, once begun
    // Its time limits (zero: none), kept by the loop that carries it on the client's clock rather than
    // left to curl's timers, which run on the system's time alone.
    std::chrono::milliseconds total{0}, connect{0}, idle{0};
    const platform::SteadyClock* clock = nullptr;
    platform::SteadyTime started{};
    std::optional<platform::SteadyTime> connect_until;  // until the connection is up (or reused)
    platform::SteadyTime last_byte{};                   // the idle limit runs from here
    curl_off_t sent = 0;                                // request body bytes sent so far
    Done done;

    ~Transfer() {
        // Dropped unstarted (its loop ended before running it): the caller still gets an answer.
        if (done) finish(fail(ErrorKind::cancelled, "the loop ended"));
    }

    void finish(Result<HttpResponse> r) {
        if (load) load->fetch_sub(1);
        load = nullptr;
        if (done) {
            auto d = std::move(done);
            done = nullptr;
            d(std::move(r));
        }
    }
};

// When the transfer's first limit still running runs out, if any does.
std::optional<platform::SteadyTime> limit_due(const Transfer& t);

// A request the client can send: a method and header fields that are tokens and values it may send.
Status check_request(const HttpRequest& request);

// The options of an easy handle that every transfer of the client shares, set once when the handle is made.
// connect_to: the client's CONNECT_TO list, which lives as long as the loop that owns the handle.
void set_fixed_options(const Shared& shared, CURLSH* share, curl_slist* connect_to, Easy& easy);

// Sets t's easy handle up for t.request: every option that may differ between requests is set here for
// each of them, as none is reset in between. On the loop's thread; curl copies every string option but
// the body, which t keeps, and the header list, which the handle keeps.
void configure(const Shared& shared, Transfer& t);

// The total limit of a request spans the redirects the client follows: each further hop gets what the
// earlier ones left.
class RedirectBudget {
public:
    RedirectBudget(const HttpRequest& first, const HttpClientSettings& settings)
        : clock_(platform::clock_or_system(settings.clock)),
          limit_(first.total_timeout.value_or(settings.total_timeout)),
          deadline_(clock_.now() + limit_) {}

    // Gives the next hop the rest of the limit; fails with "timeout" when nothing is left.
    Status take(HttpRequest& next) const {
        if (limit_.count() <= 0) return ok();  // no limit at all
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_.now());
        if (left.count() <= 0) return fail(ErrorKind::timeout, "time limit reached while following a redirect");
        next.total_timeout = left;
        return ok();
    }

private:
    const platform::SteadyClock& clock_;
    std::chrono::milliseconds limit_;
    platform::SteadyTime deadline_;
};

// The next request of a followed redirect, or none when the answer stands.
std::optional<HttpRequest> redirect_request(const RedirectPolicy& policy, unsigned followed, const HttpRequest& rq,
                                            const HttpResponse& r);

}  // namespace vn::gate::detail
