#include "gate/http_client.h"

#include "common/ascii.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/fail_fast.h"
#include "common/runtime.h"
#include "gate/http_transfer.h"
#include "platform/environment.h"
#include "platform/clock.h"

namespace vn::gate {

namespace {

// Idle connections a client keeps open for later requests, on each loop. The loops share them (a transfer
// takes another loop's idle connection before it opens one), so together they hold no more than the
// most transfers in hand at once; one loop may come to hold most of them.
constexpr long kPooledConnections = 160;

// The most times a transfer is handed on to another loop for an idle connection before it opens one
// where it is.
constexpr unsigned kMostHops = 3;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail_fast("HTTP-Client");
    });
}

Error curl_failure(CURLcode code, const char* errbuf) {
    std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    ErrorKind kind = ErrorKind::network;
    const char* code_name = http_error::transport;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        code_name = http_error::connect;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        kind = ErrorKind::timeout;
        code_name = http_error::timeout;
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
        code_name = http_error::tls;
        break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        kind = ErrorKind::invalid;
        code_name = http_error::bad_request;
        break;
    default:
        break;
    }
    return Error(kind, code_name, std::move(detail));
}

std::optional<std::string> existing_path(const std::optional<std::string>& path) {
    std::error_code ec;
    if (!path || path->empty() || !std::filesystem::exists(*path, ec)) return std::nullopt;
    return path;
}

detail::TrustRoots resolve_trust_roots(const HttpClientSettings& s) {
    // Roots chosen for this client (tests) stand alone; else the program's one rule.
    if (s.ca_file || s.ca_dir) return {existing_path(s.ca_file), existing_path(s.ca_dir)};
    const platform::TrustRoots roots = platform::trust_roots();
    return {roots.file, platform::joined_dirs(roots)};
}

}  // namespace

std::vector<std::string> header_values(const HeaderPairs& headers, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) out.push_back(v);
    return out;
}

std::optional<std::string> header_value(const HeaderPairs& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return v;
    return std::nullopt;
}

bool is_connect_or_timeout(const Error& e) { return e.code == http_error::connect || e.is(ErrorKind::timeout); }

// ---- the loops ----

namespace detail {

class CurlService;

// A loop as the clients see it: posting to it is safe while `service` is set (under the mutex); the loop's
// service clears it as its io_context shuts down.
struct LoopHandle {
    std::mutex mutex;
    asio::io_context* io = nullptr;
    CurlService* service = nullptr;
};

// The result of a finished transfer, read before its easy handle is reset.
Result<HttpResponse> outcome(Transfer& t, CURLcode code) {
    if (t.stopped) return fail(ErrorKind::cancelled, "stopped by the caller");
    if (t.too_large && !t.empty_when_too_large) {
        const std::string limit = std::to_string(t.max_body);
        if (t.announced)
            return fail_coded(ErrorKind::invalid, http_error::too_large,
                              "the answer announces " + std::to_string(*t.announced) + " bytes, above the limit of " + limit);
        return fail_coded(ErrorKind::invalid, http_error::too_large, "the answer body passes the limit of " + limit + " bytes");
    }
    long status = 0;
    if (t.too_large) {
        curl_easy_getinfo(t.slot->handle, CURLINFO_RESPONSE_CODE, &status);
        t.response.status = std::uint16_t(status);
        t.response.body.clear();
        return std::move(t.response);
    }
    if (code != CURLE_OK) return std::unexpected(curl_failure(code, t.slot->errbuf));
    curl_easy_getinfo(t.slot->handle, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = std::uint16_t(status);
    return std::move(t.response);
}

// One client's transfers on one loop: a curl multi handle driven by curl_multi_socket_action, its sockets
// watched by the loop's reactor and its timer an asio timer. Everything here runs on the loop's one thread.
class CurlLoop : public std::enable_shared_from_this<CurlLoop> {
public:
    CurlLoop(asio::io_context& io, std::shared_ptr<Shared> shared, std::shared_ptr<LoopHandle> handle)
        : io_(io), shared_(std::move(shared)), handle_(std::move(handle)), timer_(io), poll_(io) {
        multi_ = curl_multi_init();
        share_ = curl_share_init();
        if (!multi_ || !share_) return;
        // Every request is a transfer of its own, removed when done; curl's default pool size follows the
        // transfers in hand, so idle connections would be closed as a burst winds down.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kPooledConnections);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        const auto& entries = shared_->settings.connect_to;
        connect_to_.resize(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            connect_to_[i].data = const_cast<char*>(entries[i].c_str());  // curl only reads it
            connect_to_[i].next = i + 1 < entries.size() ? &connect_to_[i + 1] : nullptr;
        }
    }

    ~CurlLoop() {
        if (multi_) {
            // Nothing below may call back into a half-destroyed loop.
            curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
            curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
        }
        // A wait left running would hold the loop's thread until its time (a client's own loop ends
        // when nothing is left to run on it).
        if (limit_wait_) limit_wait_->emit(asio::cancellation_type::terminal);
        cancel_all("client closed");
        for (auto& [s, w] : watches_) {
            w->gone = true;
            (void)w->d.release();  // curl closes its own sockets
        }
        watches_.clear();
        if (multi_) curl_multi_cleanup(multi_);
        spare_.clear();
        if (share_) curl_share_cleanup(share_);
        std::lock_guard lock(shared_->pool_mutex);
        for (auto& [origin, loops] : shared_->pools) loops.erase(handle_.get());
    }

    CurlLoop(const CurlLoop&) = delete;
    CurlLoop& operator=(const CurlLoop&) = delete;

    void start(std::unique_ptr<Transfer> t) {
        if (t->origin.empty()) t->origin = origin_of(t->request.url);
        // The transfer counts as busy here from the moment its place is chosen, under the same lock: in
        // between, another loop would see the connection it is about to take as idle, send a transfer
        // of its own to it, and one of the two would open a connection the pool did not need.
        if (auto to = place_transfer(*t)) {
            ++t->hops;
            if (hand_over(to, t)) {
                shared_->handed_over.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            std::lock_guard lock(shared_->pool_mutex);  // that loop has ended: carried here after all
            auto& there = shared_->pools[t->origin];
            if (auto it = there.find(to.get()); it != there.end()) it->second.incoming = std::max(0, it->second.incoming - 1);
            ++count_here(t->origin).busy;
        }
        auto give_up = [this, &t](std::unexpected<Error> why) {
            {
                std::lock_guard lock(shared_->pool_mutex);
                --count_here(t->origin).busy;
            }
            t->finish(std::move(why));
        };
        if (shared_->stopping.load()) return give_up(fail(ErrorKind::cancelled, "client closed"));
        if (!multi_ || !share_) return give_up(fail_coded(ErrorKind::network, http_error::transport, "curl_multi_init"));
        std::unique_ptr<Easy> slot;
        if (!spare_.empty()) {
            slot = std::move(spare_.back());
            spare_.pop_back();
        } else {
            slot = make_easy();
        }
        if (!slot) return give_up(fail_coded(ErrorKind::network, http_error::transport, "curl_easy_init"));
        CURL* e = slot->handle;
        slot->transfer = t.get();
        t->slot = std::move(slot);
        t->carrier = this;
        configure(*shared_, *t);
        adding_ = true;
        CURLMcode added = curl_multi_add_handle(multi_, e);
        adding_ = false;
        if (added != CURLM_OK) return give_up(fail_coded(ErrorKind::network, http_error::transport, "curl_multi_add_handle"));
        if (t->handlers) {
            ++streams_;
            poll_streams_soon();
        }
        t->started = t->last_byte = t->clock->now();
        if (t->connect.count() > 0) t->connect_until = t->started + t->connect;
        auto due = limit_due(*t);
        active_.emplace(e, std::move(t));
        if (due) watch_limits(*due);
        // curl asks to be called at once for a new transfer: it is, right here, not after a round
        // through the loop.
        act(CURL_SOCKET_TIMEOUT, 0);
    }

    // Ends every transfer in hand with "cancelled".
    void cancel_all(const char* why) {
        std::vector<CURL*> all;
        all.reserve(active_.size());
        for (auto& [e, t] : active_) all.push_back(e);
        for (CURL* e : all) end(e, CURLE_OK, Error(ErrorKind::cancelled, why));
    }

private:
    // This loop's count for the origin, under pool_mutex.
    PoolCount& count_here(const std::string& origin) {
        auto& c = shared_->pools[origin][handle_.get()];
        if (!c.loop) c.loop = handle_;
        return c;
    }

    // Where a transfer goes: another loop of the client with an idle connection to the origin, when
    // this one has none (that loop's connection is reserved for it), or none, and the transfer is
    // counted busy here (on an idle connection of this loop's, or a new one when no loop has one).
    // A transfer handed here for a reserved connection may find it taken: curl gives whatever connection
    // is idle to the next transfer it is given, and this loop's own transfers reach it first, also those
    // that were to open a connection when no loop had one idle. Such a transfer would open one here
    // while the burst has moved on and other loops have connections idle again, so it goes on to one
    // of those (a few times at most); one that finds a connection free here takes it, reserved or not.
    std::shared_ptr<LoopHandle> place_transfer(const Transfer& t) {
        std::lock_guard lock(shared_->pool_mutex);
        auto& loops = shared_->pools[t.origin];
        auto& mine = count_here(t.origin);
        bool free_here = mine.idle() > 0;
        if (t.hops > 0) {
            mine.incoming = std::max(0, mine.incoming - 1);  // its reservation ends on arrival
            free_here = mine.alive > mine.busy;
        }
        PoolCount* best = nullptr;
        if (!free_here && t.hops < kMostHops)
            for (auto& [key, c] : loops)
                if (key != handle_.get() && c.idle() > 0 && (!best || c.idle() > best->idle())) best = &c;
        if (!best) {
            ++mine.busy;
            return nullptr;
        }
        ++best->incoming;
        return best->loop;
    }

    // A new easy handle with the options of every transfer of the client, or none when curl cannot make one.
    std::unique_ptr<Easy> make_easy() {
        auto easy = std::make_unique<Easy>();
        easy->handle = curl_easy_init();
        if (!easy->handle) return nullptr;
        set_fixed_options(*shared_, share_, connect_to_.empty() ? nullptr : connect_to_.data(), *easy);
        // Connections keep these from the transfer that opened them, for as long as they live.
        curl_easy_setopt(easy->handle, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
        curl_easy_setopt(easy->handle, CURLOPT_OPENSOCKETDATA, easy.get());
        curl_easy_setopt(easy->handle, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
        curl_easy_setopt(easy->handle, CURLOPT_CLOSESOCKETDATA, this);
        return easy;
    }

    // Posts the transfer to the loop; false (the transfer left with the caller) when that loop has ended.
    bool hand_over(const std::shared_ptr<LoopHandle>& to, std::unique_ptr<Transfer>& t);

    struct Watch {
        explicit Watch(asio::io_context& io) : d(io) {}
        asio::posix::stream_descriptor d;
        int want = 0;  // CURL_POLL_IN / _OUT bits
        bool reading = false, writing = false;
        bool gone = false;  // curl let go of the socket
        // A wait for writing has run: the reactor then watches the socket for writing for as long as it is
        // registered, and wakes the loop for nothing whenever the socket is writable.
        bool wrote = false;
    };

    // A socket's watch and its place in the reactor, without closing the socket itself.
    void forget(curl_socket_t s) {
        if (auto it = watches_.find(s); it != watches_.end()) {
            it->second->gone = true;
            (void)it->second->d.release();
            watches_.erase(it);
        }
    }

    // Called by curl for every socket it opens. A watch left for the same number belongs to a socket
    // closed without our knowing, so it goes.
    static curl_socket_t on_open_socket(void* userp, curlsocktype, curl_sockaddr* address) {
        auto* t = static_cast<Easy*>(userp)->transfer;
        CurlLoop* self = t->carrier;
        curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (s == CURL_SOCKET_BAD) return s;
        self->forget(s);
        self->opened_[s] = t->origin;
        std::lock_guard lock(self->shared_->pool_mutex);
        ++self->count_here(t->origin).alive;
        return s;
    }

    // Called by curl instead of close(2): the watch ends with the socket (the reactor's registration
    // goes with the descriptor), not when a transfer lets go of it.
    static int on_close_socket(void* userp, curl_socket_t s) {
        auto* self = static_cast<CurlLoop*>(userp);
        if (auto it = self->opened_.find(s); it != self->opened_.end()) {
            {
                std::lock_guard lock(self->shared_->pool_mutex);
                --self->count_here(it->second).alive;
            }
            self->opened_.erase(it);
        }
        if (auto it = self->watches_.find(s); it != self->watches_.end()) {
            auto w = std::move(it->second);
            self->watches_.erase(it);
            w->gone = true;
            asio::error_code ec;
            w->d.close(ec);
            return ec ? 1 : 0;
        }
        return ::close(s) == 0 ? 0 : 1;
    }

    // Called by curl, from inside its own calls: records what the socket waits for, never calls curl.
    // A kept connection's socket stays registered with the reactor between its transfers (curl removes
    // it at the end of each): registering it again for every request cost three system calls.
    static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
        auto* self = static_cast<CurlLoop*>(userp);
        if (what == CURL_POLL_REMOVE) {
            // Only sockets whose close curl reports (those it opened through on_open_socket) stay: the
            // others (such as a resolver's) close unseen.
            if (self->opened_.contains(s)) {
                if (auto it = self->watches_.find(s); it != self->watches_.end()) it->second->want = 0;
            } else {
                self->forget(s);
            }
            return 0;
        }
        // A connection that waited for writing (to connect, or to send a large body) and now waits only to
        // read is registered anew: two system calls once, instead of a wake-up for nothing per request.
        if (auto it = self->watches_.find(s); it != self->watches_.end() && it->second->wrote && !(what & CURL_POLL_OUT))
            self->forget(s);  // its waits end cancelled
        auto& w = self->watches_[s];
        if (!w) {
            w = std::make_shared<Watch>(self->io_);
            asio::error_code ec;
            w->d.assign(s, ec);
            if (ec) {
                // Unwatched, the transfer ends at its time limit; -1 would end every transfer of this
                // multi handle for good.
                self->watches_.erase(s);
                return 0;
            }
        }
        w->want = what;
        self->arm(s, w);
        return 0;
    }

    // curl's one timer. A wake-up before curl's time is harmless (curl finds nothing due and names its
    // next time), so a pending wake-up that is not later than the new time stays, and none is taken
    // back: setting the reactor's timer again for every request cost a system call or two each.
    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto* self = static_cast<CurlLoop*>(userp);
        if (timeout_ms < 0) return 0;
        if (timeout_ms == 0) {
            if (self->adding_) return 0;  // start() acts as soon as the transfer is in
            // Due now: a plain post, not a round through the reactor's timer queue.
            if (!self->timeout_posted_) {
                self->timeout_posted_ = true;
                asio::post(self->io_, [weak = self->weak_from_this()] {
                    if (auto me = weak.lock()) {
                        me->timeout_posted_ = false;
                        me->act(CURL_SOCKET_TIMEOUT, 0);
                    }
                });
            }
            return 0;
        }
        // curl's own timer is the loop's asio timer, on that timer's clock; the limits of a transfer run on
        // the settings' clock instead.
        auto due = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
        if (self->timer_pending_ && self->timer_.expiry() <= due) return 0;
        self->timer_.expires_at(due);  // a wait still pending ends with operation_aborted
        self->timer_pending_ = true;
        self->timer_.async_wait([weak = self->weak_from_this()](const asio::error_code& ec) {
            if (ec) return;
            if (auto me = weak.lock()) {
                me->timer_pending_ = false;
                me->act(CURL_SOCKET_TIMEOUT, 0);
            }
        });
        return 0;
    }

    void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
        if ((w->want & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->d.async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this(), w, s](const asio::error_code& ec) {
                w->reading = false;
                if (ec || w->gone) return;
                auto me = weak.lock();
                if (!me) return;
                if (w->want & CURL_POLL_IN) me->act(s, CURL_CSELECT_IN);
                if (!w->gone) me->arm(s, w);
            });
        }
        if ((w->want & CURL_POLL_OUT) && !w->writing) {
            w->writing = w->wrote = true;
            w->d.async_wait(asio::posix::descriptor_base::wait_write, [weak = weak_from_this(), w, s](const asio::error_code& ec) {
                w->writing = false;
                if (ec || w->gone) return;
                auto me = weak.lock();
                if (!me) return;
                if (w->want & CURL_POLL_OUT) me->act(s, CURL_CSELECT_OUT);
                if (!w->gone) me->arm(s, w);
            });
        }
    }

    // No socket needs polling after an action: every wait starts once curl has said what it waits for,
    // and a wait started on a socket already ready ends at once (the reactor looks at the socket's state
    // as it starts the wait, not only at later edges). Bytes curl leaves unread, or a direction it comes
    // to want after its readiness arrived, are therefore seen on the next turn of the loop.
    void act(curl_socket_t s, int flags) {
        int running = 0;
        curl_multi_socket_action(multi_, s, flags, &running);
        drain();
    }

    void drain() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
            if (msg->msg == CURLMSG_DONE) end(msg->easy_handle, msg->data.result, std::nullopt);
    }

    // Takes the transfer out, keeps its easy handle for the next one and hands the result on.
    void end(CURL* e, CURLcode code, std::optional<Error> forced) {
        auto it = active_.find(e);
        if (it == active_.end()) return;
        auto t = std::move(it->second);
        active_.erase(it);
        {
            std::lock_guard lock(shared_->pool_mutex);
            --count_here(t->origin).busy;
        }
        if (t->handlers) --streams_;
        curl_multi_remove_handle(multi_, e);
        long connects = 0;
        if (curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
            shared_->connections += std::uint64_t(connects);
        Result<HttpResponse> result = forced ? Result<HttpResponse>(std::unexpected(std::move(*forced))) : outcome(*t, code);
        // Kept as it is: the next transfer sets what differs (configure).
        t->slot->transfer = nullptr;
        if (spare_.size() < kSpareHandles) spare_.push_back(std::move(t->slot));
        t->slot.reset();
        t->finish(std::move(result));
    }

    // One wait on the client's clock, for the first limit of the transfers here to run out: when it
    // ends, the transfers past their limits end as curl's own limit would end them, and the next wait
    // begins. A transfer whose limit comes before the one waited for cuts that wait short; a later one
    // waits its turn, so that most transfers start no wait of their own.
    void watch_limits(platform::SteadyTime due) {
        if (limit_wait_ && limit_due_ <= due) return;
        if (limit_wait_) limit_wait_->emit(asio::cancellation_type::terminal);
        auto wait = std::make_shared<asio::cancellation_signal>();
        limit_wait_ = wait;
        limit_due_ = due;
        auto clock = shared_->clock;
        asio::co_spawn(io_, clock->wait_until(due),
                       asio::bind_cancellation_slot(wait->slot(), [weak = weak_from_this(), wait, clock](std::exception_ptr) {
                           auto me = weak.lock();
                           // Cut short for an earlier limit, or the loop has gone: the newer wait checks.
                           if (!me || me->limit_wait_ != wait) return;
                           me->limit_wait_.reset();
                           me->end_past_limits();
                       }));
    }

    void end_past_limits() {
        const platform::SteadyTime now = shared_->clock->now();
        std::vector<CURL*> late;
        std::optional<platform::SteadyTime> next;
        for (auto& [e, t] : active_) {
            auto due = limit_due(*t);
            if (!due) continue;
            if (*due <= now) late.push_back(e);
            else if (!next || *due < *next) next = due;
        }
        for (CURL* e : late) {
            Transfer& t = *active_.at(e);
            describe_timeout(t, now);
            end(e, CURLE_OPERATION_TIMEDOUT, std::nullopt);
        }
        if (next) watch_limits(*next);
    }

    // The detail curl gives its own time-outs.
    static void describe_timeout(Transfer& t, platform::SteadyTime now) {
        const auto ms = [](auto d) { return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        curl_off_t received = 0;
        curl_easy_getinfo(t.slot->handle, CURLINFO_SIZE_DOWNLOAD_T, &received);
        char* errbuf = t.slot->errbuf;
        if (t.total.count() > 0 && t.started + t.total <= now)
            std::snprintf(errbuf, CURL_ERROR_SIZE, "Operation timed out after %lld milliseconds with %lld bytes received",
                          ms(now - t.started), (long long)received);
        else if (t.connect_until && *t.connect_until <= now)
            std::snprintf(errbuf, CURL_ERROR_SIZE, "Connection timed out after %lld milliseconds", ms(now - t.started));
        else
            std::snprintf(errbuf, CURL_ERROR_SIZE,
                          "Operation too slow. Less than 1 bytes/sec transferred the last %lld seconds",
                          ms(t.idle) / 1000);
    }

    // Streams ask their keep_going about once a second, also while nothing arrives.
    void poll_streams_soon() {
        if (polling_) return;
        polling_ = true;
        poll_.expires_after(std::chrono::seconds(1));
        poll_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
            if (ec) return;
            auto me = weak.lock();
            if (!me) return;
            me->polling_ = false;
            std::vector<CURL*> stop;
            for (auto& [e, t] : me->active_)
                if (t->handlers && t->handlers->keep_going && !t->handlers->keep_going()) stop.push_back(e);
            for (CURL* e : stop) {
                me->active_.at(e)->stopped = true;
                me->end(e, CURLE_OK, std::nullopt);
            }
            if (me->streams_ > 0) me->poll_streams_soon();
        });
    }

    static constexpr std::size_t kSpareHandles = 32;

    asio::io_context& io_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<LoopHandle> handle_;  // this loop as the client's other loops see it
    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    asio::steady_timer timer_;
    asio::steady_timer poll_;
    bool polling_ = false;
    std::shared_ptr<asio::cancellation_signal> limit_wait_;  // the wait for limit_due_, while it runs
    platform::SteadyTime limit_due_{};
    bool timeout_posted_ = false;
    bool timer_pending_ = false;  // timer_ has a wait that has not fired
    bool adding_ = false;  // inside curl_multi_add_handle
    std::size_t streams_ = 0;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
    std::vector<std::unique_ptr<Easy>> spare_;
    std::vector<curl_slist> connect_to_;  // the settings' CONNECT_TO entries, as curl reads them
    // Sockets curl opened here and has not closed yet, with the origin of the transfer that opened them.
    std::unordered_map<curl_socket_t, std::string> opened_;
};

// The curl loops of one io_context, one per client that has used it; they end with the io_context.
class CurlService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit CurlService(asio::io_context& io)
        : asio::execution_context::service(io), io_(io), handle_(std::make_shared<LoopHandle>()),
          // Made first so that the timer and reactor services outlive this one at shutdown.
          timer_(io), descriptor_(io) {
        handle_->io = &io;
        handle_->service = this;
    }

    // The client's loop here, made on first use. On the loop's thread.
    CurlLoop& loop_for(const std::shared_ptr<Shared>& shared) {
        auto& slot = loops_[shared->id];
        if (!slot) {
            slot = std::make_shared<CurlLoop>(io_, shared, handle_);
            std::lock_guard lock(shared->mutex);
            shared->loops.push_back(handle_);
        }
        return *slot;
    }
    CurlLoop* find(std::uint64_t client) {
        auto it = loops_.find(client);
        return it == loops_.end() ? nullptr : it->second.get();
    }
    void drop(std::uint64_t client) {
        auto it = loops_.find(client);
        if (it == loops_.end()) return;
        auto loop = std::move(it->second);
        loops_.erase(it);
    }

private:
    void shutdown() override {
        {
            std::lock_guard lock(handle_->mutex);
            handle_->io = nullptr;
            handle_->service = nullptr;
        }
        loops_.clear();
    }

    asio::io_context& io_;
    std::shared_ptr<LoopHandle> handle_;
    asio::steady_timer timer_;
    asio::posix::stream_descriptor descriptor_;
    std::unordered_map<std::uint64_t, std::shared_ptr<CurlLoop>> loops_;
};

// Runs f(service) on the loop, unless the loop has ended.
template <class F>
void post_to(const std::shared_ptr<LoopHandle>& handle, F f) {
    std::lock_guard lock(handle->mutex);
    if (!handle->io) return;
    asio::post(*handle->io, [service = handle->service, f = std::move(f)]() mutable { f(*service); });
}

bool CurlLoop::hand_over(const std::shared_ptr<LoopHandle>& to, std::unique_ptr<Transfer>& t) {
    std::lock_guard lock(to->mutex);
    if (!to->io) return false;
    asio::post(*to->io, [service = to->service, shared = shared_, t = std::move(t)]() mutable {
        service->loop_for(shared).start(std::move(t));
    });
    return true;
}

std::atomic<std::uint64_t> next_client_id{1};

}  // namespace detail

namespace {
// A loop of the client's own, for callers on no run-time loop: an io_context run by one thread.
struct OwnLoop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::atomic<unsigned> load{0};
    std::thread thread;
};
}  // namespace

struct HttpClient::Engine {
    std::shared_ptr<detail::Shared> shared;
    unsigned own_count = 1;
    std::once_flag own_once;
    std::vector<std::shared_ptr<OwnLoop>> own;  // made on first need
    bool own_failed = false;

    ~Engine() {
        shared->stopping = true;
        std::vector<std::shared_ptr<detail::LoopHandle>> loops;
        {
            std::lock_guard lock(shared->mutex);
            loops = shared->loops;
        }
        for (auto& handle : loops) detail::post_to(handle, [id = shared->id](detail::CurlService& s) { s.drop(id); });
        for (auto& loop : own) loop->work.reset();
        for (auto& loop : own) {
            if (!loop->thread.joinable()) continue;
            // The thread holds its own loop, so leaving it to end alone is safe.
            if (loop->thread.get_id() == std::this_thread::get_id()) loop->thread.detach();
            else loop->thread.join();
        }
    }

    bool make_own() {
        std::call_once(own_once, [this] {
            try {
                for (unsigned i = 0; i < own_count; ++i) {
                    auto loop = std::make_shared<OwnLoop>();
                    loop->thread = std::thread([loop] { loop->io.run(); });
                    own.push_back(std::move(loop));
                }
            } catch (const std::exception&) {
                own_failed = true;
            }
        });
        return !own_failed && !own.empty();
    }

    // The own loop for the next transfer, with the transfer counted in: the least busy, the first among
    // equals (so that one request at a time always takes the first and its kept connection).
    OwnLoop& pick_own() {
        for (;;) {
            OwnLoop* best = own.front().get();
            unsigned least = best->load.load();
            for (const auto& loop : own) {
                if (least == 0) break;
                if (unsigned l = loop->load.load(); l < least) {
                    least = l;
                    best = loop.get();
                }
            }
            if (best->load.compare_exchange_weak(least, least + 1)) return *best;
        }
    }

    // Starts the transfer on the loop that runs the calling coroutine when `caller` is that loop's own
    // executor, else on one of the client's own loops.
    void start(std::unique_ptr<detail::Transfer> t, asio::execution_context* caller) {
        if (shared->stopping.load()) return t->finish(fail(ErrorKind::cancelled, "client closed"));
        asio::io_context* here = Runtime::current_loop();
        if (here && caller == static_cast<asio::execution_context*>(here)) {
            asio::use_service<detail::CurlService>(*here).loop_for(shared).start(std::move(t));
            return;
        }
        if (!make_own()) return t->finish(fail_coded(ErrorKind::network, http_error::transport, "no thread for the client's own loop"));
        OwnLoop& loop = pick_own();
        t->load = &loop.load;
        asio::post(loop.io, [&io = loop.io, shared = shared, t = std::move(t)]() mutable {
            asio::use_service<detail::CurlService>(io).loop_for(shared).start(std::move(t));
        });
    }
};

namespace {

template <class Token>
auto async_transfer(HttpClient::Engine& engine, std::unique_ptr<detail::Transfer> t, Token&& token) {
    return asio::async_initiate<Token, void(Result<HttpResponse>)>(
        [&engine](auto handler, std::unique_ptr<detail::Transfer> t) {
            auto ex = asio::get_associated_executor(handler);
            asio::execution_context* caller = &asio::query(ex, asio::execution::context);
            auto work = asio::make_work_guard(ex);
            t->done = [handler = std::move(handler), work = std::move(work)](Result<HttpResponse> r) mutable {
                // The guard travels with the handler and ends on the handler's own thread, so nothing on the
                // loop touches a run time whose owner tears it down once the handler has run.
                auto ex = asio::get_associated_executor(handler);
                asio::post(std::move(ex), [handler = std::move(handler), work = std::move(work), r = std::move(r)]() mutable {
                    auto held = std::move(work);
                    std::move(handler)(std::move(r));
                });
            };
            engine.start(std::move(t), caller);
        },
        token, std::move(t));
}

Result<HttpResponse> blocking_transfer(HttpClient::Engine& engine, std::unique_ptr<detail::Transfer> t) {
    std::promise<Result<HttpResponse>> promise;
    auto future = promise.get_future();
    t->done = [p = std::move(promise)](Result<HttpResponse> r) mutable { p.set_value(std::move(r)); };
    engine.start(std::move(t), nullptr);
    return future.get();
}

std::unique_ptr<detail::Transfer> make_transfer(HttpRequest request, std::optional<StreamHandlers> handlers) {
    auto t = std::make_unique<detail::Transfer>();
    t->request = std::move(request);
    t->handlers = std::move(handlers);
    return t;
}

}  // namespace

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings) {
    global_init();
    auto shared = std::make_shared<detail::Shared>();
    shared->roots = resolve_trust_roots(settings);
    shared->clock = settings.clock ? settings.clock : platform::system_steady_clock();
    shared->settings = settings;
    shared->id = detail::next_client_id.fetch_add(1);
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(settings)));
    client->engine_ = std::make_shared<Engine>();
    client->engine_->shared = std::move(shared);
    client->engine_->own_count = std::max(1u, client->settings_.transfer_threads);
    return client;
}

void HttpClient::close() {
    auto& shared = engine_->shared;
    shared->stopping = true;
    std::vector<std::shared_ptr<detail::LoopHandle>> loops;
    {
        std::lock_guard lock(shared->mutex);
        loops = shared->loops;
    }
    for (auto& handle : loops)
        detail::post_to(handle, [id = shared->id](detail::CurlService& s) {
            if (detail::CurlLoop* loop = s.find(id)) loop->cancel_all("client closed");
        });
}

HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::connections_opened() const { return engine_->shared->connections.load(); }

std::uint64_t HttpClient::transfers_handed_over() const { return engine_->shared->handed_over.load(); }

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
    const unsigned follow = settings_.redirects.max_follow;
    const detail::RedirectBudget budget(request, settings_);
    for (unsigned followed = 0;; ++followed) {
        if (followed > 0)
            if (auto left = budget.take(request); !left) co_return std::unexpected(left.error());
        if (auto checked = detail::check_request(request); !checked) co_return std::unexpected(checked.error());
        // The request is kept only when a redirect may need it again.
        auto t = make_transfer(followed < follow ? request : std::move(request), std::nullopt);
        auto r = co_await async_transfer(*engine_, std::move(t), asio::use_awaitable);
        if (!r || followed >= follow) co_return r;
        auto next = detail::redirect_request(settings_.redirects, followed, request, *r);
        if (!next) co_return r;
        request = std::move(*next);
    }
}

Result<HttpResponse> HttpClient::send_blocking(HttpRequest request) {
    const unsigned follow = settings_.redirects.max_follow;
    const detail::RedirectBudget budget(request, settings_);
    for (unsigned followed = 0;; ++followed) {
        if (followed > 0)
            if (auto left = budget.take(request); !left) return std::unexpected(left.error());
        if (auto checked = detail::check_request(request); !checked) return std::unexpected(checked.error());
        auto r = blocking_transfer(*engine_, make_transfer(followed < follow ? request : std::move(request), std::nullopt));
        if (!r || followed >= follow) return r;
        auto next = detail::redirect_request(settings_.redirects, followed, request, *r);
        if (!next) return r;
        request = std::move(*next);
    }
}

asio::awaitable<Result<HttpResponse>> HttpClient::stream(HttpRequest request, StreamHandlers handlers) {
    if (auto checked = detail::check_request(request); !checked) co_return std::unexpected(checked.error());
    auto t = make_transfer(std::move(request), std::move(handlers));
    co_return co_await async_transfer(*engine_, std::move(t), asio::use_awaitable);
}

Result<HttpResponse> HttpClient::stream_blocking(HttpRequest request, StreamHandlers handlers) {
    if (auto checked = detail::check_request(request); !checked) return std::unexpected(checked.error());
    return blocking_transfer(*engine_, make_transfer(std::move(request), std::move(handlers)));
}

}  // namespace vn::gate
