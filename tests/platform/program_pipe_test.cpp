// The program driven over a real pipe: request/response framing, bad lines, decisions, end of input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "child_process.h"
#include "common/encoding.h"
#include "common/json.h"
#include "testkit.h"

namespace vn::test {
namespace {

// The program with a single-instance folder and data folders of its own, so tests running side by side
// never meet and nothing lands in the user's home.
struct Program {
    // Members are built in the order of their declaration, and the child's environment is made
    // from this folder's path, so the folder has to come first. They are destroyed in reverse, so
    // the child goes before its folder does.
    TempDir runtime;
    ChildProcess child;
    // The arguments are taken by value because the lambda changes them before the child starts:
    // {"--minimized"} becomes {binary_path(), "--minimized"}.
    explicit Program(std::vector<std::string> args = {})
        : child([&] {
              args.insert(args.begin(), binary_path());
              return args;
          }(),
                {"XDG_RUNTIME_DIR=" + runtime.path().string(), "XDG_DATA_HOME=" + (runtime / "data").string(),
                 "XDG_CONFIG_HOME=" + (runtime / "config").string(), "HOME=" + runtime.path().string()}) {}

    // Reads up to the "ready" line and returns the lines before it.
    std::vector<std::string> until_ready() {
        // A missing "ready" line is only recorded as a failure, and the lines read so far still
        // come back. Tests that index the result therefore assert its size first.
        std::vector<std::string> before;
        EXPECT_TRUE(child.read_until("{\"op\":\"ready\"}", &before));
        return before;
    }
    // Returns null when there is no line or the line is not JSON, after recording the failure. A
    // loop over next() has to check for null itself, or it would not end once the output has
    // ended.
    ordered_json next() {
        auto line = child.read_line();
        EXPECT_TRUE(line) << "no more output";
        if (!line) return nullptr;
        auto j = parse_ordered_json(*line);
        EXPECT_TRUE(j) << *line;
        return j ? *j : ordered_json(nullptr);
    }
};

// The text has no line feed: write_line() is used for a single request, while callers of write()
// add "\n" themselves. The window is a parameter so that a name the program does not know can be
// sent.
std::string request_line(long long id, const std::string& uri, const std::string& window = "main") {
    // Headers need the explicit array() calls: in a plain initializer list, a list of pairs that
    // start with a string becomes a JSON object, {"accept":"text/html"}, and not the list of pairs
    // [["accept","text/html"]].
    ordered_json r{{"op", "request"}, {"id", id}, {"window", window}, {"method", "GET"}, {"uri", uri},
                   {"headers", ordered_json::array({ordered_json::array({"accept", "text/html"})})}, {"body", ""}};
    return dump_json(r);
}

// An ordered_json is walked in the order of its members in the text, so comparing this list checks
// their order as well as their names.
std::vector<std::string> keys(const ordered_json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

// The start-up lines are compared as text and not as parsed JSON, so the order of the members and
// the missing blanks are part of what is fixed here. Changing either in the program breaks this
// test.
TEST(ProgramPipe, StartsWithMainWindowAndAnswersRequestsInTheFixedForm) {
    Program p;
    auto before = p.until_ready();
    // The tray comes first; its own test is elsewhere.
    ASSERT_EQ(before.size(), 3u);
    EXPECT_NE(before[0].find("\"tray_created\""), std::string::npos);
    // With the tray line gone the indexes move down by one: window_created is now at 0 and
    // window_focused at 1.
    before.erase(before.begin());
    EXPECT_EQ(before[0],
              R"({"op":"window_created","window":"main","url":"https://varnelo-app-ui.localhost/mail",)"
              R"("title":"Varnelo Mail","size":[1360,860],"min_size":[420,600],"position":null,"visible":true,)"
              R"("browser_args":"","opener":null})");
    EXPECT_EQ(before[1], R"({"op":"window_focused","window":"main"})");

    // A large id comes back unchanged.
    const long long id = 9007199254740993LL;
    // This id is 2^53 + 1, the first positive whole number a double cannot hold. Had the program
    // passed it through a double, it would come back as 9007199254740992.
    ASSERT_TRUE(p.child.write_line(request_line(id, "https://varnelo-app-ui.localhost/no-such-asset.png")));
    auto answer = p.next();
    // A response must have exactly these five members in this order; one more member fails the
    // test too.
    EXPECT_EQ(keys(answer), (std::vector<std::string>{"op", "id", "status", "headers", "body"}));
    EXPECT_EQ(answer["op"], "response");
    EXPECT_EQ(answer["id"].get<long long>(), id);
    EXPECT_TRUE(answer["status"].is_number_integer());
    EXPECT_TRUE(answer["headers"].is_array());
    for (auto& h : answer["headers"]) EXPECT_TRUE(h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string());
    // Only the form of the body is checked: it has to be valid base64. The status of the unknown
    // asset is likewise left open as long as it is a whole number.
    EXPECT_TRUE(base64_decode(answer["body"].get<std::string>()));

    // End of input is a regular way to stop. The exit line has to be the next output, and the
    // process status must agree with the code in it.
    p.child.close_input();
    EXPECT_EQ(p.next(), (ordered_json{{"op", "exit"}, {"code", 0}}));
    EXPECT_EQ(p.child.wait(), 0);
}

TEST(ProgramPipe, StartPageIsServedThroughThePipe) {
    Program p;
    p.until_ready();
    ASSERT_TRUE(p.child.write_line(request_line(1, "https://varnelo-app-ui.localhost/mail")));
    auto answer = p.next();
    EXPECT_EQ(answer["id"], 1);
    EXPECT_EQ(answer["status"], 200);
    EXPECT_FALSE(answer["headers"].empty());
    auto body = base64_decode(answer["body"].get<std::string>());
    ASSERT_TRUE(body);
    // The body is decoded and compared byte for byte with the page in the source tree, so a new
    // build of the page needs no change here.
    EXPECT_EQ(to_string(*body), read_file(source_dir() / ".." / "ui" / "dist" / "index.html"));
    // A local API call without the app header is refused.
    ordered_json post{{"op", "request"}, {"id", 2}, {"window", "main"}, {"method", "POST"},
                      {"uri", "https://varnelo-app-ui.localhost/api/jmap"}, {"headers", ordered_json::array()},
                      {"body", base64_encode(std::string("{}"))}};
    // The header list of this POST is empty, which is what gets it refused. The refusal carries
    // the request's id and an HTTP status, so the asking page gets an answer.
    ASSERT_TRUE(p.child.write_line(dump_json(post)));
    auto refused = p.next();
    EXPECT_EQ(refused["id"], 2);
    EXPECT_EQ(refused["status"], 403);
    // transform() leaves a failed decode as it is, so a bad body makes the comparison fail and
    // nothing empty is dereferenced.
    EXPECT_EQ(base64_decode(refused["body"].get<std::string>()).transform([](const Bytes& b) { return to_string(b); }),
              R"({"error":"forbidden"})");
}

// One program takes the whole table, so each case also shows that the bad line before it did not
// end the loop. Exactly one line is read per case; a second error line would be taken for the
// answer to the next case.
TEST(ProgramPipe, BadLinesGetAnErrorAndTheLoopGoesOn) {
    // An empty id means that the error must not have an "id" member at all.
    struct Case {
        std::string line;
        std::string error;
        std::optional<long long> id;
    };
    // An error carries the id only where it could be read as a number from a request the program
    // knows. The request with id 2 lacks its other members and still gets its id back, while the
    // text "3", the line without "op" and the line that breaks off after "id":1 get none. For
    // base64 there are two faults: "abc" has the wrong length, and "!!!!" has the right length but
    // characters outside the alphabet.
    const std::vector<Case> cases{
        {"not json", "bad_json", {}},
        {"[1,2]", "bad_json", {}},
        {"{\"op\":\"request\",\"id\":1", "bad_json", {}},
        {"{\"id\":1}", "bad_member", {}},
        {"{\"op\":7}", "bad_member", {}},
        {"{\"op\":\"teleport\"}", "unknown_op", {}},
        {"{\"op\":\"request\",\"id\":2}", "bad_member", 2},
        {"{\"op\":\"request\",\"id\":\"3\",\"window\":\"main\",\"method\":\"GET\",\"uri\":\"https://varnelo-app-ui.localhost/\","
         "\"headers\":[],\"body\":\"\"}",
         "bad_member", {}},
        {"{\"op\":\"request\",\"id\":4,\"window\":\"main\",\"method\":\"GET\",\"uri\":\"https://varnelo-app-ui.localhost/\","
         "\"headers\":[[\"a\"]],\"body\":\"\"}",
         "bad_member", 4},
        {"{\"op\":\"request\",\"id\":5,\"window\":\"main\",\"method\":\"GET\",\"uri\":\"https://varnelo-app-ui.localhost/\","
         "\"headers\":[],\"body\":\"abc\"}",
         "bad_base64", 5},
        {"{\"op\":\"request\",\"id\":6,\"window\":\"main\",\"method\":\"GET\",\"uri\":\"https://varnelo-app-ui.localhost/\","
         "\"headers\":[],\"body\":\"!!!!\"}",
         "bad_base64", 6},
        {request_line(7, "https://varnelo-app-ui.localhost/", "nowhere"), "unknown_window", 7},
        {request_line(8, "https://example.com/"), "no_scheme", 8},
        {"{\"op\":\"navigation\",\"id\":9,\"window\":\"main\"}", "bad_member", 9},
        {"{\"op\":\"cookies\",\"id\":10,\"cookies\":[]}", "unknown_id", 10},
        // The program has its tray from the start, so "no_tray" is not reachable here.
        {"{\"op\":\"tray_click\",\"button\":\"left\"}", "bad_member", {}},
        {"{\"op\":\"tray_click\",\"button\":\"thumb\",\"state\":\"up\"}", "bad_member", {}},
        {"{\"op\":\"window_event\",\"window\":\"main\",\"event\":\"exploded\"}", "bad_member", {}},
        {"{\"op\":\"quit\",\"code\":\"soon\"}", "bad_member", {}},
        // Duplicate members are refused, at any depth, as every other reader of the program refuses them.
        {"{\"op\":\"quit\",\"op\":\"teleport\"}", "bad_json", {}},
        {"{\"op\":\"quit\",\"code\":1,\"code\":2}", "bad_json", {}},
        {"{\"op\":\"cookies\",\"id\":12,\"cookies\":[{\"name\":\"a\",\"name\":\"b\"}]}", "bad_json", {}},
    };
    Program p;
    p.until_ready();
    for (auto& c : cases) {
        // The table is checked by shared code, so the trace names the line a failure belongs to.
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(p.child.write_line(c.line));
        auto e = p.next();
        EXPECT_EQ(e["op"], "error");
        EXPECT_EQ(e["error"], c.error);
        EXPECT_TRUE(e["message"].is_string());
        if (c.id) {
            // The id stands second, before the error code, as it does in a response.
            EXPECT_EQ(keys(e), (std::vector<std::string>{"op", "id", "error", "message"}));
            EXPECT_EQ(e["id"], *c.id);
        } else {
            EXPECT_FALSE(e.contains("id"));
        }
    }
    // Blank lines are skipped, a CR before the line feed is accepted, and the loop still answers.
    ASSERT_TRUE(p.child.write("\n   \n" + request_line(11, "https://varnelo-app-ui.localhost/x.png") + "\r\n"));
    // The next output has to be the answer to request 11. An error for one of the two blank lines
    // would be read here in its place.
    auto answer = p.next();
    EXPECT_EQ(answer["op"], "response");
    EXPECT_EQ(answer["id"], 11);
    p.child.close_input();
    EXPECT_EQ(p.next()["op"], "exit");
    EXPECT_EQ(p.child.wait(), 0);
}

// The whole burst is written and the input closed before a single answer is read, so the program
// has to finish the requests it has taken in after its input has ended.
TEST(ProgramPipe, ManyRequestsGetWholeLinesAndRequestsBeforeEndOfInputAreStillAnswered) {
    Program p;
    p.until_ready();
    std::string burst;
    // write() sends the text as it stands, so each request needs its own line feed here.
    for (int i = 1; i <= 300; ++i) burst += request_line(i, "https://varnelo-app-ui.localhost/a" + std::to_string(i) + ".js") + "\n";
    ASSERT_TRUE(p.child.write(burst));
    p.child.close_input();  // at once: the answers must not be lost
    // A set, since the answers may come in any order. 300 different ids at the end mean that no
    // request was left unanswered.
    std::set<long long> ids;
    for (;;) {
        auto line = p.next();
        // Null means the output ended without an exit line. next() has already recorded that, and
        // leaving the loop keeps the test from hanging.
        if (line.is_null()) break;
        if (line["op"] == "exit") {
            EXPECT_EQ(line["code"], 0);
            break;
        }
        // Two answers mixed into one line would not parse and would show up here or in next().
        ASSERT_EQ(line["op"], "response") << dump_json(line);
        ids.insert(line["id"].get<long long>());
    }
    EXPECT_EQ(ids.size(), 300u);
    EXPECT_FALSE(p.child.read_line(std::chrono::seconds(5))) << "nothing after the exit line";
    EXPECT_EQ(p.child.wait(), 0);
}

TEST(ProgramPipe, QuitEndsTheLoopWithItsCode) {
    // A quit ends the program, so each code needs a program of its own. A code other than 0 shows
    // that the value is passed on to both the exit line and the process status.
    for (int code : {0, 3}) {
        Program p;
        p.until_ready();
        ASSERT_TRUE(p.child.write_line(dump_json(ordered_json{{"op", "quit"}, {"code", code}})));
        // The request is sent after the quit, and the next line must be the exit line, so an
        // answer to it would fail the test.
        ASSERT_TRUE(p.child.write_line(request_line(1, "https://varnelo-app-ui.localhost/")));  // ignored
        EXPECT_EQ(p.next(), (ordered_json{{"op", "exit"}, {"code", code}}));
        EXPECT_EQ(p.child.wait(), code);
    }
}

TEST(ProgramPipe, DecisionEventsAreAnsweredWithTheirId) {
    Program p;
    p.until_ready();
    // The result of writing is not checked in this test; a lost event shows as a wrong or missing
    // line in the next() that follows.
    p.child.write_line(R"({"op":"navigation","id":1,"window":"main","url":"https://varnelo-app-ui.localhost/mail/inbox"})");
    EXPECT_EQ(p.next()["op"], "navigation_result");
    p.child.write_line(R"({"op":"new_window","id":2,"window":"main","url":"https://varnelo-app-ui.localhost/window/x","size":[800,600]})");
    // A "/window/" page becomes a further window, announced before the answer.
    EXPECT_EQ(p.next()["op"], "window_created");
    // Reading window_created first matters: the answer names the new window, and a shell has to
    // know that window by then. The first further window of a run is expected to be "mail-1".
    auto nw = p.next();
    EXPECT_EQ(nw["op"], "new_window_result");
    EXPECT_EQ(nw["id"], 2);
    EXPECT_EQ(nw["window"], "mail-1");
    p.child.write_line(R"({"op":"download","id":3,"window":"main","url":"https://x.example/a.pdf","destination":"/tmp/a.pdf"})");
    // Only the form of the decision is fixed: the answer must carry the id, a boolean and a
    // destination text. Whether the download is allowed is left open.
    auto dl = p.next();
    EXPECT_EQ(dl["op"], "download_result");
    EXPECT_EQ(dl["id"], 3);
    EXPECT_TRUE(dl["allow"].is_boolean());
    EXPECT_TRUE(dl["destination"].is_string());

    // Window "main" goes to the tray on close (the close itself is tested with the start-up).
    p.child.write_line(R"({"op":"close_requested","id":4,"window":"main"})");
    // Closing "main" gives two lines, the hiding first and then the answer with "closed" false.
    // The program runs on afterwards, and the exit line comes only once the input is closed.
    EXPECT_EQ(p.next(), (ordered_json{{"op", "window_hidden"}, {"window", "main"}}));
    EXPECT_EQ(p.next(), (ordered_json{{"op", "close_result"}, {"id", 4}, {"closed", false}}));
    p.child.close_input();
    EXPECT_EQ(p.next(), (ordered_json{{"op", "exit"}, {"code", 0}}));
    EXPECT_EQ(p.child.wait(), 0);
}

// Compared with a normal start the number of lines is the same, but window_hidden stands in the
// place of window_focused. The window is still created, so it exists when it has to be shown
// later.
TEST(ProgramPipe, MinimizedStartKeepsTheMainWindowHidden) {
    Program p({"--minimized"});
    auto before = p.until_ready();
    ASSERT_EQ(before.size(), 3u);
    before.erase(before.begin());  // the tray
    EXPECT_NE(before[0].find("\"window_created\""), std::string::npos);
    EXPECT_EQ(before[1], R"({"op":"window_hidden","window":"main"})");
}

TEST(ProgramPipe, AnyOtherShellBackendIsRefused) {
    TempDir runtime;
    // The child gets no environment list of its own here, so the folders are set in the
    // environment of the test itself for the length of this scope.
    test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
    test::ScopedEnv data("XDG_DATA_HOME", (runtime / "data").string());
    test::ScopedEnv config("XDG_CONFIG_HOME", (runtime / "config").string());
    // Without a display the desktop backend cannot start either.
    test::ScopedEnv display("DISPLAY", std::nullopt);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    // An unknown name, an empty one and one in the wrong case must fail. "gtk" is a known name and
    // fails for the missing display, so the check covers what they share: a status other than 0
    // and the message.
    for (const char* arg : {"--shell=qt", "--shell=", "--shell=GTK", "--shell=gtk"}) {
        auto r = run_process({binary_path(), arg});
        EXPECT_NE(r.exit_code, 0) << arg;
        EXPECT_NE(r.out.find("Varnelo Mail liess sich nicht starten"), std::string::npos) << arg << ": " << r.out;
    }
}

// A start that cannot go on for a cause the user can mend ends with the program's message, the cause and
// status 1, never by a signal.
TEST(ProgramPipe, StartFailuresTheUserCanMendEndWithTheirCauseAndStatusOne) {
    // The prepare step puts the obstacle into a fresh home folder before the program starts, and
    // the cause is a piece of the text that must follow the program's message.
    struct Case {
        std::string what;
        std::function<void(const TempDir&)> prepare;
        std::vector<std::string> args;
        std::string cause;
    };
    std::vector<Case> cases = {
        {"runtime folder is a link",
         [](const TempDir& home) {
             std::filesystem::create_directories(home / "elsewhere");
             std::filesystem::create_directory_symlink(home / "elsewhere", home / "run" / "com.varnelo.mail");
         },
         {"--shell=pipe"}, "unsafe_folder"},
        {"data folder is a file",
         [](const TempDir& home) {
             std::filesystem::create_directories(home / "data");
             write_file(home / "data" / "com.varnelo.mail", "kein Ordner");
         },
         {"--shell=pipe"}, "com.varnelo.mail is not a folder"},
        {"no display for the windows", [](const TempDir&) {}, {"--shell=gtk"}, "keine Anzeige"},
    };
    // Giving a folder to another user needs root, so this case is added only when the tests run as
    // root.
    if (::geteuid() == 0) {
        // The fallback folder another user made before us.
        cases.push_back({"runtime folder of another user",
                         [](const TempDir& home) {
                             std::filesystem::create_directories(home / "run" / "com.varnelo.mail");
                             // An ASSERT leaves only the lambda it stands in. If chown fails, the
                             // failure is recorded but the loop below still starts the program for
                             // this case.
                             ASSERT_EQ(::chown((home / "run" / "com.varnelo.mail").c_str(), 65534, 65534), 0);
                         },
                         {"--shell=pipe"}, "unsafe_folder"});
    }
    for (const auto& c : cases) {
        TempDir home;
        std::filesystem::create_directories(home / "run");
        // The mode is set outright, so it does not depend on the umask. With a private runtime
        // folder the case fails for its prepared obstacle and not for the folder around it.
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        c.prepare(home);
        // The display variables are removed so that the "gtk" case also fails on a developer's
        // desktop. The first word that is not an option or an assignment is the command for env,
        // so the program's path has to come last, with its arguments appended after it.
        std::vector<std::string> line{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                      "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                      "HOME=" + home.path().string(), "DBUS_SESSION_BUS_ADDRESS=disabled:", binary_path()};
        line.insert(line.end(), c.args.begin(), c.args.end());
        auto r = run_process(line);
        EXPECT_EQ(r.exit_code, 1) << c.what << ": " << r.out;
        // The cause is searched from this position on, so the same words in an earlier line of
        // output do not count.
        auto at = r.out.find("Varnelo Mail liess sich nicht starten: ");
        ASSERT_NE(at, std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(c.cause, at), std::string::npos) << c.what << ": " << r.out;
    }
}

// Help, version and a wrong command line answer at once and start nothing: no instance, no folders.
TEST(ProgramPipe, HelpVersionAndWrongOptionsAnswerWithoutStarting) {
    struct Case {
        // An empty out or err is a check too: that stream must then have no output at all.
        std::vector<std::string> args;
        int code;
        std::string out;  // a piece of standard output
        std::string err;  // a piece of standard error
    };
    // Help wins over an unknown option, which only adds a note on standard error and leaves the
    // status at 0. An unknown shell is not excused by "--version": the status is 2, standard
    // output stays empty, and standard error names the allowed values.
    const Case cases[] = {
        {{"--help"}, 0, "--minimized", ""},
        {{"mailto:a@example.test", "--help"}, 0, "--mapi", ""},
        {{"--version"}, 0, "Varnelo Mail " VARNELO_VERSION "\n", ""},
        {{"--frobnicate", "--help"}, 0, "--shell=gtk|pipe", "unbekannte Option \"--frobnicate\""},
        {{"--shell=foo"}, 2, "", "unbekannte Schale \"foo\""},
        {{"--shell=foo", "--version"}, 2, "", "--shell=gtk|pipe"},
    };
    for (const auto& c : cases) {
        TempDir home;
        std::string line = "env XDG_RUNTIME_DIR=" + (home / "run").string() + " XDG_DATA_HOME=" + (home / "data").string() +
                           " XDG_CONFIG_HOME=" + (home / "config").string() + " HOME=" + home.path().string() + " " +
                           binary_path();
        // The single quotes keep the shell from reading characters such as "|" in an argument. An
        // argument with a single quote in it would need more than this.
        for (const auto& a : c.args) line += " '" + a + "'";
        // The runtime folder exists beforehand while the data and config folders do not. That is
        // why the checks at the end ask for an empty folder in the first case and for no folder in
        // the others.
        std::filesystem::create_directories(home / "run");
        auto out = run_process({"sh", "-c", line + " 2>/dev/null"});
        // Redirections work from left to right: standard error first goes to where standard output
        // points, the captured pipe, and only then is standard output dropped. The other order
        // would drop both.
        auto err = run_process({"sh", "-c", line + " 2>&1 >/dev/null"});
        std::string what = c.args.front();
        EXPECT_EQ(out.exit_code, c.code) << what << ": " << out.out;
        EXPECT_EQ(err.exit_code, c.code) << what << ": " << err.out;
        if (c.out.empty()) EXPECT_EQ(out.out, "") << what;
        else EXPECT_NE(out.out.find(c.out), std::string::npos) << what << ": " << out.out;
        if (c.err.empty()) EXPECT_EQ(err.out, "") << what;
        else EXPECT_NE(err.out.find(c.err), std::string::npos) << what << ": " << err.out;
        EXPECT_TRUE(std::filesystem::is_empty(home / "run")) << what;
        EXPECT_FALSE(std::filesystem::exists(home / "data")) << what;
        EXPECT_FALSE(std::filesystem::exists(home / "config")) << what;
    }
}

}  // namespace
}  // namespace vn::test
