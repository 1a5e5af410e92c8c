// PipeShell in the test's own process, over real pipes: what the program itself does not reach yet
// (cookie reads, further ops, handlers' decisions, tray, actions).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/encoding.h"
#include "platform/file_revealer.h"
#include "platform/notifier.h"
#include "platform/pipe_shell.h"

namespace vn::platform {
namespace {

// Runs a PipeShell on a thread of this process and plays its driver over two pipes, one JSON
// object per line in each direction. A test registers what must exist early, calls start(), then
// sends lines or calls the shell and compares what line() returns. Because lines are compared in
// sequence, a missing, extra or reordered line fails the test. The loop ends by a quit, an exit
// call, the last window closing or a closed pipe, and code_ may be read once loop_ has been
// joined.
class PipeShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        to_shell_ = in[1];
        from_shell_ = out[0];
        PipeShell::Options o;
        o.in_fd = in[0];
        o.out_fd = out[1];
        // The shell's ends are kept here because the fixture closes them itself, after the shell
        // is gone. The test for overlong lines also builds a second shell on them.
        shell_fds_ = {in[0], out[1]};
        shell_ = std::make_unique<PipeShell>(o);
    }
    void TearDown() override {
        // End of input makes a loop that is still running finish; without it the join below would
        // wait forever. The shell is destroyed after the join because the loop thread is still
        // inside its run().
        close_input();
        if (loop_.joinable()) loop_.join();
        shell_.reset();
        for (int fd : {shell_fds_.first, shell_fds_.second, from_shell_}) close(fd);
    }
    // Starts the loop and returns once the shell has reported "ready", so whatever on_ready set up
    // is in place before the first line is sent. Lines written during that step are kept in early_
    // for tests that want to look at them.
    void start(std::function<void()> on_ready = {}) {
        loop_ = std::thread([this, on_ready] { code_ = shell_->run(on_ready); });
        // What the ready step wrote comes before "ready".
        for (auto l = line(); l != R"({"op":"ready"})"; l = line()) {
            // JSON lines start with a brace, so a leading "<" is one of line()'s own markers for a
            // timeout or the end. Without this check the loop would go on after the shell had
            // died.
            ASSERT_FALSE(l.starts_with("<")) << l;
            early_.push_back(parse_json(l).value_or(nullptr));
        }
    }
    // Adds the final newline, so a caller can pass several lines joined by newlines and have them
    // go out in a single write. On a full pipe the write blocks until the shell has read enough.
    void send(const std::string& l) {
        std::string data = l + "\n";
        ASSERT_EQ(write(to_shell_, data.data(), data.size()), ssize_t(data.size()));
    }
    void close_input() {
        if (to_shell_ >= 0) close(to_shell_);
        // Marks the end as closed, so TearDown can call this again without closing a descriptor
        // number that may since have been given to something else.
        to_shell_ = -1;
    }
    // Returns the next line without its newline. One read may bring several lines or part of one,
    // so the rest stays in buffer_ for the next call. "<nothing>" means that no data came for 60
    // seconds, "<end>" that the pipe was closed or could not be read.
    std::string line() {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            pollfd p{from_shell_, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) return "<nothing>";
            char buf[4096];
            ssize_t n = read(from_shell_, buf, sizeof buf);
            if (n <= 0) return "<end>";
            buffer_.append(buf, size_t(n));
        }
    }
    // Unparsable text is reported with the line itself and yields null, so the test goes on to its
    // own checks instead of crashing.
    json line_json() {
        auto l = line();
        auto j = parse_json(l);
        EXPECT_TRUE(j) << l;
        return j.value_or(nullptr);
    }

    std::unique_ptr<PipeShell> shell_;
    std::thread loop_;
    // Holds run()'s result; -1 means that run() has not returned. It is written on the loop thread
    // without a lock, hence the join before reading.
    int code_ = -1;
    int to_shell_ = -1;
    int from_shell_ = -1;
    // The end the shell reads from comes first, the one it writes to second.
    std::pair<int, int> shell_fds_;
    std::string buffer_;
    // Lines the shell wrote before "ready", parsed and in order.
    std::vector<json> early_;
};

WindowSpec main_spec() {
    WindowSpec s;
    s.label = "main";
    s.url = "https://varnelo-app-ui.localhost/mail";
    return s;
}

TEST_F(PipeShellTest, ActionsAreWrittenAsLines) {
    start([&] { ASSERT_TRUE(shell_->create_window(main_spec())); });
    // The failed call writes no line: the first one expected below already belongs to "main".
    EXPECT_FALSE(shell_->show_window("nowhere"));
    ASSERT_TRUE(shell_->show_window("main"));
    ASSERT_TRUE(shell_->hide_window("main"));
    ASSERT_TRUE(shell_->unminimize_window("main"));
    ASSERT_TRUE(shell_->set_window_title("main", "Varnelo Mail · a\"b"));
    ASSERT_TRUE(shell_->set_badge("main", 4u));
    ASSERT_TRUE(shell_->set_badge("main", std::nullopt));
    ASSERT_TRUE(shell_->navigate("main", "https://server.example/login"));
    ASSERT_TRUE(shell_->eval_script("main", "window.dispatchEvent(new Event('vn:app-events'))"));
    ASSERT_TRUE(shell_->delete_cookie("main", {"sid", "x", "server.example", "/", true, true, 17}));
    ASSERT_TRUE(shell_->clear_browsing_data("main"));
    ASSERT_TRUE(shell_->create_tray({"main", "Varnelo Mail", {{"open", "Oeffnen"}}, false, RgbaImage{1, 1, Bytes(4, 0xff)}}));
    // Compared as text, so the order of the keys counts as well as their values. An absent badge
    // is written as null, not left out. The icon's four 0xff bytes become "/////w==": three bytes
    // give "////" and the last one "/w==".
    const std::vector<std::string> expected{
        R"({"op":"window_shown","window":"main"})",
        R"({"op":"window_hidden","window":"main"})",
        R"({"op":"window_unminimized","window":"main"})",
        R"({"op":"window_title","window":"main","title":"Varnelo Mail · a\"b"})",
        R"({"op":"badge","window":"main","count":4})",
        R"({"op":"badge","window":"main","count":null})",
        R"({"op":"navigate","window":"main","url":"https://server.example/login"})",
        R"x({"op":"eval","window":"main","script":"window.dispatchEvent(new Event('vn:app-events'))"})x",
        R"({"op":"delete_cookie","window":"main","cookie":{"name":"sid","value":"x","domain":"server.example","path":"/","secure":true,"http_only":true,"expires":17}})",
        R"({"op":"clear_browsing_data","window":"main"})",
        R"({"op":"tray_created","id":"main","tooltip":"Varnelo Mail","menu":[{"id":"open","text":"Oeffnen"}],"menu_on_left_click":false,"icon":{"width":1,"height":1,"rgba":"/////w=="}})",
    };
    for (auto& e : expected) EXPECT_EQ(line(), e);
    EXPECT_EQ(shell_->window_url("main"), "https://server.example/login");
    shell_->exit(2);
    EXPECT_EQ(line(), R"({"op":"exit","code":2})");
    loop_.join();
    EXPECT_EQ(code_, 2);
    (void)shell_->show_window("main");  // returns instead of waiting for a loop that is gone
    pollfd p{from_shell_, POLLIN, 0};
    // poll returns 0 when there is neither data nor a hang-up. The fixture still holds the pipe's
    // write end in shell_fds_, so the end of the loop alone does not show up as an event here.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing follows the exit line";
}

TEST_F(PipeShellTest, CookieReadsWaitForTheDriversAnswer) {
    start([&] { ASSERT_TRUE(shell_->create_window(main_spec())); });
    // get_cookies blocks until the driver answers, and the test thread is the driver, so the read
    // has to run on another thread.
    auto read = std::async(std::launch::async, [&] { return shell_->get_cookies("main", "https://server.example/"); });
    auto ask = line_json();
    EXPECT_EQ(ask["op"], "get_cookies");
    EXPECT_EQ(ask["window"], "main");
    EXPECT_EQ(ask["url"], "https://server.example/");
    // The id ties the answer to the waiting read, so it is copied from the question. Path,
    // http_only and expires are left out on purpose; the comparison below shows that they become
    // "/", false and no expiry.
    json answer{{"op", "cookies"},
                {"id", ask["id"]},
                {"cookies", {{{"name", "sid"}, {"value", "v"}, {"domain", "server.example"}, {"secure", true}}}}};
    send(dump_json(answer));
    auto cookies = read.get();
    ASSERT_TRUE(cookies) << cookies.error().text();
    ASSERT_EQ(cookies->size(), 1u);
    EXPECT_EQ((*cookies)[0], (Cookie{"sid", "v", "server.example", "/", true, false, std::nullopt}));

    // The driver may report that it cannot read them.
    read = std::async(std::launch::async, [&] { return shell_->get_cookies("main", "https://server.example/"); });
    ask = line_json();
    // An "error" in place of "cookies" completes the same wait, as a failure of kind io.
    send(dump_json(json{{"op", "cookies"}, {"id", ask["id"]}, {"error", "web view gone"}}));
    auto unread = read.get();
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().code, "cookies");
    EXPECT_TRUE(unread.error().is(ErrorKind::io));

    // On the main thread a read would wait on itself.
    auto on_main = shell_->call_on_main([&] { return shell_->get_cookies("main", "https://server.example/"); });
    ASSERT_FALSE(on_main);
    EXPECT_EQ(on_main.error().code, "on_main_thread");

    // End of input fails a read that still waits.
    read = std::async(std::launch::async, [&] { return shell_->get_cookies("main", "https://server.example/"); });
    // Taking the question off the pipe first proves that the read is under way when the input
    // closes. Otherwise this could turn into the case of a read made after the end.
    EXPECT_EQ(line_json()["op"], "get_cookies");
    close_input();
    auto ended = read.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, "shell_closed");
    EXPECT_EQ(line(), R"({"op":"exit","code":0})");
    loop_.join();
    // Once the loop is gone a read fails at once instead of waiting for an answer that cannot come.
    auto late = std::async(std::launch::async, [&] { return shell_->get_cookies("main", "https://server.example/"); }).get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, "shell_closed");
}

TEST_F(PipeShellTest, FurtherOpsAndEmittedActions) {
    // Carries the message and the thread check from the shell's main thread to the test thread;
    // get() waits until the handler has run.
    std::promise<std::pair<json, bool>> toast;
    shell_->on_op("toast_activated", [&](const json& msg) { toast.set_value({msg, shell_->on_main_thread()}); });
    // Registered before the shell's own "quit" arrives at the end of the test. That line must
    // still end the loop without reaching this handler.
    shell_->on_op("quit", [](const json&) { ADD_FAILURE() << "the shell's own op cannot be taken over"; });
    start();
    send(R"({"op":"toast_activated","id":"m1","action":"reply"})");
    auto [msg, on_main] = toast.get_future().get();
    EXPECT_EQ(msg["id"], "m1");
    EXPECT_TRUE(on_main);
    // Shows that emit may be called from a thread that is neither the main thread nor the test's.
    // The object names "url" first, yet the line starts with "op", since json sorts its keys by
    // name.
    std::thread([&] { shell_->emit(json{{"url", "https://example.com/"}, {"op", "open_url"}}); }).join();
    EXPECT_EQ(line(), R"({"op":"open_url","url":"https://example.com/"})");
    send(R"({"op":"quit"})");
    EXPECT_EQ(line(), R"({"op":"exit","code":0})");
}

// The desktop services the shell hands to start-up are the driver's: a notification is a "toast" line whose
// click comes back as "toast_activated" (an op from the moment the notifier is made), a file shown a line.
TEST_F(PipeShellTest, TheDriverPlaysTheDesktopServicesTheShellHandsOver) {
    start();
    EXPECT_EQ(shell_->driver_lines(), static_cast<DriverLines*>(shell_.get()));
    // No notifier exists yet, so the shell does not know this op. The same line is accepted once
    // notifier() has been called.
    send(R"({"op":"toast_activated","id":"m1"})");
    EXPECT_EQ(line(), R"({"op":"error","error":"unknown_op","message":"toast_activated"})");

    auto notifier = shell_->notifier();
    EXPECT_EQ(shell_->notifier(), notifier) << "asked again, the same notifier";
    std::promise<std::string> clicked;
    NotificationCallbacks callbacks;
    callbacks.activated = [&](const NotificationActivation& a) { clicked.set_value(a.id + " " + a.action); };
    // The id given here is what a later activation must name. The callbacks are stored with it and
    // called when the driver reports the click.
    ASSERT_TRUE(notifier->show(Notification{"m1", "Neue Mail", "", {}, ""}, callbacks));
    EXPECT_EQ(line(), R"({"op":"toast","id":"m1","title":"Neue Mail","body":"","actions":false,"reply_label":"","archive_label":""})");
    // An activation for a notification that was never shown is answered with an error and leaves
    // m1 waiting, as the next activation shows.
    send(R"({"op":"toast_activated","id":"m2"})");
    EXPECT_EQ(line(), R"({"op":"error","error":"unknown_id","message":"keine Benachrichtigung mit dieser id"})");
    send(R"({"op":"toast_activated","id":"m1","action":"reply"})");
    EXPECT_EQ(clicked.get_future().get(), "m1 reply");

    auto revealer = shell_->file_revealer(nullptr);
    // Both calls are made before either line is read, so the checks also confirm that lines keep
    // the order of the calls.
    ASSERT_TRUE(revealer->show_file("/tmp/bericht.txt"));
    ASSERT_TRUE(revealer->open_folder("/tmp"));
    EXPECT_EQ(line(), R"({"op":"show_file","path":"/tmp/bericht.txt"})");
    EXPECT_EQ(line(), R"({"op":"open_folder","path":"/tmp"})");
    send(R"({"op":"quit"})");
    EXPECT_EQ(line(), R"({"op":"exit","code":0})");
}

TEST_F(PipeShellTest, ResponsesComeOnceFromAnyThreadAndADroppedResponderAnswers500) {
    std::vector<std::thread> workers;
    shell_->register_scheme("varnelo-app-ui", [&](SchemeRequest request, SchemeResponder respond) {
        // Destroying the last copy of an unanswered responder sends an empty 500, so the driver is
        // not left waiting for id 2.
        if (request.uri.ends_with("/drop")) return;  // the responder goes out of scope unanswered
        workers.emplace_back([request, respond] {
            // The repeated header name and its unsorted position test that headers stay a list in
            // the given order. A map would merge the two x-b entries or move x-a to the front.
            SchemeResponse r{201, {{"x-b", "2"}, {"x-a", "1"}, {"x-b", "3"}}, request.body};
            respond(r);
            // The request has been answered by now, so this writes no line; a second response
            // would turn up in place of the one for id 2.
            respond(SchemeResponse{500, {}, {}});
        });
    });
    start([&] { ASSERT_TRUE(shell_->create_window(main_spec())); });
    // The body holds a zero byte and a byte that is not valid UTF-8, so it needs Base64 to travel
    // in a JSON line. The explicit length 4 is required because a string built from the literal
    // alone would stop at the zero.
    send(R"({"op":"request","id":1,"window":"main","method":"POST","uri":"https://varnelo-app-ui.localhost/api/jmap","headers":[["x-varnelo-app","1"]],"body":")" +
         base64_encode(std::string("\x00\xff{}", 4)) + R"("})");
    EXPECT_EQ(line(), R"({"op":"response","id":1,"status":201,"headers":[["x-b","2"],["x-a","1"],["x-b","3"]],"body":")" +
                          base64_encode(std::string("\x00\xff{}", 4)) + R"("})");
    send(R"({"op":"request","id":2,"window":"main","method":"GET","uri":"https://varnelo-app-ui.localhost/drop","headers":[],"body":""})");
    EXPECT_EQ(line(), R"({"op":"response","id":2,"status":500,"headers":[],"body":""})");
    // A window is still open here, so it is the end of the input that finishes the loop, with code
    // 0.
    close_input();
    EXPECT_EQ(line(), R"({"op":"exit","code":0})");
    loop_.join();
    for (auto& t : workers) t.join();
}

TEST_F(PipeShellTest, WhenTheLastWindowClosesEveryRequestTakenAndEveryLineDueIsWrittenBeforeExit) {
    std::mutex mutex;
    std::vector<SchemeResponder> waiting;
    shell_->register_scheme("varnelo-app-ui", [&](SchemeRequest, SchemeResponder respond) {
        // The handler fills this list on the shell's main thread and the answers thread empties
        // it, hence the lock.
        std::lock_guard lock(mutex);
        waiting.push_back(std::move(respond));
    });
    start([&] { ASSERT_TRUE(shell_->create_window(main_spec())); });
    // While this token is held the shell may not write its exit line, even when no window is left
    // and no request is open.
    std::shared_ptr<void> due = shell_->hold_end();  // a line another thread still owes the driver
    constexpr int kRequests = 50;
    for (int i = 1; i <= kRequests; ++i)
        send(R"({"op":"request","id":)" + std::to_string(i) +
             R"(,"window":"main","method":"GET","uri":"https://varnelo-app-ui.localhost/api/x","headers":[],"body":""})");
    send(R"({"op":"close_requested","id":99,"window":"main"})");
    EXPECT_EQ(line(), R"({"op":"window_closed","window":"main"})");
    // Lines are handled in order, so once this result is read all 50 requests have reached the
    // handler and waiting is complete. None of them has been answered yet.
    EXPECT_EQ(line(), R"({"op":"close_result","id":99,"closed":true})");

    // Only now, after the last window has gone, do the answers and the due line come.
    std::thread answers([&] {
        std::lock_guard lock(mutex);
        for (auto& respond : waiting) respond(SchemeResponse{200, {}, {}});
        waiting.clear();
        shell_->emit(ordered_json{{"op", "open_url"}, {"url", "https://example.org/"}});
        // Released after the emit. Given up earlier, the token would let the exit line overtake
        // the line it stands for.
        due.reset();
    });
    std::set<int> answered;
    bool due_line = false;
    // Collects lines in whatever order they come and stops at "exit", so a response written after
    // the exit would be missing from the count. A timeout or a closed pipe also ends the loop, and
    // the checks below then fail.
    for (;;) {
        auto l = line();
        if (l.starts_with("<")) break;
        auto j = parse_json(l).value_or(nullptr);
        if (j["op"] == "exit") break;
        if (j["op"] == "open_url") due_line = true;
        if (j["op"] == "response") answered.insert(j["id"].get<int>());
    }
    answers.join();
    EXPECT_EQ(answered.size(), size_t(kRequests));
    EXPECT_TRUE(due_line);
    loop_.join();
    EXPECT_EQ(code_, 0);
}

// A scheme whose handler may run on any thread: its requests are started on the reader thread, yet
// never before an earlier line is handled. All lines of a round go in one write, so the reader holds
// the request while the main thread still works on the line before it.
TEST_F(PipeShellTest, AThreadsafeSchemesRequestWaitsForEveryEarlierLineButNotForTheMainThread) {
    std::mutex mutex;
    std::vector<std::thread::id> handled_on;
    shell_->register_threadsafe_scheme("varnelo-app-ui", [&](SchemeRequest request, SchemeResponder respond) {
        {
            // The handler may run on the reader thread while the test thread owns the vector's
            // declaration and final check, so both sides take the lock.
            std::lock_guard lock(mutex);
            handled_on.push_back(std::this_thread::get_id());
        }
        respond(SchemeResponse{200, {}, to_bytes(request.window)});
    });
    std::thread::id main_thread;
    start([&] {
        main_thread = std::this_thread::get_id();
        ASSERT_TRUE(shell_->create_window(main_spec()));
        shell_->set_new_window_handler("main", [](const std::string& url, const WindowFeatures&) -> NewWindowDecision {
            WindowSpec s;
            // Names the window after the last part of the URL, so each round can choose its label:
            // ".../window/w3" gives "w3".
            s.label = url.substr(url.rfind('/') + 1);
            return NewWindowCreate{s};
        });
    });
    // Builds one request line. The defaults make a valid request, and the rounds below spoil one
    // part at a time: first the body, then the scheme.
    auto request = [](int id, const std::string& window, const std::string& uri = "https://varnelo-app-ui.localhost/api/x",
                      const std::string& body = "") {
        return R"({"op":"request","id":)" + std::to_string(id) + R"(,"window":")" + window + R"(","method":"GET","uri":")" +
               uri + R"(","headers":[],"body":")" + body + R"("})";
    };
    auto response = [](int id, const std::string& window) {
        return R"({"op":"response","id":)" + std::to_string(id) + R"(,"status":200,"headers":[],"body":")" +
               base64_encode(to_bytes(window)) + R"("})";
    };
    for (int round = 0; round < 20; ++round) {
        std::string w = "w" + std::to_string(round);
        // Leaves room for the six lines of a round: round 3 uses window w3 and ids 30 to 35.
        int id = round * 10;
        // Six lines in one write: open the window, a good request, one with a body that is not
        // Base64, one for an unregistered scheme, close the window, and a request to the window
        // now gone. The outcome of each depends on the lines before it, so a request started too
        // early or too late would get a different answer.
        send(R"({"op":"new_window","id":)" + std::to_string(id) + R"(,"window":"main","url":"https://varnelo-app-ui.localhost/window/)" +
             w + "\"}\n" + request(id + 1, w) + "\n" + request(id + 2, w, "https://varnelo-app-ui.localhost/api/x", "%%") + "\n" +
             request(id + 3, w, "other-scheme://x/") + "\n" + R"({"op":"close_requested","id":)" + std::to_string(id + 4) +
             R"(,"window":")" + w + "\"}\n" + request(id + 5, w));
        EXPECT_EQ(parse_json(line()).value_or(nullptr)["op"], "window_created");
        EXPECT_EQ(line(), R"({"op":"new_window_result","id":)" + std::to_string(id) + R"(,"action":"create","window":")" + w + "\"}");
        EXPECT_EQ(line(), response(id + 1, w)) << "the request sees the window the line before made";
        EXPECT_EQ(line(), R"({"op":"error","id":)" + std::to_string(id + 2) + R"(,"error":"bad_base64","message":"body"})");
        EXPECT_EQ(line(), R"({"op":"error","id":)" + std::to_string(id + 3) + R"(,"error":"no_scheme","message":"other-scheme://x/"})");
        EXPECT_EQ(line(), R"({"op":"window_closed","window":")" + w + "\"}");
        EXPECT_EQ(line(), R"({"op":"close_result","id":)" + std::to_string(id + 4) + R"(,"closed":true})");
        EXPECT_EQ(line(), R"({"op":"error","id":)" + std::to_string(id + 5) + R"(,"error":"unknown_window","message":")" + w + "\"}")
            << "nor the window the line before closed";
    }

    // With the main thread busy, a request is still answered: it does not pass through it. The main
    // thread first finishes the last round's lines (it counts a line done only after writing its answer).
    std::promise<void> idle;
    // Runs after the work already queued, so waiting for it means that the main thread is through
    // with the rounds. Otherwise the next request might still be held back by an earlier line.
    shell_->post_to_main([&idle] { idle.set_value(); });
    idle.get_future().wait();
    std::promise<void> release;
    // A shared future can be copied into the posted closure, which then does not depend on the
    // life of the test's local variable.
    auto released = release.get_future().share();
    // Blocks the main thread until release is set. The limit of 60 seconds keeps a failing test
    // from hanging the loop for good.
    shell_->post_to_main([released] { released.wait_for(std::chrono::seconds(60)); });
    send(request(500, "main"));
    // The answer arrives while the main thread is still blocked, since release is set on the line
    // after this.
    EXPECT_EQ(line(), response(500, "main"));
    release.set_value();

    // A request after "quit" is not taken.
    send(R"({"op":"quit"})" "\n" + request(501, "main"));
    EXPECT_EQ(line(), R"({"op":"exit","code":0})");
    loop_.join();
    std::lock_guard lock(mutex);
    // One good request in each of the 20 rounds plus number 500 makes 21. The refused requests and
    // number 501, sent behind the quit, never reached the handler.
    ASSERT_EQ(handled_on.size(), 21u);
    // The last entry belongs to request 500, the one handled while the main thread was blocked.
    EXPECT_NE(handled_on.back(), main_thread);
}

TEST_F(PipeShellTest, AClosedOutputEndsTheLoopLikeAClosedInput) {
    // By default, writing to a pipe that nobody reads kills the process with this signal; ignored,
    // the write fails with an error that the shell can handle. The setting applies to the whole
    // process, so it stays in force for tests that run later in it.
    signal(SIGPIPE, SIG_IGN);  // as the program does: the exit line then meets a closed pipe
    start([&] { ASSERT_TRUE(shell_->create_window(main_spec())); });
    close(from_shell_);  // the driver stops reading, and keeps its end of the input open
    // TearDown closes this field again; -1 keeps it from closing a number that may have been
    // reused in the meantime.
    from_shell_ = -1;
    loop_.join();
    EXPECT_EQ(code_, 0);
}

// A figure of /proc/self/status ("VmRSS", "VmHWM") in bytes.
std::size_t status_bytes(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string l; std::getline(in, l);)
        if (l.starts_with(name + ":")) return std::stoull(l.substr(name.size() + 1)) * 1024;
    return 0;
}

TEST(PipeShellMemory, ALargeAnswerIsWrittenWithoutWholeCopiesOfItsBody) {
    constexpr std::size_t kBody = std::size_t(64) << 20;
    Bytes body(kBody);
    // Writing each byte makes the pages resident, so the 64 MiB body is already part of the
    // "before" figure.
    for (std::size_t i = 0; i < kBody; ++i) body[i] = static_cast<std::uint8_t>(i * 131);
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    // The answer is thrown away by the kernel, so no reader is needed whose own buffer would count
    // towards the peak of this process.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    PipeShell::Options o;
    o.in_fd = in[0];
    o.out_fd = null;
    PipeShell shell(o);
    shell.register_scheme("varnelo-app-ui", [&](SchemeRequest, SchemeResponder respond) {
        // Moves the body out of the test's variable, so the test adds no second copy. That works
        // because a single request is sent.
        respond(SchemeResponse{200, {{"content-type", "application/octet-stream"}}, std::move(body)});
    });

    // The peak from here on: the body is already held. Its line of Base64, about 4/3 of it, would fit in the
    // allowance; the shell writes it in pieces and needs far less.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = status_bytes("VmRSS");
    std::string lines =
        R"({"op":"request","id":1,"window":"main","method":"GET","uri":"https://varnelo-app-ui.localhost/api/blob/x","headers":[],"body":""})"
        "\n";
    std::thread loop([&] {
        shell.run([&] {
            WindowSpec spec;
            spec.label = "main";
            (void)shell.create_window(spec);
        });
    });
    ASSERT_EQ(write(in[1], lines.data(), lines.size()), ssize_t(lines.size()));
    // With the end of the input behind the one request, the shell answers it and then leaves the
    // loop, so the join needs no quit line.
    close(in[1]);
    loop.join();
    // The growth may be at most 1.5 times 64 MiB, which is 96 MiB. A whole extra copy of the body
    // together with its Base64 line would take about 64 + 85 = 149 MiB and fail. Taking the
    // smaller of peak and before avoids an unsigned wrap-around should the peak be the lower
    // figure.
    const std::size_t peak = status_bytes("VmHWM");
    ASSERT_GT(peak, 0u);
    // Body and line together stay under 2.5 times the body.
    EXPECT_LT(double(peak - std::min(peak, before)) / double(kBody), 1.5)
        << "peak " << (peak >> 20) << " MiB from " << (before >> 20) << " MiB";
    close(in[0]);
    close(null);
}

TEST_F(PipeShellTest, HandlersDecideAndTheirEffectsComeBeforeTheAnswer) {
    // Filled by handlers on the loop's thread and read after the join, so it needs no lock.
    std::vector<std::string> heard;
    // All handlers are set in the ready step, before the driver can have a line handled, so no
    // event can slip past them.
    start([&] {
        ASSERT_TRUE(shell_->create_window(main_spec()));
        shell_->set_navigation_handler("main", [](const std::string& url) { return url.starts_with("https://varnelo-app-ui.localhost/"); });
        shell_->set_new_window_handler("main", [](const std::string&, const WindowFeatures& f) -> NewWindowDecision {
            WindowSpec s;
            s.label = "mail-1";
            s.size = f.size.value_or(Size{800, 600});
            return NewWindowCreate{s};
        });
        // One handler serves both events: for a request it changes the destination in place and
        // allows it, for a finished download it just notes the result.
        shell_->set_download_handler("main", [&](DownloadEvent& e) {
            if (auto* r = std::get_if<DownloadRequested>(&e)) {
                r->destination = "/home/u/Downloads/a (1).pdf";
                return true;
            }
            auto& f = std::get<DownloadFinished>(e);
            heard.push_back("finished " + f.path + (f.success ? " ok" : " failed"));
            return true;
        });
        shell_->set_window_event_handler("main", [&](const WindowEvent& e, WindowEventContext& ctx) {
            // Refuses each request to close "main". The window therefore goes away at the end
            // through "destroyed", which reports a fact and cannot be prevented.
            if (e.kind == WindowEventKind::close_requested) ctx.prevent_close();
            if (e.kind == WindowEventKind::focused) heard.push_back("focused");
        });
        shell_->set_tray_click_handler([&](const TrayClick& c) {
            heard.push_back(std::string("click ") + (c.button == MouseButton::right ? "right" : "?") +
                            (c.state == ButtonState::down ? " down" : " up") + (c.double_click ? " double" : ""));
        });
        shell_->set_tray_menu_handler([&](const std::string& id) { heard.push_back("menu " + id); });
        ASSERT_TRUE(shell_->create_tray({"main", "Varnelo Mail", {}, true, {}}));
    });
    ASSERT_EQ(early_.size(), 2u);
    EXPECT_EQ(early_[0]["op"], "window_created");
    EXPECT_EQ(early_[1]["op"], "tray_created");

    send(R"({"op":"navigation","id":1,"window":"main","url":"https://evil.example/"})");
    EXPECT_EQ(line(), R"({"op":"navigation_result","id":1,"allow":false})");
    // The refused navigation has left the old address in place; after the allowed one the shell
    // reports the new address.
    EXPECT_EQ(shell_->window_url("main"), "https://varnelo-app-ui.localhost/mail");
    send(R"({"op":"navigation","id":2,"window":"main","url":"https://varnelo-app-ui.localhost/mail/x"})");
    EXPECT_EQ(line(), R"({"op":"navigation_result","id":2,"allow":true})");
    EXPECT_EQ(shell_->window_url("main"), "https://varnelo-app-ui.localhost/mail/x");

    // The half pixel checks that sizes are carried as fractions. The window's own line comes
    // before the result, so the driver knows "mail-1" by the time the result names it.
    send(R"({"op":"new_window","id":3,"window":"main","url":"https://varnelo-app-ui.localhost/window/c","size":[640.5,480]})");
    EXPECT_EQ(line(), R"({"op":"window_created","window":"mail-1","url":"https://varnelo-app-ui.localhost/window/c","title":"","size":[640.5,480],"min_size":null,"position":null,"visible":true,"browser_args":"","opener":"main"})");
    EXPECT_EQ(line(), R"({"op":"new_window_result","id":3,"action":"create","window":"mail-1"})");
    // The handler returns the label "mail-1" again. Creating a second window under it fails, and
    // the driver gets a deny without a window_created line before it.
    send(R"({"op":"new_window","id":4,"window":"main","url":"https://varnelo-app-ui.localhost/window/d"})");
    EXPECT_EQ(line(), R"({"op":"new_window_result","id":4,"action":"deny"})") << "the label is taken";

    send(R"({"op":"download","id":5,"window":"main","url":"https://s.example/a.pdf","destination":"/home/u/Downloads/a.pdf"})");
    EXPECT_EQ(line(), R"({"op":"download_result","id":5,"allow":true,"destination":"/home/u/Downloads/a (1).pdf"})");

    send(R"({"op":"close_requested","id":6,"window":"main"})");
    EXPECT_EQ(line(), R"({"op":"close_result","id":6,"closed":false})");
    // No event handler was set for this window, so nothing prevents the close.
    send(R"({"op":"close_requested","id":7,"window":"mail-1"})");
    EXPECT_EQ(line(), R"({"op":"window_closed","window":"mail-1"})");
    EXPECT_EQ(line(), R"({"op":"close_result","id":7,"closed":true})");

    // This line and the next three expect no answer, so the next line read is already the one
    // caused by "destroyed". Their effect is checked through heard after the join.
    send(R"({"op":"download_finished","window":"main","path":"/home/u/Downloads/a (1).pdf","success":true})");
    send(R"({"op":"window_event","window":"main","event":"focused"})");
    send(R"({"op":"tray_click","button":"right","state":"down","double_click":true})");
    send(R"({"op":"tray_menu","item":"quit"})");
    send(R"({"op":"window_event","window":"main","event":"destroyed"})");
    EXPECT_EQ(line(), R"({"op":"window_closed","window":"main"})");
    EXPECT_EQ(line(), R"({"op":"exit","code":0})") << "the last window is gone";
    loop_.join();
    // The entries follow the order of the lines sent. The menu item called "quit" merely reached
    // its handler; unlike the op of that name it does not end the loop.
    EXPECT_EQ(heard, (std::vector<std::string>{"finished /home/u/Downloads/a (1).pdf ok", "focused",
                                               "click right down double", "menu quit"}));
}

TEST_F(PipeShellTest, OverlongLineIsRefusedAndSkipped) {
    // The shell from SetUp has the default limit and has not been started, so it can be replaced
    // here. It is destroyed first so that two shells never share the descriptors.
    shell_.reset();
    PipeShell::Options o;
    o.in_fd = shell_fds_.first;
    o.out_fd = shell_fds_.second;
    o.max_line = 1000;
    shell_ = std::make_unique<PipeShell>(o);
    start();
    // One line within a single read, one spread over many reads.
    std::thread writer([&] {
        send(std::string(5000, 'x') + "\n" + R"({"op":"teleport"})");
        send(std::string(300000, 'y') + "\n" + R"({"op":"beam"})");
    });
    EXPECT_EQ(line_json()["error"], "line_too_long");
    // The unknown op right behind the long line is reported by its own name, which shows that
    // skipping stopped exactly at the newline and lost nothing of the next line.
    EXPECT_EQ(line_json()["message"], "teleport");
    EXPECT_EQ(line_json()["error"], "line_too_long");
    EXPECT_EQ(line_json()["message"], "beam");
    writer.join();
}

}  // namespace
}  // namespace vn::platform
