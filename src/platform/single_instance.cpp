/*
 * Lets one process per user and name be the running instance and passes the arguments of later
 * starts to it over a Unix socket. claim takes a file lock and listens, or connects to the lock's
 * holder; reach only connects. In the running instance, listen starts a thread in which serve
 * gathers each connection's bytes until end of stream, and take_one decodes, acknowledges and
 * posts them to the main thread. A later start calls hand_over, which sends the message and waits
 * for the acknowledgement. primary_ tells the two roles apart.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/encoding.h"
#include "common/json.h"
#include "common/threads.h"

namespace vn::platform {

namespace {

// Reads errno, so it has to be called before anything else can change it.
std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A folder only we can enter: created 0700, refused when it is a link, no folder, or someone else's.
Status ensure_own_folder(const std::filesystem::path& path) {
    // An existing folder is normal after an earlier start; the checks below decide whether it will
    // do.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(ErrorKind::io, os_error("mkdir"));
    // Owner, type and mode are checked and changed through this one descriptor, so they concern
    // the same folder even if the path is replaced meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_coded(ErrorKind::refused, "unsafe_folder", os_error(path.c_str()));
    struct stat st {};
    bool good = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // Our own folder with wider rights, say 0755, is tightened to 0700 instead of refused.
    if (good && (st.st_mode & 077) != 0) good = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!good) return fail_coded(ErrorKind::refused, "unsafe_folder", path.string() + " is not a private folder of this user");
    return ok();
}

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the terminating zero too. The caller must have checked that the path is shorter than
    // sun_path, as claim and reach do.
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    return addr;
}

// Asks the kernel for the peer's user id, which the peer cannot choose in its message. A failed
// query counts as a foreign peer.
bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

using HandOverClock = std::chrono::steady_clock;

// The whole hand-over, from accepting the connection to the acknowledgement, gets this long; a second
// start waits longer, so that a running instance that is merely slow still takes it.
constexpr auto kHandOverLimit = std::chrono::seconds(5);
constexpr auto kSecondStartWait = std::chrono::seconds(20);
// Connections served side by side at most; beyond that the oldest is dropped.
constexpr size_t kMaxWaiting = 64;

// Milliseconds left until `deadline` for poll, at least 0.
int poll_timeout(HandOverClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - HandOverClock::now()).count();
    // The cast drops fractions of a millisecond; adding 1 keeps poll from returning early and
    // spinning when, say, 0.4 ms are left. The upper bound keeps the value within int, and callers
    // loop, so a wait cut short at 60 seconds simply goes on.
    return int(std::clamp<long long>(left + 1, 0, 60'000));
}

// Waits until `fd` is ready for `events` or the deadline passes; false on the deadline or an error.
bool wait_ready(int fd, short events, HandOverClock::time_point deadline) {
    for (;;) {
        // A poll that timed out or was interrupted comes back here, so this is where the deadline
        // ends the wait.
        if (HandOverClock::now() >= deadline) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, poll_timeout(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // Hang-up and error events count as ready as well; the send or recv that follows reports
        // what happened.
        if (n > 0) return true;
    }
}

// Texts travel as base64 so that file names that are not UTF-8 survive.
std::string encode(const HandOver& h) {
    json args = json::array();
    for (auto& a : h.args) args.push_back(base64_encode(a));
    json msg{{"args", args}, {"cwd", base64_encode(h.cwd)}};
    // Sent as plain text, unlike the rest, because decode accepts only printable ASCII here. The
    // member is left out when there is no token.
    if (!h.startup_id.empty()) msg["startup_id"] = h.startup_id;
    return dump_json(msg);
}

std::optional<HandOver> decode(std::string_view text) {
    auto msg = parse_json(text);
    if (!msg || !msg->is_object()) return std::nullopt;
    auto args = msg->find("args");
    auto cwd = json_string(*msg, "cwd");
    if (args == msg->end() || !args->is_array() || !cwd) return std::nullopt;
    HandOver h;
    for (auto& a : *args) {
        // One bad argument rejects the whole message, so a shortened argument list is never handed
        // on.
        if (!a.is_string()) return std::nullopt;
        auto bytes = base64_decode(a.get<std::string>());
        if (!bytes) return std::nullopt;
        h.args.push_back(to_string(*bytes));
    }
    auto dir = base64_decode(*cwd);
    if (!dir) return std::nullopt;
    h.cwd = to_string(*dir);
    // A token is printable ASCII without blanks by the launchers' rules; anything else is dropped, not
    // handed to the desktop.
    if (auto id = json_string(*msg, "startup_id"); id && id->size() <= 512 &&
                                                  std::ranges::all_of(*id, [](char c) { return c > ' ' && c < 0x7f; }))
        h.startup_id = *id;
    return h;
}

}  // namespace

Result<std::filesystem::path> SingleInstance::folder(const std::string& name) {
    std::filesystem::path dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path is used. Otherwise the folder lies in /tmp, which users share, so the
    // user id becomes part of its name: "app" for user 1000 gives /tmp/app-1000.
    if (runtime && runtime[0] == '/') {
        dir = std::filesystem::path(runtime) / name;
    } else {
        dir = std::filesystem::path("/tmp") / (name + "-" + std::to_string(::geteuid()));
    }
    auto made = ensure_own_folder(dir);
    if (!made) return std::unexpected(made.error());
    return dir;
}

// Returns either the running instance, with the lock held and the socket listening, or a secondary
// one connected to it. Early error returns need no cleanup for descriptors already stored in
// `self`, since its destructor closes them.
Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const Options& options) {
    auto dir = folder(options.name);
    if (!dir) return std::unexpected(dir.error());
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->options_ = options;
    self->socket_path_ = *dir / "instance.sock";
    // Equal length is too long already, because the terminating zero needs a byte of its own.
    if (self->socket_path_.native().size() >= sizeof(sockaddr_un::sun_path))
        return fail_coded(ErrorKind::invalid, "path_too_long", self->socket_path_.string());
    auto lock_path = *dir / "instance.lock";
    auto addr = socket_address(self->socket_path_);

    // The lock decides who runs; the kernel drops it with a process that dies, so a socket left behind
    // without a listener is simply taken over.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The lock file is opened on the first attempt and the descriptor kept for the following
        // ones.
        if (self->lock_fd_ < 0) {
            self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (self->lock_fd_ < 0) return fail(ErrorKind::io, os_error("open lock"));
        }
        // Holding the lock proves that no other instance is alive, so the socket file can go. It
        // has to go, because bind fails on an existing name.
        if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(self->socket_path_.c_str());
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail(ErrorKind::io, os_error("socket"));
            self->socket_fd_ = fd;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(ErrorKind::io, os_error("bind"));
            if (::listen(fd, 64) != 0) return fail(ErrorKind::io, os_error("listen"));
            // Accepted in a loop until none is left: the listener never blocks on it.
            if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return fail(ErrorKind::io, os_error("fcntl"));
            if (::pipe2(self->wake_pipe_, O_CLOEXEC) != 0) return fail(ErrorKind::io, os_error("pipe"));
            // Set only after every step has succeeded, since primary_ allows listen and makes the
            // destructor remove the socket file.
            self->primary_ = true;
            return self;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(ErrorKind::io, os_error("socket"));
        // Fails while the socket file is absent or has no listener, which leads to the next
        // attempt.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            if (!peer_is_us(fd)) {
                ::close(fd);
                return fail_coded(ErrorKind::refused, "foreign_instance", "the running instance belongs to another user");
            }
            ::close(self->lock_fd_);
            // A secondary instance needs only the connection. The -1 keeps the destructor from
            // closing the same number again.
            self->lock_fd_ = -1;
            self->socket_fd_ = fd;
            return self;
        }
        ::close(fd);
        // The lock holder has not started listening yet, or is just ending: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached after 100 attempts with 20 ms between them, so after about two seconds.
    return fail_coded(ErrorKind::not_found, "no_instance", "an instance holds the lock but does not listen");
}

// Never touches the lock, so the result is a secondary instance whose only use is hand_over.
Result<std::unique_ptr<SingleInstance>> SingleInstance::reach(const std::filesystem::path& socket, const Options& options) {
    if (socket.native().size() >= sizeof(sockaddr_un::sun_path))
        return fail_coded(ErrorKind::invalid, "path_too_long", socket.string());
    auto addr = socket_address(socket);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(ErrorKind::io, os_error("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The error text is built before close, which may change errno.
        Status failed = fail_coded(ErrorKind::not_found, "no_instance", os_error(socket.c_str()));
        ::close(fd);
        return std::unexpected(failed.error());
    }
    if (!peer_is_us(fd)) {
        ::close(fd);
        return fail_coded(ErrorKind::refused, "foreign_instance", "the running instance belongs to another user");
    }
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->options_ = options;
    self->socket_path_ = socket;
    self->socket_fd_ = fd;
    return self;
}

SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        // The byte makes the wake pipe readable, which ends the loop in serve. The thread must be
        // joined before the descriptors it polls are closed below.
        char c = 1;
        ssize_t n = ::write(wake_pipe_[1], &c, 1);
        (void)n;
        thread_.join();
    }
    // Only the running instance removes the socket file; a secondary one would cut off the
    // instance it talked to. The lock is still held here, so no successor can have bound a new
    // socket under this name yet.
    if (primary_) ::unlink(socket_path_.c_str());
    for (int fd : {socket_fd_, lock_fd_, wake_pipe_[0], wake_pipe_[1]})
        if (fd >= 0) ::close(fd);
}

namespace {

enum class Exchange { taken, dropped, failed };

// One attempt on a connection: the message, then the acknowledgement. `dropped`: the running instance let
// the connection go without taking it (it was busy with other peers), so a new connection may do better.
Exchange exchange_once(int fd, const std::string& msg, HandOverClock::time_point deadline) {
    size_t off = 0;
    while (off < msg.size()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return Exchange::failed;
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal that would end the
        // process. A send may take only part of the message, and `off` marks where the next one
        // goes on.
        ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return Exchange::dropped;
        if (n <= 0) return Exchange::failed;
        off += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    // With the sending side shut, serve sees end of stream and knows that the message is complete.
    // The receiving side stays open for the one-byte answer.
    for (;;) {
        if (!wait_ready(fd, POLLIN, deadline)) return Exchange::failed;
        char ack = 0;
        ssize_t n = ::recv(fd, &ack, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n == 1 && ack == '1') return Exchange::taken;
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return Exchange::dropped;
        return Exchange::failed;
    }
}

}  // namespace

Status SingleInstance::hand_over(const HandOver& h) {
    // A refused hand-over leaves socket_fd_ at -1, so a further call on the same object ends here
    // too.
    if (primary_ || socket_fd_ < 0) return fail_coded(ErrorKind::unsupported, "not_secondary", "this is the running instance");
    std::string msg = encode(h);
    // Measured on the encoded message, which base64 makes about a third longer than the raw texts;
    // serve applies its own limit to the same bytes.
    if (msg.size() > options_.max_message) return fail_coded(ErrorKind::invalid, "too_large", "the argument list is too long");
    // One deadline for the whole hand-over, however many connections it takes: a running instance that
    // drops a connection while others crowd it gets asked again.
    const auto deadline = HandOverClock::now() + kSecondStartWait;
    auto refused = [] { return fail(ErrorKind::refused, "the running instance did not take the hand-over"); };
    auto pause = std::chrono::milliseconds(20);
    const auto addr = socket_address(socket_path_);
    for (;;) {
        if (socket_fd_ >= 0) {
            Exchange done = exchange_once(socket_fd_, msg, deadline);
            if (done == Exchange::taken) return ok();
            ::close(socket_fd_);
            socket_fd_ = -1;
            // Covers a passed deadline and unexpected errors; only a dropped connection is worth a
            // new one.
            if (done == Exchange::failed) return refused();
        }
        // Gives up now if the pause would reach the deadline, rather than sleeping through the
        // rest.
        if (HandOverClock::now() + pause >= deadline) return refused();
        std::this_thread::sleep_for(pause);
        // The pauses grow 20, 40, 80, 160, 320 and then stay at 500 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(ErrorKind::io, os_error("socket"));
        // The new peer is checked before any byte of the message goes out. A failed connect is
        // retried until the deadline, since the instance may be restarting.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || !peer_is_us(fd)) {
            ::close(fd);
            continue;
        }
        socket_fd_ = fd;
    }
}

void SingleInstance::listen(Shell& shell, std::function<void(HandOver)> on_hand_over) {
    // Does nothing on a secondary instance or when the thread already runs; a second callback is
    // ignored.
    if (!primary_ || thread_.joinable()) return;
    // The thread keeps a reference to the shell, which must therefore outlive this object; the
    // destructor's join covers `this`.
    thread_ = start_thread("Einzelinstanz", [this, &shell, cb = std::move(on_hand_over)] { serve(shell, cb); });
}

// Every connection is served side by side with one deadline for its whole hand-over, so a peer that
// sends slowly, garbage or nothing holds up no one but itself.
void SingleInstance::serve(Shell& shell, const std::function<void(HandOver)>& on_hand_over) {
    struct Waiting {
        int fd;
        HandOverClock::time_point deadline;
        std::string msg;
    };
    std::vector<Waiting> waiting;
    auto drop = [](Waiting& w) {
        ::close(w.fd);
        // Only marks the entry. Removing it here would shift the entries that the loop below pairs
        // with `fds` by index.
        w.fd = -1;
    };
    for (;;) {
        // Rebuilt in each round: 0 is the listener, 1 the wake pipe, and i + 2 belongs to
        // waiting[i].
        std::vector<pollfd> fds{{socket_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        HandOverClock::time_point first_deadline = HandOverClock::time_point::max();
        for (auto& w : waiting) {
            fds.push_back({w.fd, POLLIN, 0});
            first_deadline = std::min(first_deadline, w.deadline);
        }
        // With no open connection poll waits without limit; otherwise it wakes for the earliest
        // deadline.
        int timeout = waiting.empty() ? -1 : poll_timeout(first_deadline);
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;

        for (size_t i = 0; i < waiting.size(); ++i) {
            if (!fds[i + 2].revents) continue;
            Waiting& w = waiting[i];
            char buf[16384];
            for (;;) {
                ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (n < 0) {
                    drop(w);
                    break;
                }
                // The sender has shut its side, so the message is whole and can be decoded.
                if (n == 0) {
                    take_one(w.fd, w.msg, shell, on_hand_over);
                    drop(w);
                    break;
                }
                w.msg.append(buf, size_t(n));
                // Tested after each append, so a message exceeds the limit by at most one buffer
                // before it is dropped.
                if (w.msg.size() > options_.max_message) {
                    drop(w);
                    break;
                }
            }
        }
        // Deadlines are checked after reading, so a message completed in this round is still taken
        // even if its time has just run out.
        const auto now = HandOverClock::now();
        for (auto& w : waiting)
            if (w.fd >= 0 && now >= w.deadline) drop(w);
        std::erase_if(waiting, [](const Waiting& w) { return w.fd < 0; });

        // New connections are accepted only after the walk over `waiting`, because adding or
        // erasing entries earlier would break their pairing with `fds`.
        if (fds[0].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                if (!peer_is_us(fd)) {
                    ::close(fd);
                    continue;
                }
                // New entries go to the back, so the front is the oldest. Its sender sees the
                // connection close without an answer and tries again.
                if (waiting.size() >= kMaxWaiting) {
                    ::close(waiting.front().fd);
                    waiting.erase(waiting.begin());
                }
                waiting.push_back({fd, HandOverClock::now() + kHandOverLimit, {}});
            }
        }
    }
    for (auto& w : waiting) ::close(w.fd);
}

void SingleInstance::take_one(int fd, const std::string& msg, Shell& shell,
                              const std::function<void(HandOver)>& on_hand_over) {
    auto h = decode(msg);
    // A message that cannot be decoded gets no answer; serve closes the connection after this
    // call.
    if (!h) return;
    char ack = '1';
    // The answer confirms receipt, not that the handler has run. The hand-over goes ahead even if
    // this send fails, for example because the sender has gone.
    ssize_t sent = ::send(fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
    // The task owns copies of the callback and the hand-over, so it can still run after the
    // serving thread has ended.
    shell.post_to_main([cb = on_hand_over, h = std::move(*h)]() mutable { cb(std::move(h)); });
}

}  // namespace vn::platform
