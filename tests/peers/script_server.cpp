/*
 * Plays a fixed list of steps to a single client on a loopback port, in plain TCP or TLS, and
 * records what it reads. The script runs in play() on its own thread, while the test steers it
 * through two flag sets, one for holding and one for the mark, each with its own mutex and
 * condition variable. The recorded lines have no lock, so finish() joins the thread before handing
 * them out.
 */
#include "peers/script_server.h"

#include <poll.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vn::test {

ScriptServer::ScriptServer(std::vector<Step> steps, bool tls_first, const std::string& san)
    : steps_(std::move(steps)), tls_first_(tls_first) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that goes away mid-write ends the script, not the test
    cert_ = TestCa::trusted().issue(dir_.path(), san);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still 0, so bind lets the system pick one and getsockname reads
    // it back.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error_ = "listen failed";
        return;
    }
    port_ = ntohs(a.sin_port);
    // Started last, since play() uses the certificate and the listener. After a failed listen
    // there is no thread, and joinable() is false in the destructor.
    thread_ = std::thread([this] { play(); });
}

ScriptServer::~ScriptServer() {
    // The thread may be blocked in a hold, in accept or in a read; the release and the two
    // shutdowns wake it from these, so they must come before the join.
    release();
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (int c = connection_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);  // a stalled script ends with the test
    if (!joined_ && thread_.joinable()) thread_.join();
    // Closed only after the join, because play() uses this descriptor.
    if (listener_ >= 0) ::close(listener_);
}

// Also returns when the script ended early or accept failed, so a return alone does not prove that
// a hold step was reached.
void ScriptServer::wait_held() {
    std::unique_lock lock(hold_mutex_);
    hold_changed_.wait(lock, [this] { return held_; });
}

void ScriptServer::release() {
    {
        std::lock_guard lock(hold_mutex_);
        // The flag is never reset: a release that comes before the hold step lets the script pass
        // straight through it, and later hold steps do not wait either.
        released_ = true;
    }
    hold_changed_.notify_all();
}

bool ScriptServer::connection_waits(std::chrono::milliseconds limit) const {
    // A listening socket polls readable when a connection is queued. play() accepts just one, so a
    // second client stays in the queue and is seen here without being accepted.
    pollfd p{listener_, POLLIN, 0};
    return ::poll(&p, 1, int(limit.count())) == 1;
}

bool ScriptServer::reached_mark(std::chrono::milliseconds limit) {
    std::unique_lock lock(mark_mutex_);
    return mark_reached_.wait_for(lock, limit, [this] { return marked_; });
}

std::vector<std::string> ScriptServer::finish() {
    // Blocks until the script ends, so a script with a hold step needs release() first.
    if (!joined_ && thread_.joinable()) thread_.join();
    joined_ = true;
    return lines_;
}

void ScriptServer::play() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        std::lock_guard lock(hold_mutex_);
        // Wakes a test in wait_held(), which would otherwise wait for a script that never began.
        held_ = true;
        hold_changed_.notify_all();
        return;
    }
    // Published so that the destructor can shut the connection down under a blocked read.
    connection_ = fd;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string pending, tag = "*";
    // Once ssl is set, put and get go through TLS. A failed handshake returns false, which ends
    // the script.
    auto start_tls = [&] {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, cert_.cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, cert_.key.c_str(), SSL_FILETYPE_PEM);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        pending.clear();
        return SSL_accept(ssl) == 1;
    };
    auto put = [&](const std::string& s) {
        if (ssl) return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0;
        return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    };
    auto get = [&](char* buf, int n) -> int {
        if (ssl) return SSL_read(ssl, buf, n);
        return static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0));
    };
    bool alive = !tls_first_ || start_tls();
    for (const auto& step : steps_) {
        if (!alive) break;
        switch (step.kind) {
        case Step::Kind::send:
            alive = put(step.text);
            break;
        case Step::Kind::reply:
            // The tag is that of the last line read: after "a1 NOOP", the text "OK done" goes out
            // as "a1 OK done". Before any read it is "*".
            alive = put(tag + " " + step.text + "\r\n");
            break;
        case Step::Kind::read: {
            // One byte at a time past the line end would be read by nobody: a TLS switch must not eat it.
            std::string line;
            char c;
            while (alive) {
                int n = get(&c, 1);
                if (n <= 0) {
                    alive = false;
                    break;
                }
                line.push_back(c);
                if (c == '\n') break;
            }
            if (!alive) break;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            lines_.push_back(line);
            tag = line.substr(0, line.find(' '));
            break;
        }
        case Step::Kind::literal: {
            std::string last = lines_.empty() ? std::string() : lines_.back();
            auto open = last.rfind('{');
            // The size comes from the last recorded line: "a2 APPEND INBOX {310}" gives 310, as
            // strtoul stops at the closing brace, and 312 bytes are read.
            std::size_t size = open == std::string::npos ? 0 : std::strtoul(last.c_str() + open + 1, nullptr, 10);
            std::string bytes;
            char buf[4096];
            // The literal, then its CR LF.
            while (alive && bytes.size() < size + 2) {
                // Capped at what is still missing, so that bytes of the next command stay unread.
                int n = get(buf, static_cast<int>(std::min(sizeof buf, size + 2 - bytes.size())));
                if (n <= 0) alive = false;
                else bytes.append(buf, static_cast<std::size_t>(n));
            }
            // The tag is left alone, so a reply after the literal still answers the command that
            // announced it.
            if (alive) lines_.push_back(bytes.substr(0, size));
            break;
        }
        case Step::Kind::tls:
            alive = start_tls();
            break;
        case Step::Kind::stall: {
            char buf[4096];
            // Swallows input without answering until the client leaves or the destructor shuts the
            // connection down.
            while (get(buf, sizeof buf) > 0) {
            }
            alive = false;
            break;
        }
        case Step::Kind::close:
            alive = false;
            break;
        case Step::Kind::mark: {
            std::lock_guard lock(mark_mutex_);
            marked_ = true;
            mark_reached_.notify_all();
            break;
        }
        case Step::Kind::refuse:
            ::shutdown(listener_, SHUT_RDWR);
            alive = false;
            break;
        case Step::Kind::hold: {
            std::unique_lock lock(hold_mutex_);
            held_ = true;
            hold_changed_.notify_all();
            hold_changed_.wait(lock, [this] { return released_; });
            break;
        }
        }
    }
    {
        // A script that ended before its hold step does not keep the test waiting for it.
        std::lock_guard lock(hold_mutex_);
        held_ = true;
    }
    hold_changed_.notify_all();
    if (ssl) {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // Reset before the close, so that a destructor loading it later does not shut down a
    // descriptor number already reused.
    connection_ = -1;
    ::close(fd);
}

}  // namespace vn::test
