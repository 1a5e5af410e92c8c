// A scripted server for the odd cases no real server shows: it accepts one connection on 127.0.0.1 and
// plays its steps in order: send bytes, read one line or literal, answer with the tag of the line read last, switch
// to TLS, stall, close. Every line it read is kept for the test.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/test_ca.h"

namespace vn::test {

struct Step {
    enum class Kind { send, read, literal, reply, tls, stall, close, refuse, hold, mark };
    Kind kind;
    std::string text;

    static Step send(std::string bytes) { return {Kind::send, std::move(bytes)}; }
    static Step read() { return {Kind::read, {}}; }
    // The literal the line read last announced ("{N}" at its end): N bytes and the line end after them,
    // kept as one more line read. Send the continuation before it.
    static Step literal() { return {Kind::literal, {}}; }
    // "<tag of the last line read> <text>\r\n"
    static Step reply(std::string text) { return {Kind::reply, std::move(text)}; }
    static Step tls() { return {Kind::tls, {}}; }
    // Sends nothing more and waits until the client goes away.
    static Step stall() { return {Kind::stall, {}}; }
    static Step close() { return {Kind::close, {}}; }
    // Closes the connection and stops listening: a new connection is refused at once.
    static Step refuse() { return {Kind::refuse, {}}; }
    // Waits until the test calls release(), so that it can act while the client waits for the next bytes.
    static Step hold() { return {Kind::hold, {}}; }
    // Tells a test waiting in reached_mark() that the script got here.
    static Step mark() { return {Kind::mark, {}}; }
};

class ScriptServer {
public:
    // With `tls_first` the connection is TLS from its first byte. The certificate is for `san`.
    explicit ScriptServer(std::vector<Step> steps, bool tls_first = false, const std::string& san = "IP:127.0.0.1");
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Waits for the script to end (the client's side must be done or gone) and gives the lines read.
    std::vector<std::string> finish();
    const std::string& error() const { return error_; }
    // Until the script has reached a hold step (or ended).
    void wait_held();
    // Lets the script go on past its hold step; also done when the server goes away.
    void release();
    // Whether a further connection waits within `limit`: after the script the server still listens but
    // takes none, so such a client hears nothing, ever.
    bool connection_waits(std::chrono::milliseconds limit) const;
    // Whether the script reaches its mark step within `limit`.
    bool reached_mark(std::chrono::milliseconds limit);

private:
    void play();

    std::vector<Step> steps_;
    bool tls_first_;
    int listener_ = -1;
    std::atomic<int> connection_{-1};
    std::uint16_t port_ = 0;
    TempDir dir_;
    ServerCert cert_;
    std::string error_;
    std::vector<std::string> lines_;
    std::thread thread_;
    bool joined_ = false;
    std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    bool held_ = false, released_ = false;
    std::mutex mark_mutex_;
    std::condition_variable mark_reached_;
    bool marked_ = false;
};

}  // namespace vn::test
