#include "platform/pipe_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include "common/encoding.h"
#include "common/threads.h"
#include "platform/file_revealer.h"
#include "platform/launcher.h"
#include "platform/pipe_launcher.h"
#include "platform/pipe_notifier.h"

namespace vn::platform {

struct PipeShell::Link {
    std::mutex mutex;
    int out_fd = 1;
    bool closed = false;  // after the "exit" line, after a failed write, or once the shell is gone
    // Requests taken and not yet answered, and lines still due (hold_end): the loop ends once none is left.
    size_t in_flight = 0;
    bool taking = true;  // until the end begins: no request is taken after that
    std::function<void()> on_drained;  // set while the loop waits for them before it ends

    // `data` is one whole line with its line feed, written under the lock so that lines of different
    // threads never mix.
    void write_locked(std::string_view data) {
        if (closed) return;
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::write(out_fd, data.data() + off, data.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closed = true;  // the driver is gone; nothing more can reach it
                return;
            }
            off += size_t(n);
        }
    }
    void write_line(std::string line) {
        line.push_back('\n');
        std::lock_guard lock(mutex);
        write_locked(line);
    }
    // A "response" line whose Base64 body is encoded and written piece by piece, all under the lock: the
    // line stays whole, and a large body is never held a second time as text. The head goes with the first
    // piece and the tail with the last, so that a small answer is one write and wakes its reader once.
    void write_response(std::string_view head, ByteView body, std::string_view tail) {
        constexpr size_t kPiece = 48 * 1024;  // a multiple of 3: the pieces join without padding between them
        std::string text;
        text.reserve(head.size() + std::min(body.size(), kPiece) / 3 * 4 + 4 + tail.size());
        text.append(head);
        std::lock_guard lock(mutex);
        size_t off = 0;
        do {
            size_t n = std::min(kPiece, body.size() - off);
            base64_append(text, body.subspan(off, n));
            off += n;
            if (off == body.size()) text.append(tail);
            write_locked(text);
            text.clear();
        } while (off < body.size() && !closed);
    }
    void hold() {
        std::lock_guard lock(mutex);
        ++in_flight;
    }
    // For a request: under the same lock as the end's look at `in_flight`, so that a request started
    // off the main thread is either counted before the end waits for it or not taken.
    bool try_hold() {
        std::lock_guard lock(mutex);
        if (!taking) return false;
        ++in_flight;
        return true;
    }
    bool still_taking() {
        std::lock_guard lock(mutex);
        return taking;
    }
    // One thing in flight is done; the last one lets a waiting end go ahead.
    void release() {
        std::function<void()> drained;
        {
            std::lock_guard lock(mutex);
            if (in_flight > 0) --in_flight;
            if (in_flight == 0 && on_drained) drained = std::move(on_drained);
        }
        if (drained) drained();
    }
};

namespace {

// How long the end waits at most for requests in flight; they are cancelled as it begins, so this only
// bounds a handler that never answers.
constexpr auto kDrainLimit = std::chrono::seconds(3);
// A line is a small object but for its body, one string of Base64: its tree stays near the size of
// the line, and a line of tiny values is refused long before it could take a multiple of itself.
constexpr std::size_t kLineTreeFactor = 2;

// The "response" line up to its Base64 body (`"body":"`), and what follows the body.
std::string response_head(const json& id, const SchemeResponse& response) {
    ordered_json headers = ordered_json::array();
    for (auto& [name, value] : response.headers) headers.push_back(ordered_json::array({name, value}));
    ordered_json head;
    head["op"] = "response";
    head["id"] = id;
    head["status"] = response.status;
    head["headers"] = std::move(headers);
    head["body"] = "";
    std::string line = dump_json(head);
    line.resize(line.size() - 2);  // the closing `"}` of the empty body
    return line;
}
constexpr std::string_view kResponseTail = "\"}\n";

// Ops the shell handles itself; `on_op` cannot take them over.
const std::set<std::string>& own_ops() {
    static const std::set<std::string> ops{"request",        "navigation", "new_window", "download",
                                           "download_finished", "close_requested", "window_event",
                                           "tray_click",     "tray_menu",  "cookies",    "quit"};
    return ops;
}

ordered_json number(double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) return ordered_json(static_cast<long long>(v));
    return ordered_json(v);
}

ordered_json pair_json(double a, double b) { return ordered_json::array({number(a), number(b)}); }

// Members of an inbound line; each getter reports the first wrong member.
struct Reader {
    const json& msg;
    std::string bad;  // name of the first missing or mistyped member

    const json* get(const char* key) {
        auto it = msg.find(key);
        return it == msg.end() ? nullptr : &*it;
    }
    std::string text(const char* key) {
        auto* v = get(key);
        if (v && v->is_string()) return v->get<std::string>();
        if (bad.empty()) bad = key;
        return {};
    }
    std::optional<std::string> optional_text(const char* key) {
        auto* v = get(key);
        if (!v || v->is_null()) return std::nullopt;
        if (v->is_string()) return v->get<std::string>();
        if (bad.empty()) bad = key;
        return std::nullopt;
    }
    bool flag(const char* key, std::optional<bool> fallback = std::nullopt) {
        auto* v = get(key);
        if (v && v->is_boolean()) return v->get<bool>();
        if (!v && fallback) return *fallback;
        if (bad.empty()) bad = key;
        return false;
    }
    std::optional<double> real(const char* key) {
        auto* v = get(key);
        if (v && v->is_number()) return v->get<double>();
        if (bad.empty()) bad = key;
        return std::nullopt;
    }
    std::optional<std::pair<double, double>> optional_pair(const char* key) {
        auto* v = get(key);
        if (!v || v->is_null()) return std::nullopt;
        if (v->is_array() && v->size() == 2 && (*v)[0].is_number() && (*v)[1].is_number())
            return std::pair{(*v)[0].get<double>(), (*v)[1].get<double>()};
        if (bad.empty()) bad = key;
        return std::nullopt;
    }
    // The id of a line that wants an answer: an integer, echoed unchanged.
    json id() {
        auto* v = get("id");
        if (v && v->is_number_integer()) return *v;
        if (bad.empty()) bad = "id";
        return nullptr;
    }
};

}  // namespace

ordered_json cookie_to_json(const Cookie& c) {
    ordered_json j;
    j["name"] = c.name;
    j["value"] = c.value;
    j["domain"] = c.domain;
    j["path"] = c.path;
    j["secure"] = c.secure;
    j["http_only"] = c.http_only;
    j["expires"] = c.expires ? ordered_json(*c.expires) : ordered_json(nullptr);
    return j;
}

std::optional<Cookie> cookie_from_json(const json& v) {
    if (!v.is_object()) return std::nullopt;
    Reader r{v, {}};
    Cookie c;
    c.name = r.text("name");
    c.value = r.text("value");
    c.domain = r.text("domain");
    if (auto path = r.optional_text("path")) c.path = *path;
    c.secure = r.flag("secure", false);
    c.http_only = r.flag("http_only", false);
    if (auto* e = r.get("expires"); e && !e->is_null()) {
        if (!e->is_number_integer()) return std::nullopt;
        c.expires = e->get<std::int64_t>();
    }
    if (!r.bad.empty()) return std::nullopt;
    return c;
}

PipeShell::PipeShell() : PipeShell(Options{}) {}

PipeShell::PipeShell(Options options) : options_(options), link_(std::make_shared<Link>()) {
    link_->out_fd = options_.out_fd;
    if (pipe2(wake_pipe_, O_CLOEXEC) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
}

PipeShell::~PipeShell() {
    if (reader_.joinable()) {
        char c = 1;
        ssize_t n = ::write(wake_pipe_[1], &c, 1);
        (void)n;
        reader_.join();
    }
    for (int fd : wake_pipe_)
        if (fd >= 0) ::close(fd);
    {
        std::lock_guard lock(link_->mutex);
        link_->closed = true;
        link_->on_drained = nullptr;
    }
    fail_pending_cookies();
}

// ---- loop ----

int PipeShell::run(std::function<void()> on_ready) {
    reader_ = start_thread("Schale", [this] { read_input(); });
    int code = loop_.run([&] {
        if (on_ready) on_ready();
        setup_done_.store(true, std::memory_order_release);
        if (!exit_asked_.load(std::memory_order_acquire)) emit(ordered_json{{"op", "ready"}});
    });
    {
        std::lock_guard lock(guard_mutex_);
        guard_stop_ = true;
    }
    guard_wake_.notify_all();
    if (end_guard_.joinable()) end_guard_.join();
    fail_pending_cookies();
    std::lock_guard lock(link_->mutex);
    link_->write_locked(dump_json(ordered_json{{"op", "exit"}, {"code", code}}) + "\n");
    link_->closed = true;
    link_->on_drained = nullptr;
    return code;
}

void PipeShell::exit(int code) {
    exit_asked_.store(true, std::memory_order_release);
    post_to_main([this, code] { begin_end(code); });
}
void PipeShell::post_to_main(std::function<void()> task) { loop_.post(std::move(task)); }
bool PipeShell::on_main_thread() const { return loop_.on_loop_thread(); }

std::shared_ptr<void> PipeShell::hold_end() {
    link_->hold();
    return std::shared_ptr<void>(nullptr, [link = link_](void*) { link->release(); });
}

void PipeShell::on_ending(std::function<void()> hook) {
    call_on_main([&] { ending_hooks_.push_back(std::move(hook)); });
}

void PipeShell::read_input() {
    std::string buffer;
    bool skipping = false;  // inside a line that grew too long
    char chunk[65536];
    for (;;) {
        // The output is watched too: a driver that stops reading ends the program like one that stops
        // writing (a pipe's write end reports POLLERR once its reader is gone).
        pollfd fds[3] = {{options_.in_fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}, {options_.out_fd, 0, 0}};
        int n = ::poll(fds, 3, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) return;  // the shell is going away
        if (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            post_to_main([this] { begin_end(0); });
            return;
        }
        if (!fds[0].revents) continue;
        ssize_t got = ::read(options_.in_fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        size_t start = 0;
        for (size_t i = 0; i < size_t(got); ++i) {
            if (chunk[i] != '\n') continue;
            if (!skipping && buffer.size() + (i - start) > options_.max_line) {
                post_line([this] { error_line("line_too_long", "the line is longer than the shell accepts"); });
            } else if (!skipping) {
                buffer.append(chunk + start, i - start);
                take_line(std::move(buffer));
            }
            buffer.clear();
            skipping = false;
            start = i + 1;
        }
        if (!skipping) buffer.append(chunk + start, size_t(got) - start);
        if (!skipping && buffer.size() > options_.max_line) {
            skipping = true;
            buffer.clear();
            buffer.shrink_to_fit();
            post_line([this] { error_line("line_too_long", "the line is longer than the shell accepts"); });
        }
    }
    // End of input, also for a last line without its line feed.
    if (!skipping && !buffer.empty()) take_line(std::move(buffer));
    post_to_main([this] { input_closed(0); });
}

// On the reader thread. A request for a scheme whose handler may run on any thread starts here, on its
// way to the run time without waking the main thread, but only once every earlier line has been handled
// there: so it never overtakes a line whose effect it depends on (a window made or closed, the end).
// Every other line goes to the main thread in order.
void PipeShell::take_line(std::string line) {
    // Only a line that names "request" is parsed here; any other goes on as it is.
    if (setup_done_.load(std::memory_order_acquire) && lines_waiting_.load(std::memory_order_acquire) == 0 &&
        line.find("\"request\"") != std::string::npos) {
        std::string_view text = line;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (auto msg = parse_json_no_duplicates(text, kLineTreeFactor); msg && msg->is_object()) {
            if (start_request(*msg, true)) return;
            post_line([this, msg = std::move(*msg)] {
                if (!input_done_ && !loop_.ended()) dispatch(msg);
            });
            return;
        }
    }
    post_line([this, line = std::move(line)] { handle_line(line); });
}

// A task for a line, counted until the main thread has run it.
void PipeShell::post_line(std::function<void()> task) {
    lines_waiting_.fetch_add(1, std::memory_order_relaxed);
    post_to_main([this, task = std::move(task)] {
        task();
        lines_waiting_.fetch_sub(1, std::memory_order_release);
    });
}

void PipeShell::input_closed(int code) { begin_end(code); }

// Quit, end of input, a closed output, the last window gone or `exit`: no further line is taken, the
// ending hooks cancel what is in flight, and the loop ends once every request taken is answered and every
// line due is written (or after kDrainLimit at the latest).
void PipeShell::begin_end(int code) {
    if (input_done_ || loop_.ended()) return;
    input_done_ = true;
    fail_pending_cookies();
    auto hooks = ending_hooks_;
    for (auto& hook : hooks)
        if (hook) hook();
    {
        std::unique_lock lock(link_->mutex);
        link_->taking = false;
        if (link_->in_flight > 0) {
            link_->on_drained = [this, code] { loop_.exit(code); };
        } else {
            lock.unlock();
            loop_.exit(code);
            return;
        }
    }
    end_guard_ = start_thread("Schale", [this, code] {
        std::unique_lock lock(guard_mutex_);
        if (!guard_wake_.wait_for(lock, kDrainLimit, [&] { return guard_stop_; })) loop_.exit(code);
    });
}

void PipeShell::fail_pending_cookies() {
    std::map<std::int64_t, std::shared_ptr<PendingCookies>> pending;
    {
        std::lock_guard lock(cookies_mutex_);
        pending.swap(pending_cookies_);
    }
    for (auto& [id, p] : pending) {
        std::lock_guard lock(p->mutex);
        p->answered = true;
        p->result = fail_coded(ErrorKind::cancelled, "shell_closed", "the shell's input has ended");
        p->done.notify_all();
    }
}

// ---- output ----

void PipeShell::emit(const ordered_json& action) { link_->write_line(dump_json(action)); }
void PipeShell::emit(const json& action) {
    // "op" first, then the rest in their order.
    ordered_json line;
    if (auto it = action.find("op"); it != action.end()) line["op"] = *it;
    for (auto it = action.begin(); it != action.end(); ++it)
        if (it.key() != "op") line[it.key()] = *it;
    emit(line);
}

void PipeShell::error_line(const std::string& code, const std::string& message, const json* id) {
    ordered_json line{{"op", "error"}};
    if (id && !id->is_null()) line["id"] = *id;
    line["error"] = code;
    line["message"] = message;
    emit(line);
}

void PipeShell::on_op(std::string op, std::function<void(const json&)> handler) {
    call_on_main([&] {
        if (own_ops().contains(op)) return;
        extra_ops_[op] = std::move(handler);
    });
}

// ---- input ----

void PipeShell::handle_line(const std::string& raw) {
    // After "quit" or the end of input, and once the loop has ended, lines are not taken.
    if (input_done_ || loop_.ended()) return;
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    // Duplicate members are refused, as by every other reader of the program's input.
    auto msg = parse_json_no_duplicates(line, kLineTreeFactor);
    if (!msg || !msg->is_object()) {
        error_line("bad_json", "the line is not a JSON object");
        return;
    }
    dispatch(*msg);
}

void PipeShell::dispatch(const json& msg) {
    auto op = json_string(msg, "op");
    if (!op) {
        error_line("bad_member", "op");
        return;
    }
    static const std::map<std::string, void (PipeShell::*)(const json&)> handlers{
        {"request", &PipeShell::op_request},
        {"navigation", &PipeShell::op_navigation},
        {"new_window", &PipeShell::op_new_window},
        {"download", &PipeShell::op_download},
        {"download_finished", &PipeShell::op_download_finished},
        {"close_requested", &PipeShell::op_close_requested},
        {"window_event", &PipeShell::op_window_event},
        {"tray_click", &PipeShell::op_tray_click},
        {"tray_menu", &PipeShell::op_tray_menu},
        {"cookies", &PipeShell::op_cookies},
        {"quit", &PipeShell::op_quit},
    };
    if (auto it = handlers.find(*op); it != handlers.end()) {
        (this->*(it->second))(msg);
        return;
    }
    if (auto it = extra_ops_.find(*op); it != extra_ops_.end()) {
        auto handler = it->second;  // the handler may register further ops
        handler(msg);
        return;
    }
    error_line("unknown_op", *op);
}

void PipeShell::op_request(const json& msg) { (void)start_request(msg, false); }

bool PipeShell::start_request(const json& msg, bool off_main) {
    Reader r{msg, {}};
    if (off_main) {
        auto op = json_string(msg, "op");
        if (!op || *op != "request") return false;
        if (!link_->still_taking()) return true;  // after the end has begun lines are not taken
    }
    json id = r.id();
    std::string window = r.text("window");
    SchemeRequest request;
    request.window = window;
    request.method = r.text("method");
    request.uri = r.text("uri");
    // Looked at before anything is written, so that a request that must go to the main thread after all
    // leaves no trace here.
    bool known_window = false;
    std::shared_ptr<const SchemeHandler> handler;
    {
        std::lock_guard lock(view_mutex_);
        for (auto& [name, scheme] : schemes_) {
            if (uri_belongs_to_scheme(name, request.uri)) {
                if (off_main && !scheme.any_thread) return false;
                handler = scheme.handler;
                break;
            }
        }
    }
    if (off_main && !handler) return false;
    known_window = contains(window);
    std::string body = r.text("body");
    if (auto* headers = r.get("headers"); headers && headers->is_array()) {
        for (auto& h : *headers) {
            if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) {
                if (r.bad.empty()) r.bad = "headers";
                break;
            }
            request.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        }
    } else if (r.bad.empty()) {
        r.bad = "headers";
    }
    if (request.method.empty() && r.bad.empty()) r.bad = "method";
    auto refuse = [&](const std::string& code, const std::string& message) {
        error_line(code, message, &id);
        return true;
    };
    if (!r.bad.empty()) return refuse("bad_member", r.bad);
    // A body past the local API's cap is not decoded; the scheme answers it as too large.
    if (body.size() / 4 * 3 > kMaxUploadBody + 2) {
        request.body_too_large = true;
    } else {
        auto decoded = base64_decode(body);
        if (!decoded) return refuse("bad_base64", "body");
        request.body = std::move(*decoded);
    }
    if (!known_window) return refuse("unknown_window", window);
    if (!handler) return refuse("no_scheme", request.uri);

    // One-shot responder; a request whose responder is dropped unanswered gets a 500, so the driver
    // never waits forever and the end of input is not held up.
    struct Answer {
        std::shared_ptr<Link> link;
        json id;
        std::atomic<bool> done{false};
        void send(const SchemeResponse& response) {
            if (done.exchange(true)) return;
            link->write_response(response_head(id, response), response.body, kResponseTail);
            link->release();
        }
        ~Answer() { send(SchemeResponse{500, {}, {}}); }
    };
    if (!link_->try_hold()) return true;  // the end has begun
    auto answer = std::make_shared<Answer>();
    answer->link = link_;
    answer->id = id;
    (*handler)(std::move(request), [answer](SchemeResponse response) { answer->send(response); });
    return true;
}

void PipeShell::op_navigation(const json& msg) {
    Reader r{msg, {}};
    json id = r.id();
    std::string window = r.text("window");
    std::string url = r.text("url");
    if (!r.bad.empty()) return error_line("bad_member", r.bad, &id);
    if (!find(window)) return error_line("unknown_window", window, &id);
    bool allow = decide_navigation(window, url);
    emit(ordered_json{{"op", "navigation_result"}, {"id", id}, {"allow", allow}});
}

void PipeShell::op_new_window(const json& msg) {
    Reader r{msg, {}};
    json id = r.id();
    std::string window = r.text("window");
    std::string url = r.text("url");
    WindowFeatures features;
    features.opener = window;
    if (auto s = r.optional_pair("size")) features.size = Size{s->first, s->second};
    if (auto p = r.optional_pair("position")) features.position = Position{p->first, p->second};
    if (!r.bad.empty()) return error_line("bad_member", r.bad, &id);
    if (!find(window)) return error_line("unknown_window", window, &id);
    NewWindowDecision decision = decide_new_window(window, url, std::move(features));
    if (auto* create = std::get_if<NewWindowCreate>(&decision)) {
        emit(ordered_json{{"op", "new_window_result"}, {"id", id}, {"action", "create"}, {"window", create->window.label}});
        return;
    }
    emit(ordered_json{{"op", "new_window_result"}, {"id", id}, {"action", "deny"}});
}

void PipeShell::op_download(const json& msg) {
    Reader r{msg, {}};
    json id = r.id();
    std::string window = r.text("window");
    DownloadRequested requested;
    requested.url = r.text("url");
    requested.destination = r.text("destination");
    if (!r.bad.empty()) return error_line("bad_member", r.bad, &id);
    if (!find(window)) return error_line("unknown_window", window, &id);
    DownloadEvent event = requested;
    bool allow = decide_download(window, event);
    auto& decided = std::get<DownloadRequested>(event);
    emit(ordered_json{{"op", "download_result"}, {"id", id}, {"allow", allow}, {"destination", decided.destination}});
}

void PipeShell::op_download_finished(const json& msg) {
    Reader r{msg, {}};
    std::string window = r.text("window");
    DownloadFinished finished;
    finished.path = r.text("path");
    finished.success = r.flag("success");
    if (!r.bad.empty()) return error_line("bad_member", r.bad);
    if (!find(window)) return error_line("unknown_window", window);
    DownloadEvent event = finished;
    (void)decide_download(window, event);
}

void PipeShell::op_close_requested(const json& msg) {
    Reader r{msg, {}};
    json id = r.id();
    std::string window = r.text("window");
    if (!r.bad.empty()) return error_line("bad_member", r.bad, &id);
    if (!find(window)) return error_line("unknown_window", window, &id);
    bool closed = decide_close(window);
    if (closed) window_gone(window);
    emit(ordered_json{{"op", "close_result"}, {"id", id}, {"closed", closed}});
}

void PipeShell::op_window_event(const json& msg) {
    Reader r{msg, {}};
    std::string window = r.text("window");
    std::string name = r.text("event");
    if (!r.bad.empty()) return error_line("bad_member", r.bad);
    if (!find(window)) return error_line("unknown_window", window);
    static const std::map<std::string, WindowEventKind> kinds{{"destroyed", WindowEventKind::destroyed},
                                                              {"focused", WindowEventKind::focused},
                                                              {"blurred", WindowEventKind::blurred},
                                                              {"resized", WindowEventKind::resized},
                                                              {"moved", WindowEventKind::moved}};
    auto kind = kinds.find(name);
    if (kind == kinds.end()) return error_line("bad_member", "event");
    if (kind->second == WindowEventKind::destroyed) return window_gone(window);
    tell_window_event(window, WindowEvent{kind->second, kind->second == WindowEventKind::focused});
}

void PipeShell::op_tray_click(const json& msg) {
    Reader r{msg, {}};
    std::string button = r.text("button");
    std::string state = r.text("state");
    bool double_click = r.flag("double_click", false);
    if (!r.bad.empty()) return error_line("bad_member", r.bad);
    static const std::map<std::string, MouseButton> buttons{
        {"left", MouseButton::left}, {"right", MouseButton::right}, {"middle", MouseButton::middle}};
    auto b = buttons.find(button);
    if (b == buttons.end()) return error_line("bad_member", "button");
    if (state != "up" && state != "down") return error_line("bad_member", "state");
    if (!tray_click(TrayClick{b->second, state == "up" ? ButtonState::up : ButtonState::down, double_click}))
        error_line("no_tray", "no tray icon exists");
}

void PipeShell::op_tray_menu(const json& msg) {
    Reader r{msg, {}};
    std::string item = r.text("item");
    if (!r.bad.empty()) return error_line("bad_member", r.bad);
    if (!tray_menu(item)) error_line("no_tray", "no tray icon exists");
}

void PipeShell::op_cookies(const json& msg) {
    Reader r{msg, {}};
    json id = r.id();
    if (!r.bad.empty()) return error_line("bad_member", r.bad, &id);
    Result<std::vector<Cookie>> result = std::vector<Cookie>{};
    if (auto error = r.optional_text("error")) {
        result = fail_coded(ErrorKind::io, "cookies", *error);
    } else if (auto* list = r.get("cookies"); list && list->is_array()) {
        for (auto& c : *list) {
            auto cookie = cookie_from_json(c);
            if (!cookie) return error_line("bad_member", "cookies", &id);
            result->push_back(std::move(*cookie));
        }
    } else {
        return error_line("bad_member", r.bad.empty() ? "cookies" : r.bad, &id);
    }
    std::shared_ptr<PendingCookies> pending;
    {
        std::lock_guard lock(cookies_mutex_);
        auto it = pending_cookies_.find(id.get<std::int64_t>());
        if (it != pending_cookies_.end()) {
            pending = it->second;
            pending_cookies_.erase(it);
        }
    }
    if (!pending) return error_line("unknown_id", "no cookie read waits for this id", &id);
    std::lock_guard lock(pending->mutex);
    pending->answered = true;
    pending->result = std::move(result);
    pending->done.notify_all();
}

void PipeShell::op_quit(const json& msg) {
    int code = 0;
    if (auto it = msg.find("code"); it != msg.end()) {
        if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 255)
            return error_line("bad_member", "code");
        code = int(it->get<long long>());
    }
    input_closed(code);
}

// ---- windows ----

Status PipeShell::open_window(WindowRecord& w, WindowRecord*) {
    const WindowSpec& spec = w.spec;
    ordered_json line;
    line["op"] = "window_created";
    line["window"] = spec.label;
    line["url"] = spec.url;
    line["title"] = spec.title;
    line["size"] = pair_json(spec.size.width, spec.size.height);
    line["min_size"] = spec.min_size ? pair_json(spec.min_size->width, spec.min_size->height) : ordered_json(nullptr);
    line["position"] = spec.position ? pair_json(spec.position->x, spec.position->y) : ordered_json(nullptr);
    line["visible"] = spec.visible;
    line["browser_args"] = spec.browser_args;
    line["opener"] = spec.opener ? ordered_json(*spec.opener) : ordered_json(nullptr);
    emit(line);
    return ok();
}

Status PipeShell::carry_out(WindowRecord& w, const WindowChange& change) {
    const std::string& label = w.spec.label;
    auto simple = [&](const char* op) { emit(ordered_json{{"op", op}, {"window", label}}); };
    switch (change.op) {
        case WindowOp::show: simple("window_shown"); break;
        case WindowOp::hide: simple("window_hidden"); break;
        case WindowOp::unminimize: simple("window_unminimized"); break;
        case WindowOp::focus: simple("window_focused"); break;
        case WindowOp::clear: simple("clear_browsing_data"); break;
        case WindowOp::minimize: return fail(ErrorKind::unsupported, "minimize " + label);
        case WindowOp::close: break;  // "window_closed" follows as the window goes
        case WindowOp::title: emit(ordered_json{{"op", "window_title"}, {"window", label}, {"title", change.text}}); break;
        case WindowOp::badge:
            emit(ordered_json{{"op", "badge"}, {"window", label},
                              {"count", change.count ? ordered_json(*change.count) : ordered_json(nullptr)}});
            break;
        case WindowOp::navigate: emit(ordered_json{{"op", "navigate"}, {"window", label}, {"url", change.text}}); break;
        case WindowOp::eval: emit(ordered_json{{"op", "eval"}, {"window", label}, {"script", change.text}}); break;
        case WindowOp::delete_cookie:
            emit(ordered_json{{"op", "delete_cookie"}, {"window", label}, {"cookie", cookie_to_json(change.cookie)}});
            break;
    }
    return ok();
}

void PipeShell::window_closed(const std::string& label) { emit(ordered_json{{"op", "window_closed"}, {"window", label}}); }

void PipeShell::last_window_closed() { begin_end(0); }

// ---- cookies ----

Result<std::vector<Cookie>> PipeShell::get_cookies(const std::string& label, const std::string& url) {
    if (on_main_thread()) return fail_coded(ErrorKind::internal, "on_main_thread", "cookies are read away from the main thread");
    auto pending = std::make_shared<PendingCookies>();
    auto asked = call_on_main([&]() -> Status {
        if (input_done_ || loop_.ended()) return fail_coded(ErrorKind::cancelled, "shell_closed", "the shell's loop has ended");
        if (!find(label)) return no_window(label);
        std::int64_t id;
        {
            std::lock_guard lock(cookies_mutex_);
            id = next_cookie_id_++;
            pending_cookies_[id] = pending;
        }
        emit(ordered_json{{"op", "get_cookies"}, {"id", id}, {"window", label}, {"url", url}});
        return ok();
    });
    if (!asked) return std::unexpected(asked.error());
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_for(lock, options_.cookie_timeout, [&] { return pending->answered; })) {
        lock.unlock();
        std::lock_guard map_lock(cookies_mutex_);
        std::erase_if(pending_cookies_, [&](auto& entry) { return entry.second == pending; });
        return fail(ErrorKind::timeout, "no answer to the cookie read");
    }
    return pending->result;
}

// ---- handlers, scheme, tray ----

void PipeShell::register_scheme(const std::string& name, SchemeHandler handler) {
    add_scheme(name, std::move(handler), false);
}
void PipeShell::register_threadsafe_scheme(const std::string& name, SchemeHandler handler) {
    add_scheme(name, std::move(handler), true);
}
void PipeShell::add_scheme(const std::string& name, SchemeHandler handler, bool any_thread) {
    call_on_main([&] {
        std::lock_guard lock(view_mutex_);
        schemes_[name] = Scheme{std::make_shared<const SchemeHandler>(std::move(handler)), any_thread};
    });
}
Status PipeShell::show_tray(const TraySpec& spec) {
    ordered_json menu = ordered_json::array();
    for (auto& item : spec.menu) menu.push_back(ordered_json{{"id", item.id}, {"text", item.text}});
    ordered_json icon = nullptr;
    if (spec.icon)
        icon = ordered_json{{"width", spec.icon->width}, {"height", spec.icon->height},
                            {"rgba", base64_encode(spec.icon->rgba)}};
    ordered_json line;
    line["op"] = "tray_created";
    line["id"] = spec.id;
    line["tooltip"] = spec.tooltip;
    line["menu"] = std::move(menu);
    line["menu_on_left_click"] = spec.menu_on_left_click;
    line["icon"] = std::move(icon);
    emit(line);
    return ok();
}

Status PipeShell::show_tray_tooltip(const std::string& id, const std::string& tooltip) {
    emit(ordered_json{{"op", "tray_tooltip"}, {"id", id}, {"tooltip", tooltip}});
    return ok();
}

// ---- the driver's desktop services ----

std::shared_ptr<Notifier> PipeShell::notifier() {
    std::shared_ptr<PipeNotifier> made;
    {
        std::lock_guard lock(services_mutex_);
        if (notifier_) return notifier_;
        made = std::make_shared<PipeNotifier>([this](const ordered_json& line) { emit(line); });
        notifier_ = made;
    }
    on_op("toast_activated", [this, made](const json& line) {
        if (auto taken = made->activate(line); !taken) error_line(taken.error().code, taken.error().message);
    });
    return made;
}

std::shared_ptr<Launcher> PipeShell::launcher() {
    std::lock_guard lock(services_mutex_);
    if (!launcher_)
        launcher_ = std::make_shared<PipeLauncher>([this](const ordered_json& line) { emit(line); },
                                                   std::make_shared<LinuxLauncher>(), [this] { return hold_end(); });
    return launcher_;
}

std::shared_ptr<FileRevealer> PipeShell::file_revealer(std::shared_ptr<Launcher>) {
    return std::make_shared<LineFileRevealer>([this](const std::string& op, const std::filesystem::path& path) {
        emit(ordered_json{{"op", op}, {"path", path.string()}});
    });
}

}  // namespace vn::platform
