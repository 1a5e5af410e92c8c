// A plain-HTTP listener on 127.0.0.1 (ephemeral port) that keeps each request's head byte for byte:
// header order, spelling and empty values, which a full server library normalises away.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vn::test {

class RawHttpListener {
public:
    // Every request gets `reply` (a whole HTTP/1.1 answer, "Connection: close" is added to its head).
    explicit RawHttpListener(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    ~RawHttpListener();
    RawHttpListener(const RawHttpListener&) = delete;
    RawHttpListener& operator=(const RawHttpListener&) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The request heads (request line and header lines, up to the blank line) and bodies received so far.
    std::vector<std::string> heads() const;
    std::vector<std::string> bodies() const;

private:
    void serve();

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_, bodies_;
};

// The header lines of a raw head as (name, value) pairs in order; the value keeps its spelling.
std::vector<std::pair<std::string, std::string>> raw_header_lines(const std::string& head);

}  // namespace vn::test
