/*
 * Answers HTTPS requests from a table of routes that the test fills, and records what it was
 * asked. One handler serves the requests: it has a python3 co-process judge a DPoP proof, stores
 * the request and looks up the route under the mutex, runs the route without it, and turns the
 * FakeReply into a plain, compressed, chunked or produced body. Construction gets the
 * certificates, starts the checker and then listens. Stopping wakes delayed replies before it
 * joins the listener thread; routes and records outlive that, so restart() carries on with them.
 */
#include "fakes/varnelo_server.h"

#include "common/ascii.h"
#include "common/url.h"

#include <brotli/encode.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>

#include <nlohmann/json.hpp>

namespace vn::test {

namespace {

// Reads proofs line by line and answers one JSON line each. It is not our code: PyJWT verifies the
// signature against the embedded key, and the claims are compared here with what the server saw.
constexpr const char* kCheckerScript = R"PY(
import base64, hashlib, json, sys
import jwt
from jwt.algorithms import ECAlgorithm

seen = set()

def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

def b64u_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))

def check(q):
    proof = q["proof"]
    parts = proof.split(".")
    if len(parts) != 3:
        raise ValueError("not a compact JWS")
    if any("=" in p for p in parts):
        raise ValueError("padded base64url")
    header = jwt.get_unverified_header(proof)
    if sorted(header.keys()) != ["alg", "jwk", "typ"]:
        raise ValueError("header members %s" % sorted(header.keys()))
    if header["typ"] != "dpop+jwt":
        raise ValueError("typ")
    if header["alg"] != "ES256":
        raise ValueError("alg")
    jwk = header["jwk"]
    if not isinstance(jwk, dict) or sorted(jwk.keys()) != ["crv", "kty", "x", "y"]:
        raise ValueError("jwk members")
    if jwk["kty"] != "EC" or jwk["crv"] != "P-256":
        raise ValueError("jwk kind")
    key = ECAlgorithm.from_jwk(json.dumps(jwk))
    claims = jwt.decode(proof, key=key, algorithms=["ES256"], options={"verify_aud": False, "verify_iat": False, "verify_exp": False, "verify_nbf": False})
    if sorted(claims.keys()) != ["htm", "htu", "iat", "jti"]:
        raise ValueError("claims %s" % sorted(claims.keys()))
    if claims["htm"] != q["htm"]:
        raise ValueError("htm %r, expected %r" % (claims["htm"], q["htm"]))
    if claims["htu"] != q["htu"]:
        raise ValueError("htu %r, expected %r" % (claims["htu"], q["htu"]))
    iat = claims["iat"]
    if not isinstance(iat, int) or isinstance(iat, bool):
        raise ValueError("iat not an integer")
    if abs(iat - q["now"]) > q["tolerance"]:
        raise ValueError("iat %d too far from server time %d" % (iat, q["now"]))
    jti = claims["jti"]
    if not isinstance(jti, str) or len(b64u_decode(jti)) != 16:
        raise ValueError("jti")
    if jti in seen:
        raise ValueError("jti reused")
    seen.add(jti)
    canon = json.dumps({"crv": jwk["crv"], "kty": jwk["kty"], "x": jwk["x"], "y": jwk["y"]},
                       separators=(",", ":"), sort_keys=True)
    return {"valid": True, "jkt": b64u(hashlib.sha256(canon.encode()).digest()),
            "htm": claims["htm"], "htu": claims["htu"], "iat": iat, "jti": jti}

while True:
    line = sys.stdin.readline()
    if not line:
        break
    try:
        out = check(json.loads(line))
    except Exception as e:
        out = {"valid": False, "error": "%s: %s" % (type(e).__name__, e)}
    sys.stdout.write(json.dumps(out) + "\n")
    sys.stdout.flush()
)PY";

// A context-free wait that a stopping server cuts short.
struct Stopper {
    std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    // Returns true when the whole delay passed and false when a stop cut it short: wait_for yields
    // the predicate's value, and the ! turns it round. The predicate is tested before sleeping, so
    // a wait begun after set(true) returns at once.
    bool wait(std::chrono::milliseconds d) {
        std::unique_lock lock(m);
        return !cv.wait_for(lock, d, [&] { return stopping; });
    }
    void set(bool v) {
        {
            // The flag changes under the mutex so that a waiter cannot miss it between testing the
            // predicate and falling asleep.
            std::lock_guard lock(m);
            stopping = v;
        }
        cv.notify_all();
    }
};

// The library enqueues one task per accepted connection, so this counts connections and not
// requests, several of which may share a kept-alive connection. The counter belongs jointly to the
// fake server, which lets it run on across restarts.
class CountingQueue : public httplib::TaskQueue {
public:
    // A connection occupies its pool thread while its reply is delayed or held, so the pool size
    // bounds how many can wait at once before further ones queue.
    explicit CountingQueue(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)), pool_(96) {}
    void enqueue(std::function<void()> fn) override {
        ++*count_;
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
    httplib::ThreadPool pool_;
};

}  // namespace

// ---- certificates ----

std::string default_server_host() { return Url::parse(VARNELO_DEFAULT_SERVER_URL)->host().value_or("localhost"); }

// Makes a self-signed root, then a server key with a signing request, then the certificate the
// root signs. The && chain ends at the first failure, and the paths are filled in after all three
// succeeded, which is what ok() relies on.
TestPki TestPki::make(const std::filesystem::path& dir, std::string* error) {
    TestPki p;
    auto run = [&](const std::vector<std::string>& argv) {
        auto r = run_process(argv);
        if (r.exit_code != 0 && error) *error += "openssl failed: " + r.out;
        return r.exit_code == 0;
    };
    auto ca_key = dir / "ca.key", ca = dir / "ca.pem", key = dir / "server.key", csr = dir / "server.csr",
         cert = dir / "server.pem", ext = dir / "server.ext";
    // Clients match the host they called against these subjectAltName entries. The wildcard stands
    // for one label: it covers autodiscover.firma.example but not firma.example itself.
    write_file(ext,
               "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:" + default_server_host() +
                   ",DNS:*." + std::string(kFakeMailDomain) + "\n");
    bool ok = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", ca_key.string(), "-out", ca.string(), "-days", "2", "-subj", "/CN=Test Root",
                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
              run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                   key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"}) &&
              run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey", ca_key.string(),
                   "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile", ext.string()});
    if (!ok) return p;
    p.ca_cert = ca;
    p.ca_key = ca_key;
    p.server_cert = cert;
    p.server_key = key;
    return p;
}

// ---- the proof checker (python3 as a co-process) ----

struct FakeVarneloServer::Checker {
    pid_t pid = -1;
    int to = -1, from = -1;
    // Bytes read beyond the last complete answer, kept for the next call of ask().
    std::string pending;
    // Held for a whole question and answer: handlers ask from several threads, and an answer
    // carries nothing that says which question it belongs to.
    std::mutex mutex;

    bool start(const std::filesystem::path& script) {
        // in carries questions to the child's stdin, out brings its answers back. O_CLOEXEC closes
        // the original descriptors at exec, while the dup2 copies on 0 and 1 lack that flag and
        // stay open for python.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl("/usr/bin/python3", "python3", "-u", script.c_str(), static_cast<char*>(nullptr));
            // _exit skips the exit handlers and stream buffers inherited from the parent, which a
            // forked copy must not run a second time.
            _exit(127);
        }
        // The parent gives up the child's ends. If it kept the write end of out, read() in ask()
        // would see no end of file after the child died, and would block.
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = out[0];
        return true;
    }

    // Sends one line and blocks until one line is back. dump() escapes line breaks inside strings,
    // so the added one is the sole separator and both sides stay in step. Gives nullopt when the
    // pipe ends or the answer is not JSON.
    std::optional<nlohmann::json> ask(const nlohmann::json& q) {
        std::lock_guard lock(mutex);
        std::string line = q.dump() + "\n";
        size_t off = 0;
        while (off < line.size()) {
            ssize_t n = write(to, line.data() + off, line.size() - off);
            if (n <= 0) return std::nullopt;
            off += size_t(n);
        }
        char buf[4096];
        while (pending.find('\n') == std::string::npos) {
            ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending.append(buf, size_t(n));
        }
        auto nl = pending.find('\n');
        std::string answer = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // The false switches exceptions off, so text that does not parse comes back as a discarded
        // value.
        auto j = nlohmann::json::parse(answer, nullptr, false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    }

    ~Checker() {
        // Closing this end has to come before waitpid: the script's readline then returns an empty
        // string, its loop ends and the process exits. Waiting first would block for ever.
        if (to >= 0) close(to);
        if (from >= 0) close(from);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// ---- records ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) out.push_back(v);
    return out;
}

// ---- the server ----

namespace {
// The header keeps the Stopper as shared_ptr<void> because the type is local to this file. The
// cast holds as long as start() stores nothing but a Stopper there; the pointer still destroys it
// as one.
Stopper& stopper_of(const std::shared_ptr<void>& s) { return *static_cast<Stopper*>(s.get()); }
}  // namespace

namespace {
// One CA and server certificate for every fake server of a test program: making them costs three
// openssl runs, and no test needs two servers that trust apart.
TestPki shared_pki(std::string* error) {
    // Statics are initialised once, in this order, even with several threads calling: make() needs
    // the directory and the failure text to exist. A failure is kept too, so later servers report
    // the same message without running openssl again.
    static TempDir dir;
    static std::string failure;
    static TestPki pki = TestPki::make(dir.path(), &failure);
    if (!pki.ok() && error) *error = failure;
    return pki;
}
}  // namespace

FakeVarneloServer::FakeVarneloServer() : FakeVarneloServer(Options{}) {}

FakeVarneloServer::FakeVarneloServer(Options options) : options_(options) {
    skew_ = options_.clock_skew_seconds;
    pki_ = shared_pki(&error_);
    if (!pki_.ok()) return;
    // The checker must be in place before start() listens, because handlers read checker_ without
    // a lock.
    if (options_.check_dpop) {
        auto script = dir_ / "check_dpop.py";
        write_file(script, kCheckerScript);
        checker_ = std::make_unique<Checker>();
        if (!checker_->start(script)) {
            error_ = "python3 could not start";
            return;
        }
    }
    start(0);
}

FakeVarneloServer::~FakeVarneloServer() { stop(); }

std::string FakeVarneloServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeVarneloServer::route(const std::string& method, const std::string& path, FakeRoute handler) {
    // Setting the same method and path again replaces the route, also while the server runs. A
    // request that has already copied the old route out finishes with that one.
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = std::move(handler);
}

void FakeVarneloServer::reply(const std::string& method, const std::string& path, FakeReply r) {
    // The captured reply is copied for each request, so its body and chunks start afresh. State
    // shared behind a produce function, such as the counter of counted_filler, is not reset.
    route(method, path, [r](const RecordedRequest&) { return r; });
}

void FakeVarneloServer::serve_sign_in_page(const std::string& session) {
    FakeReply page(200,
                   "<!doctype html><title>Anmelden</title><form method=\"post\" action=\"/login\">"
                   "<input name=\"benutzer\" value=\"anna@firma.example\"><button>Anmelden</button></form>");
    page.content_type = "text/html";
    reply("GET", "/login", page);
    // A 303 makes the browser follow its POST with a GET. No route for "/mail" is set here, so it
    // answers 404 unless the test adds one.
    reply("POST", "/login", FakeReply(303, "", {{"Location", "/mail"},
                                                {"Set-Cookie", "vnm_session=" + session + "; Path=/; Secure; HttpOnly"},
                                                {"Set-Cookie", "theme=hell; Path=/"}}));
}

std::vector<RecordedRequest> FakeVarneloServer::requests() const {
    // The copy is taken under the lock, so the test can walk through it while handlers go on
    // recording.
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeVarneloServer::requests_to(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
        if (r.path == path) out.push_back(r);
    return out;
}

void FakeVarneloServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Takes effect for requests already on their way as well, since the handler calls server_now() for
// each proof and each Date header. At local time 1000 a skew of -120 makes both work from 880.
void FakeVarneloServer::set_clock_skew(long long seconds) { skew_ = seconds; }

long long FakeVarneloServer::server_now() const { return (long long)std::time(nullptr) + skew_.load(); }

// Builds a new library server and a new Stopper on each call, so a restart does not inherit a
// raised stop flag. On failure error_ is set and running_ stays false.
bool FakeVarneloServer::start(int port) {
    auto svr = std::make_shared<httplib::SSLServer>(pki_.server_cert.c_str(), pki_.server_key.c_str());
    if (!svr->is_valid()) {
        error_ = "TLS server could not load its certificate";
        return false;
    }
    // The handler and the chunked bodies hold their own reference, so they can still consult it
    // after stop() has reset stopper_.
    auto stop_state = std::make_shared<Stopper>();
    auto count = connections_;
    // The library takes ownership of the queue returned here.
    svr->new_task_queue = [count] { return new CountingQueue(count); };
    svr->set_keep_alive_timeout(5);
    svr->set_tcp_nodelay(true);  // else headers and body wait on each other (Nagle and delayed acks)

    auto handler = [this, stop_state](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        // Without a query find() gives npos and substr keeps the whole target; "/a?b=1" becomes
        // "/a".
        rec.path = req.target.substr(0, req.target.find('?'));
        for (const auto& [n, v] : req.headers) rec.headers.emplace_back(n, v);
        rec.body = req.body;
        rec.remote = req.remote_addr + ":" + std::to_string(req.remote_port);
        // The reply's encoding is the route's choice alone, never the library's.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");

        if (auto proof = rec.header("DPoP"); proof && checker_) {
            nlohmann::json q = {{"proof", *proof},
                                {"htm", rec.method},
                                {"htu", "https://" + rec.header("Host").value_or("") + rec.path},
                                {"now", server_now()},
                                {"tolerance", options_.iat_tolerance_seconds}};
            DpopCheck c;
            if (auto a = checker_->ask(q)) {
                // The fallbacks fill what an answer lacks: a rejected proof brings just "valid"
                // and "error", an accepted one has no "error".
                c.valid = a->value("valid", false);
                c.error = a->value("error", "");
                c.jkt = a->value("jkt", "");
                c.htm = a->value("htm", "");
                c.htu = a->value("htu", "");
                c.jti = a->value("jti", "");
                c.iat = a->value("iat", 0LL);
            } else {
                c.error = "checker did not answer";
            }
            rec.dpop = c;
        } else if (rec.header("DPoP")) {
            rec.dpop = DpopCheck{false, "not checked", {}, {}, {}, {}, 0};
        }

        // The route is copied out under the lock and called after it. A held route may block for
        // long, and a route may itself call requests() or route(); with the mutex still held, the
        // first would stall other requests and the second would deadlock.
        FakeRoute route;
        {
            std::lock_guard lock(mutex_);
            // Stored before the route runs, so the test can see a request whose reply is still
            // being held.
            requests_.push_back(rec);
            // Tried in this order, the first hit wins: HEAD /a looks for HEAD /a, then GET /a,
            // then * /a. For other methods the second key repeats the first and changes nothing.
            for (const auto& key : {std::pair{rec.method, rec.path},
                                    std::pair{rec.method == "HEAD" ? std::string("GET") : rec.method, rec.path},
                                    std::pair{std::string("*"), rec.path}}) {
                if (auto it = routes_.find(key); it != routes_.end()) {
                    route = it->second;
                    break;
                }
            }
        }
        FakeReply r;
        if (route) r = route(rec);
        else r = FakeReply(404, R"({"error":"not_found"})");

        // A stop during the delay ends the request with a bare 503, so that stop() need not sit
        // the delay out.
        if (r.delay.count() > 0 && !stop_state->wait(r.delay)) {
            res.status = 503;
            return;
        }
        res.status = r.status;
        bool has_date = false;
        for (const auto& [n, v] : r.headers) {
            // The name is compared without regard to case, so a "date" given by the route also
            // suppresses the automatic one.
            has_date |= ascii_iequals(n, "Date");
            res.headers.emplace(n, v);
        }
        if (r.date && !has_date) res.set_header("Date", http_date(server_now()));
        // The body forms exclude each other in this order: produce, then chunks, then body. The
        // encoding is applied to body alone.
        if (r.produce && r.announced) {
            // produce is captured by copy because the library pulls the body after the handler has
            // returned and r is gone. An empty piece returns false, which breaks the transfer off
            // short of the announced length; otherwise the library stops asking once that length
            // is sent.
            res.set_content_provider(*r.announced, r.content_type, [produce = r.produce](size_t, size_t, httplib::DataSink& sink) {
                std::string piece = produce();
                return !piece.empty() && sink.write(piece.data(), piece.size());
            });
            return;
        }
        if (r.produce) {
            res.set_chunked_content_provider(r.content_type, [produce = r.produce](size_t, httplib::DataSink& sink) {
                std::string piece = produce();
                if (piece.empty()) {
                    // done() sends the terminating chunk, so the client sees a complete body.
                    sink.done();
                    return true;
                }
                return sink.write(piece.data(), piece.size());
            });
            return;
        }
        if (!r.chunks.empty()) {
            // Chunks and position live on the heap for the same reason, and because copies of the
            // callback must share one position.
            auto chunks = std::make_shared<std::vector<std::pair<std::chrono::milliseconds, std::string>>>(r.chunks);
            auto next = std::make_shared<size_t>(0);
            res.set_chunked_content_provider(r.content_type, [chunks, next, stop_state](size_t, httplib::DataSink& sink) {
                if (*next >= chunks->size()) {
                    sink.done();
                    return true;
                }
                // One chunk per call: with {0 ms, "a"} and {200 ms, "b"} the first call writes "a"
                // at once, the second waits and writes "b", and the third ends the body.
                auto& [delay, piece] = (*chunks)[(*next)++];
                // Returning false leaves out the terminating chunk, so a stop looks to the client
                // like a broken stream and not like its regular end.
                if (delay.count() > 0 && !stop_state->wait(delay)) return false;
                return sink.write(piece.data(), piece.size());
            });
            return;
        }
        std::string body = r.body;
        if (r.encoding == FakeReply::Encoding::gzip) {
            body = gzip_compress(body);
            res.set_header("Content-Encoding", "gzip");
        } else if (r.encoding == FakeReply::Encoding::br) {
            body = brotli_compress(body);
            res.set_header("Content-Encoding", "br");
        }
        // An empty 204 gets neither body nor content type; other statuses get both set, even when
        // the body is empty.
        if (!body.empty() || r.status != 204) res.set_content(body, r.content_type.c_str());
    };
    // The library dispatches HEAD to the Get handlers, so HEAD needs no registration of its own.
    svr->Get(".*", handler);
    svr->Post(".*", handler);
    svr->Put(".*", handler);
    svr->Patch(".*", handler);
    svr->Delete(".*", handler);
    svr->Options(".*", handler);

    if (port == 0) {
        port = svr->bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            error_ = "bind failed";
            return false;
        }
    } else if (!svr->bind_to_port("127.0.0.1", port)) {
        error_ = "bind to the old port failed";
        return false;
    }
    port_ = port;
    server_ = svr;
    stopper_ = stop_state;
    // The thread holds its own reference, which keeps the library server alive until listening has
    // ended.
    listener_ = std::thread([svr] { svr->listen_after_bind(); });
    // stop() does nothing to a server that has not begun to listen yet, so wait for that.
    for (int i = 0; i < 5000 && !svr->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running_ = true;
    return true;
}

void FakeVarneloServer::stop() {
    // The destructor may follow an explicit stop(); the second call ends here.
    if (!running_) return;
    running_ = false;
    // Has to come before the join: the listener thread returns after its pool's workers are done,
    // and one inside a ten-second delay would hold it up that long. Replies waiting in a HeldReply
    // are not woken by this; they need release().
    if (stopper_) stopper_of(stopper_).set(true);
    if (server_) server_->stop();
    if (listener_.joinable()) listener_.join();
    server_.reset();
    stopper_.reset();
}

bool FakeVarneloServer::restart() {
    stop();
    // port_ keeps its value through stop(), so URLs handed out earlier work again.
    return start(port_);
}

// ---- held replies ----

struct HeldReply::Shared {
    FakeReply reply;
    std::mutex m;
    std::condition_variable cv;
    // Both flags go from false to true and stay there. They share one condition variable, hence
    // notify_all: a single wake-up could reach a waiter for the other flag.
    bool arrived = false, released = false;
};

HeldReply::HeldReply(FakeReply reply) : shared_(std::make_shared<Shared>()) { shared_->reply = std::move(reply); }

FakeRoute HeldReply::route() {
    // Captures the shared state and not this, so a handler still waking up keeps its mutex and
    // reply after the HeldReply is destroyed.
    return [s = shared_](const RecordedRequest&) {
        std::unique_lock lock(s->m);
        s->arrived = true;
        s->cv.notify_all();
        // Waiting gives the mutex up, so further requests can arrive and release() can get in.
        // Once released, later requests pass straight through.
        s->cv.wait(lock, [&] { return s->released; });
        return s->reply;
    };
}

void HeldReply::wait_arrived() {
    std::unique_lock lock(shared_->m);
    shared_->cv.wait(lock, [&] { return shared_->arrived; });
}

void HeldReply::release() {
    std::lock_guard lock(shared_->m);
    shared_->released = true;
    shared_->cv.notify_all();
}

// ---- helpers ----

std::function<std::string()> counted_filler(std::size_t total, std::shared_ptr<std::atomic<std::size_t>> given) {
    return [total, given] {
        // A total of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB and then an empty one, which ends
        // the body. The inner min keeps the unsigned subtraction from wrapping when the counter is
        // already beyond total.
        const std::size_t piece = std::min<std::size_t>(std::size_t(1) << 20, total - std::min(total, given->load()));
        *given += piece;
        return std::string(piece, 'x');
    };
}

std::string gzip_compress(std::string_view data) {
    z_stream zs{};
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer in place of
    // its own.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound covers the worst case, so one deflate call with Z_FINISH can take the whole
    // input; the string is then cut to the bytes written.
    std::string out(deflateBound(&zs, uLong(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string brotli_compress(std::string_view data) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    // The bound is 0 when it does not fit a size_t; the fallback keeps the buffer from being
    // empty.
    std::string out(size ? size : 64, '\0');
    // size goes in as the buffer's capacity and comes back as the number of bytes written.
    size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

std::string http_date(long long unix_seconds) {
    // HTTP dates need English names whatever the locale, which strftime would follow. Both tables
    // match the zero-based tm_wday (Sunday first) and tm_mon, so 0 seconds gives "Thu, 01 Jan 1970
    // 00:00:00 GMT".
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::time_t(unix_seconds);
    std::tm tm{};
    // Fills the caller's own tm; plain gmtime shares a static one, which handlers on several
    // threads would overwrite for each other.
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace vn::test
