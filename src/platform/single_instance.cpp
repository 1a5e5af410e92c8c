#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/encoding.h"
#include "common/json.h"

namespace vn::platform {

namespace {

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A folder only we can enter: created 0700, refused when it is a link, no folder, or someone else's.
Status ensure_private_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail("io", os_error("mkdir"));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("unsafe_folder", os_error(path.c_str()));
    struct stat st {};
    bool good = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (good && (st.st_mode & 077) != 0) good = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!good) return fail("unsafe_folder", path.string() + " is not a private folder of this user");
    return ok();
}

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    return addr;
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Texts travel as base64 so that file names that are not UTF-8 survive.
std::string encode(const HandOver& h) {
    json args = json::array();
    for (auto& a : h.args) args.push_back(base64_encode(a));
    return dump_json(json{{"args", args}, {"cwd", base64_encode(h.cwd)}});
}

std::optional<HandOver> decode(std::string_view text) {
    auto msg = parse_json(text);
    if (!msg || !msg->is_object()) return std::nullopt;
    auto args = msg->find("args");
    auto cwd = json_string(*msg, "cwd");
    if (args == msg->end() || !args->is_array() || !cwd) return std::nullopt;
    HandOver h;
    for (auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        auto bytes = base64_decode(a.get<std::string>());
        if (!bytes) return std::nullopt;
        h.args.push_back(to_string(*bytes));
    }
    auto dir = base64_decode(*cwd);
    if (!dir) return std::nullopt;
    h.cwd = to_string(*dir);
    return h;
}

}  // namespace

Result<std::filesystem::path> SingleInstance::folder(const std::string& name) {
    std::filesystem::path dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        dir = std::filesystem::path(runtime) / name;
    } else {
        dir = std::filesystem::path("/tmp") / (name + "-" + std::to_string(::geteuid()));
    }
    auto made = ensure_private_folder(dir);
    if (!made) return std::unexpected(made.error());
    return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const Options& options) {
    auto dir = folder(options.name);
    if (!dir) return std::unexpected(dir.error());
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->options_ = options;
    self->socket_path_ = *dir / "instance.sock";
    if (self->socket_path_.native().size() >= sizeof(sockaddr_un::sun_path))
        return fail("path_too_long", self->socket_path_.string());
    auto lock_path = *dir / "instance.lock";
    auto addr = socket_address(self->socket_path_);

    // The lock decides who runs; the kernel drops it with a process that dies, so a socket left behind
    // without a listener is simply taken over.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (self->lock_fd_ < 0) {
            self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (self->lock_fd_ < 0) return fail("io", os_error("open lock"));
        }
        if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(self->socket_path_.c_str());
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail("io", os_error("socket"));
            self->socket_fd_ = fd;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("io", os_error("bind"));
            if (::listen(fd, 16) != 0) return fail("io", os_error("listen"));
            if (::pipe2(self->wake_pipe_, O_CLOEXEC) != 0) return fail("io", os_error("pipe"));
            self->primary_ = true;
            return self;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail("io", os_error("socket"));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            if (!peer_is_us(fd)) {
                ::close(fd);
                return fail("foreign_instance", "the running instance belongs to another user");
            }
            ::close(self->lock_fd_);
            self->lock_fd_ = -1;
            self->socket_fd_ = fd;
            return self;
        }
        ::close(fd);
        // The lock holder has not started listening yet, or is just ending: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail("no_instance", "an instance holds the lock but does not listen");
}

SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        char c = 1;
        ssize_t n = ::write(wake_pipe_[1], &c, 1);
        (void)n;
        thread_.join();
    }
    if (primary_) ::unlink(socket_path_.c_str());
    for (int fd : {socket_fd_, lock_fd_, wake_pipe_[0], wake_pipe_[1]})
        if (fd >= 0) ::close(fd);
}

Status SingleInstance::hand_over(const HandOver& h) {
    if (primary_ || socket_fd_ < 0) return fail("not_secondary", "this is the running instance");
    std::string msg = encode(h);
    if (msg.size() > options_.max_message) return fail("too_large", "the argument list is too long");
    set_timeouts(socket_fd_, 10);
    size_t off = 0;
    while (off < msg.size()) {
        ssize_t n = ::send(socket_fd_, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("io", os_error("send"));
        off += size_t(n);
    }
    ::shutdown(socket_fd_, SHUT_WR);
    char ack = 0;
    ssize_t n;
    do {
        n = ::recv(socket_fd_, &ack, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || ack != '1') return fail("refused", "the running instance did not take the hand-over");
    return ok();
}

void SingleInstance::listen(Shell& shell, std::function<void(HandOver)> on_hand_over) {
    if (!primary_ || thread_.joinable()) return;
    thread_ = std::thread([this, &shell, cb = std::move(on_hand_over)] { serve(shell, cb); });
}

void SingleInstance::serve(Shell& shell, const std::function<void(HandOver)>& on_hand_over) {
    for (;;) {
        pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int fd = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        take_one(fd, shell, on_hand_over);
        ::close(fd);
    }
}

void SingleInstance::take_one(int fd, Shell& shell, const std::function<void(HandOver)>& on_hand_over) {
    if (!peer_is_us(fd)) return;
    // A peer that stalls must not hold the door for long.
    set_timeouts(fd, 5);
    std::string msg;
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        msg.append(buf, size_t(n));
        if (msg.size() > options_.max_message) return;
    }
    auto h = decode(msg);
    if (!h) return;
    char ack = '1';
    ssize_t sent = ::send(fd, &ack, 1, MSG_NOSIGNAL);
    (void)sent;
    shell.post_to_main([cb = on_hand_over, h = std::move(*h)]() mutable { cb(std::move(h)); });
}

}  // namespace vn::platform
