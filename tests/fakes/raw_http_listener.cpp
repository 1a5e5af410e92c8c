/*
 * Runs one background thread that accepts plain-HTTP connections on loopback one at a time, reads
 * a request from each, records it and answers with the same canned reply before closing. The
 * constructor binds, listens and starts the thread; the destructor raises a flag that the thread
 * polls, joins it, and closes the listening socket after that. The recorded heads and bodies are
 * shared with the test's thread under one mutex.
 */
#include "fakes/raw_http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace vn::test {

RawHttpListener::RawHttpListener(std::string reply) : reply_(std::move(reply)) {
    auto sep = reply_.find("\r\n");
    // Goes in right behind the status line, as the first header. The client has to be told,
    // because the connection is closed after one reply.
    if (sep != std::string::npos) reply_.insert(sep + 2, "Connection: close\r\n");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed port lets the kernel choose a free one, which getsockname reads back into addr.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawHttpListener::~RawHttpListener() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> RawHttpListener::heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

std::vector<std::string> RawHttpListener::bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
}

void RawHttpListener::serve() {
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long a raised stopping_ goes unnoticed, and so how long the
        // destructor's join takes on an idle listener.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string data;
        char buf[4096];
        size_t head_end = std::string::npos;
        size_t want = 0;
        // A silent client is given up after 100 empty polls of 50 ms, about 5 seconds in total;
        // arriving data does not reset the count.
        for (int idle = 0; idle < 100 && !stopping_;) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 50) <= 0) {
                ++idle;
                continue;
            }
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, size_t(n));
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                for (const auto& [name, value] : raw_header_lines(data.substr(0, head_end))) {
                    std::string lower = name;
                    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
                    if (lower == "content-length") want = std::stoul(value);
                }
            }
            // With the blank line found at 60 and a Content-Length of 10, the request is complete
            // at 60 + 4 + 10 = 74 bytes.
            if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
        }
        // Recorded before the reply is written, so a client that has its answer finds its request
        // in heads().
        if (head_end != std::string::npos) {
            std::lock_guard lock(mutex_);
            heads_.push_back(data.substr(0, head_end));
            bodies_.push_back(data.substr(head_end + 4));
        }
        size_t off = 0;
        while (off < reply_.size()) {
            ssize_t n = ::write(c, reply_.data() + off, reply_.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        ::close(c);
    }
}

std::vector<std::pair<std::string, std::string>> raw_header_lines(const std::string& head) {
    std::vector<std::pair<std::string, std::string>> out;
    // Starting at the first line break skips the request line.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 <= head.size()) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
            out.emplace_back(line.substr(0, colon), value);
        }
        pos = end;
    }
    return out;
}

}  // namespace vn::test
