// A second start's hand-over of its arguments to the running instance: SingleInstance as the program uses
// it (the second start claims, finds the running instance and hands its argument list and working folder
// over; the running instance's listener takes it, acknowledges it and posts it to the main thread),
// against the same exchange written plainly: the lock file tried and a Unix socket connected, the same
// JSON message (texts in base64) sent, read to its end and decoded by a listener thread, one byte of
// acknowledgement, the arguments posted to the same main thread. ABBA in one benchmark, medians of single
// hand-overs, each side timed until its arguments have arrived on the main thread; "ratio" is ours over
// the plain one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "common/encoding.h"
#include "common/json.h"
#include "platform/fake_shell.h"
#include "platform/single_instance.h"
#include "testkit.h"

namespace {

using namespace vn;

// What arrived on the main thread, counted, so that a side can wait for its hand-over there.
struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t count = 0;
    void note() {
        std::lock_guard lock(m);
        ++count;
        cv.notify_all();
    }
    bool wait_past(std::uint64_t seen) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return count > seen; });
    }
    std::uint64_t now() {
        std::lock_guard lock(m);
        return count;
    }
};

std::string encode_plainly(const platform::HandOver& h) {
    json args = json::array();
    for (const auto& a : h.args) args.push_back(base64_encode(a));
    return dump_json(json{{"args", args}, {"cwd", base64_encode(h.cwd)}});
}

std::optional<platform::HandOver> decode_plainly(const std::string& text) {
    auto msg = parse_json(text);
    if (!msg || !msg->is_object() || !msg->contains("args") || !(*msg)["args"].is_array()) return std::nullopt;
    platform::HandOver h;
    for (const auto& a : (*msg)["args"]) {
        if (!a.is_string()) return std::nullopt;
        auto bytes = base64_decode(a.get<std::string>());
        if (!bytes) return std::nullopt;
        h.args.push_back(to_string(*bytes));
    }
    auto cwd = json_string(*msg, "cwd");
    auto dir = cwd ? base64_decode(*cwd) : std::nullopt;
    if (!dir) return std::nullopt;
    h.cwd = to_string(*dir);
    return h;
}

bool peer_is_ours(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// The plain listener: one blocking thread, one connection after another.
struct PlainListener {
    std::filesystem::path folder, socket_path, lock_path;
    int listener = -1;
    std::thread thread;
    std::atomic<bool> ending{false};

    PlainListener(const std::filesystem::path& dir, platform::Shell& shell, Arrivals& arrivals)
        : folder(dir / "plain"), socket_path(folder / "instance.sock"), lock_path(folder / "instance.lock") {
        std::filesystem::create_directories(folder);
        int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) std::abort();  // held until the process ends
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0)
            std::abort();
        thread = std::thread([this, &shell, &arrivals] {
            for (;;) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0 || ending) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                std::string msg;
                char buf[16384];
                ssize_t n = 0;
                bool ours = peer_is_ours(fd);
                while (ours && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) msg.append(buf, std::size_t(n));
                auto h = ours && n == 0 ? decode_plainly(msg) : std::nullopt;
                if (h) {
                    char ack = '1';
                    (void)::send(fd, &ack, 1, MSG_NOSIGNAL);
                    shell.post_to_main([&arrivals, h = std::move(*h)] { arrivals.note(); });
                }
                ::close(fd);
            }
        });
    }
    ~PlainListener() {
        ending = true;
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }

    // The second start's side.
    bool hand_over(const platform::HandOver& h) const {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
        int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0) return false;
        bool running = ::flock(lock, LOCK_EX | LOCK_NB) != 0;
        ::close(lock);
        if (!running) return false;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        bool good = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peer_is_ours(fd);
        std::string msg = encode_plainly(h);
        for (std::size_t off = 0; good && off < msg.size();) {
            ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
            good = n > 0;
            off += good ? std::size_t(n) : 0;
        }
        char ack = 0;
        good = good && ::shutdown(fd, SHUT_WR) == 0 && ::recv(fd, &ack, 1, 0) == 1 && ack == '1';
        ::close(fd);
        return good;
    }
};

void BM_SecondStartHandOver(benchmark::State& st) {
    test::TempDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    platform::FakeShell shell;
    shell.start();
    Arrivals arrivals;
    platform::SingleInstance::Options options;
    options.name = "com.varnelo.mail.bench";
    auto primary = platform::SingleInstance::claim(options);
    if (!primary || !(*primary)->is_primary()) {
        st.SkipWithError("no running instance");
        return;
    }
    (*primary)->listen(shell, [&](platform::HandOver) { arrivals.note(); });
    PlainListener plain(dir.path(), shell, arrivals);

    platform::HandOver h;
    h.args = {"/usr/bin/varnelo-mail", "mailto:anna.berg@example.org?subject=Termin%20am%20Montag",
              "/home/anna/Downloads/Rechnung März.eml"};
    h.cwd = "/home/anna";
    auto ours = [&] {
        auto seen = arrivals.now();
        auto second = platform::SingleInstance::claim(options);
        return second && !(*second)->is_primary() && (*second)->hand_over(h) && arrivals.wait_past(seen);
    };
    auto theirs = [&] {
        auto seen = arrivals.now();
        return plain.hand_over(h) && arrivals.wait_past(seen);
    };
    auto [ours_us, plain_us] = bench::alternate_medians(st, ours, theirs);
    st.counters["ours_us"] = ours_us;
    st.counters["plain_us"] = plain_us;
    st.counters["ratio"] = plain_us > 0 ? ours_us / plain_us : 0;
    primary->reset();
    shell.stop();
}
BENCHMARK(BM_SecondStartHandOver)->UseRealTime();

}  // namespace
