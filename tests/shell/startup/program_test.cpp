// The real program over its pipe, on temporary data, runtime and configuration folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "common/encoding.h"
#include "common/json.h"
#include "platform/child_process.h"
#include "platform/registry.h"
#include "testkit.h"

namespace vn::test {
namespace {

// Starts the real binary with the pipe shell and talks to it in JSON lines, with its folders below
// one temporary root. Folders prepares the environment, the policy file and database access;
// Program owns the child process and turns its output into parsed lines and answers. Output is one
// ordered stream, so a test has to consume the lines up to "ready" before it reads what its own
// input caused. Settings that the start depends on must be in place before Program is constructed.
// Most tests finish by asking for the end, by menu or by closing the input, and then check the
// exit line and exit code.
struct Folders {
    TempDir root;
    Folders() { std::filesystem::create_directories(root / "run"); }
    std::filesystem::path data() const { return root / "data"; }
    std::filesystem::path db() const { return data() / "com.varnelo.mail" / "offline.db"; }
    // Read by env() when a Program is constructed; entries added later do not reach a program that
    // is already running.
    std::vector<std::string> extra_env;
    std::vector<std::string> env() const {
        std::vector<std::string> e{"XDG_RUNTIME_DIR=" + (root / "run").string(), "XDG_DATA_HOME=" + data().string(),
                                   "XDG_CONFIG_HOME=" + (root / "config").string(), "DBUS_SESSION_BUS_ADDRESS=disabled:"};
        e.insert(e.end(), extra_env.begin(), extra_env.end());
        return e;
    }
    // Runs the sqlite3 tool as a separate process, which waits up to 10 seconds for a lock instead
    // of failing at once. The result is its plain output: columns joined by "|" and a newline
    // after each row, so no rows gives "".
    std::string sql(const std::string& statement) const {
        auto r = run_process({"sqlite3", "-cmd", ".timeout 10000", db().string(), statement});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return r.out;
    }
    // Writes the policy into the registry file below the same folder that env() names as
    // XDG_CONFIG_HOME. It has to run before the program starts. A failed ASSERT in here leaves
    // only this helper, and the calling test goes on.
    void set_policy_server(const std::string& url) {
        platform::FileRegistry reg(root / "config" / "com.varnelo.mail" / "registry.json", root / "no-machine-hive.json");
        auto key = reg.create_key(platform::RegRoot::current_user, "SOFTWARE\\Policies\\Varnelo\\Mail", platform::KEY_ALL_ACCESS);
        ASSERT_TRUE(key);
        ASSERT_TRUE(reg.set_value(*key, "ServerUrl", platform::reg_sz(url)));
    }
};

struct Program {
    ChildProcess child;
    // Works on its own copy of the arguments and puts the binary and the shell option in front:
    // {"--minimized"} becomes the binary path, "--shell=pipe", "--minimized".
    Program(const Folders& f, std::vector<std::string> args = {})
        : child([&] {
              args.insert(args.begin(), binary_path());
              args.insert(args.begin() + 1, "--shell=pipe");
              return args;
          }(),
                f.env()) {}
    // Consumes the output through the "ready" line and returns what came before it, without
    // "ready" itself. A line that is not JSON becomes null and keeps its place, so the counts the
    // tests check still include it.
    std::vector<ordered_json> until_ready() {
        std::vector<std::string> before;
        EXPECT_TRUE(child.read_until("{\"op\":\"ready\"}", &before));
        std::vector<ordered_json> lines;
        for (auto& l : before) lines.push_back(parse_ordered_json(l).value_or(nullptr));
        return lines;
    }
    // Takes exactly one line off the stream. At the end of the output it records a failure and
    // returns null, which loops over the output use as their stop sign.
    ordered_json next() {
        auto line = child.read_line();
        EXPECT_TRUE(line) << "no more output";
        return line ? parse_ordered_json(*line).value_or(nullptr) : ordered_json(nullptr);
    }
    void send(const ordered_json& line) { ASSERT_TRUE(child.write_line(dump_json(line))); }

    // A request of window "main" as the page sends it (with "x-varnelo-app" unless `page` is false);
    // the lines that came before its answer are kept in `before`.
    struct Answer {
        int status = 0;
        std::string body;
        std::vector<ordered_json> before;
    };
    // Sends one request and reads on until the response with the same id arrives. Other lines may
    // come in between, so they are handed back in `before` instead of being lost to later checks.
    Answer request(int id, const std::string& method, const std::string& path, const std::string& body = {},
                   bool page = true) {
        // The headers travel as an array of name and value pairs, such as
        // [["x-varnelo-app","1"],["origin","..."]], not as an object.
        ordered_json headers = ordered_json::array();
        if (page) headers.push_back({"x-varnelo-app", "1"});
        headers.push_back({"origin", "https://varnelo-app-ui.localhost"});
        send({{"op", "request"}, {"id", id}, {"window", "main"}, {"method", method},
              {"uri", "https://varnelo-app-ui.localhost" + path}, {"headers", headers}, {"body", base64_encode(body)}});
        Answer a;
        for (;;) {
            auto line = next();
            // The output ended without an answer: the status stays 0, so a check for a real status
            // fails instead of the loop running on.
            if (line.is_null()) return a;
            if (line["op"] == "response" && line["id"] == id) {
                a.status = line["status"];
                // The body is base64 on the pipe in both directions; one that does not decode is
                // returned as an empty string.
                a.body = to_string(base64_decode(line["body"].get<std::string>()).value_or(Bytes{}));
                return a;
            }
            a.before.push_back(line);
        }
    }
    // The events waiting for the page.
    json events(int id) {
        // Fetching also empties the queue, so a second call with nothing new in between gives
        // "[]".
        auto a = request(id, "POST", "/app/events", "{}");
        EXPECT_EQ(a.status, 200) << a.body;
        return parse_json(a.body).value_or(nullptr);
    }
};

// The script text itself contains a closing parenthesis followed by a quote, which would end a
// plain raw string; hence the extra delimiter.
constexpr const char* kWakeUp =
    R"x({"op":"eval","window":"main","script":"window.dispatchEvent(new Event('vn:app-events'))"})x";

// Turns lines back into text so that whole lines, including the order of their members, can be
// compared at once.
std::vector<std::string> dumped(const std::vector<ordered_json>& lines) {
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back(dump_json(l));
    return out;
}

TEST(Program, StartsWithTrayAndMainWindowHidesOnCloseAndQuitsFromTheTray) {
    Folders f;
    {
        Program p(f);
        auto before = p.until_ready();
        ASSERT_EQ(before.size(), 3u);
        EXPECT_EQ(before[0]["op"], "tray_created");
        EXPECT_EQ(before[0]["id"], "main");
        EXPECT_EQ(before[0]["tooltip"], "Varnelo Mail");
        EXPECT_EQ(dump_json(before[0]["menu"]),
                  R"([{"id":"open","text":"Varnelo Mail öffnen"},{"id":"compose","text":"Neue Mail"},{"id":"quit","text":"Beenden"}])");
        EXPECT_EQ(before[0]["menu_on_left_click"], false);
        EXPECT_TRUE(before[0]["icon"].is_object());
        EXPECT_EQ(dump_json(before[1]),
                  R"({"op":"window_created","window":"main","url":"https://varnelo-app-ui.localhost/mail",)"
                  R"("title":"Varnelo Mail","size":[1360,860],"min_size":[420,600],"position":null,"visible":true,)"
                  R"("browser_args":"","opener":null})");
        EXPECT_EQ(dump_json(before[2]), R"({"op":"window_focused","window":"main"})");

        // "background" is on: the close is refused and the window hidden.
        p.send({{"op", "close_requested"}, {"id", 1}, {"window", "main"}});
        EXPECT_EQ(dump_json(p.next()), R"({"op":"window_hidden","window":"main"})");
        EXPECT_EQ(dump_json(p.next()), R"({"op":"close_result","id":1,"closed":false})");

        // A left click brings it back; the right one is the menu's.
        p.send({{"op", "tray_click"}, {"button", "right"}, {"state", "up"}});
        // No line is read between the two clicks. Had the right click shown the window too, three
        // extra lines would be left over where the exit line is expected below.
        p.send({{"op", "tray_click"}, {"button", "left"}, {"state", "up"}});
        EXPECT_EQ(dump_json(p.next()), R"({"op":"window_shown","window":"main"})");
        EXPECT_EQ(dump_json(p.next()), R"({"op":"window_unminimized","window":"main"})");
        EXPECT_EQ(dump_json(p.next()), R"({"op":"window_focused","window":"main"})");

        p.send({{"op", "tray_menu"}, {"item", "quit"}});
        EXPECT_EQ(dump_json(p.next()), R"({"op":"exit","code":0})");
        EXPECT_EQ(p.child.wait(), 0);
    }

    // The journal mode is stored in the database file, so this separate process sees what the
    // program has set.
    EXPECT_EQ(f.sql("pragma journal_mode"), "wal\n");
    EXPECT_EQ(f.sql("select key, value from settings order by key"), "");  // the built-in server is not stored

    // With "background" off, closing window "main" closes it, and with no window left the program ends.
    f.sql("insert into settings(key, value) values('background', '0')");
    {
        // This start uses the same folders and so reads the setting just inserted.
        Program p(f, {"--minimized"});
        auto before = p.until_ready();
        ASSERT_EQ(before.size(), 3u);
        // A minimized start still creates the window; in place of the focus line, the third line
        // hides it.
        EXPECT_EQ(dump_json(before[2]), R"({"op":"window_hidden","window":"main"})");
        p.send({{"op", "close_requested"}, {"id", 2}, {"window", "main"}});
        EXPECT_EQ(dump_json(p.next()), R"({"op":"window_closed","window":"main"})");
        EXPECT_EQ(dump_json(p.next()), R"({"op":"close_result","id":2,"closed":true})");
        EXPECT_EQ(dump_json(p.next()), R"({"op":"exit","code":0})");
        EXPECT_EQ(p.child.wait(), 0);
    }
}

TEST(Program, APolicyServerIsStoredShownInTheTitleAndClearsTheWebViewsOnce) {
    Folders f;
    f.set_policy_server("https://mail.example.org:8443");
    // Both starts share the same folders. The first stores the server and clears the browsing
    // data; the second finds it stored and must not clear again.
    for (int start = 0; start < 2; ++start) {
        Program p(f);
        auto before = p.until_ready();
        std::vector<std::string> ops;
        for (auto& l : before) ops.push_back(l["op"]);
        if (start == 0) {
            EXPECT_EQ(ops, (std::vector<std::string>{"tray_created", "window_created", "window_focused", "clear_browsing_data"}));
        } else {
            EXPECT_EQ(ops, (std::vector<std::string>{"tray_created", "window_created", "window_focused"}));
        }
        ASSERT_GE(before.size(), 2u);
        // The escaped bytes are the UTF-8 form of the middle dot. The title shows only host and
        // port, while the stored address checked below keeps its scheme and gains a closing slash.
        EXPECT_EQ(before[1]["title"], "Varnelo Mail \xC2\xB7 mail.example.org:8443");
        // Closing the input is the other way to end the program: it still writes its exit line and
        // returns 0.
        p.child.close_input();
        EXPECT_EQ(dump_json(p.next()), R"({"op":"exit","code":0})");
        EXPECT_EQ(p.child.wait(), 0);
    }
    EXPECT_EQ(f.sql("select key, value from settings order by key"), "server|https://mail.example.org:8443/\n");
}

TEST(Program, AStoreThatCannotOpenStopsTheStart) {
    Folders f;
    std::filesystem::create_directories(f.db());  // a folder where the database belongs
    auto env = f.env();
    std::vector<std::string> argv{binary_path(), "--shell=pipe"};
    ChildProcess child(argv, env);
    std::vector<std::string> lines;
    // SQLite cannot open a folder as a database. The output has to end without a "ready" line, and
    // the process has to report the failure in its exit code.
    EXPECT_FALSE(child.read_until("\"ready\"", &lines));
    EXPECT_NE(child.wait(), 0);
}

TEST(Program, ARegistryHiveThatIsANamedPipeNeitherHangsTheStartNorIsReplaced) {
    Folders f;
    auto hive = f.root / "config" / "com.varnelo.mail" / "registry.json";
    std::filesystem::create_directories(hive.parent_path());
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A start that opened the hive in the ordinary way would hang.
    ASSERT_EQ(mkfifo(hive.c_str(), 0600), 0);
    Program p(f, {"--minimized"});
    p.until_ready();
    p.child.close_input();
    EXPECT_TRUE(p.child.read_until("\"exit\""));
    EXPECT_EQ(p.child.wait(), 0);
    // symlink_status looks at the entry itself, so a regular file or a link put in its place would
    // be noticed.
    EXPECT_EQ(std::filesystem::symlink_status(hive).type(), std::filesystem::file_type::fifo);
}

TEST(Program, NewMailFromTheTrayQueuesOneComposeRequestAndWakesThePage) {
    Folders f;
    Program p(f, {"--minimized"});
    p.until_ready();
    // Shows that the queue starts empty, so the event found later can only come from the menu
    // click.
    EXPECT_EQ(dump_json(p.events(1)), "[]");

    // The page is woken first, then window "main" comes forward from the tray.
    p.send({{"op", "tray_menu"}, {"item", "compose"}});
    EXPECT_EQ(dump_json(p.next()), kWakeUp);
    EXPECT_EQ(dump_json(p.next()), R"({"op":"window_shown","window":"main"})");
    EXPECT_EQ(dump_json(p.next()), R"({"op":"window_unminimized","window":"main"})");
    EXPECT_EQ(dump_json(p.next()), R"({"op":"window_focused","window":"main"})");

    // Without the page's header the queue is not handed out.
    EXPECT_EQ(p.request(2, "POST", "/app/events", "{}", false).status, 403);
    // The refused request must not have used up the queue: the one compose event is still there
    // for the page.
    auto events = p.events(3);
    ASSERT_EQ(events.size(), 1u) << events.dump();
    // The members appear in alphabetical order because the answer is parsed into plain json, which
    // sorts its keys; the program's own lines keep the order they were written in.
    EXPECT_EQ(dump_json(events[0]), R"({"attachments":[],"bcc":[],"body":"","cc":[],"kind":"compose","subject":"","to":[]})");
    EXPECT_EQ(dump_json(p.events(4)), "[]");

    // Twice gives two, fetched together.
    p.send({{"op", "tray_menu"}, {"item", "compose"}});
    p.send({{"op", "tray_menu"}, {"item", "compose"}});
    // The lines caused by both clicks come before this answer, so they are found in `before`.
    auto two = p.request(5, "POST", "/app/events", "{}");
    EXPECT_EQ(parse_json(two.body).value_or(nullptr).size(), 2u) << two.body;
    // `before` also holds the lines that bring the window forward, so only exact matches of the
    // wake-up line are counted.
    int wakeups = 0;
    for (auto& l : dumped(two.before)) wakeups += l == kWakeUp;
    EXPECT_EQ(wakeups, 2);

    p.send({{"op", "tray_menu"}, {"item", "quit"}});
    EXPECT_EQ(dump_json(p.next()), R"({"op":"exit","code":0})");
    EXPECT_EQ(p.child.wait(), 0);
}

TEST(Program, AToastGoesToTheDriverAndItsClickComesBackAsANotificationEvent) {
    Folders f;
    Program p(f, {"--minimized"});
    p.until_ready();

    // The unknown member "extra" must be ignored: the request succeeds and the toast line below
    // does not carry it.
    auto shown = p.request(1, "POST", "/app/notify",
                           R"({"id":"m1","title":"Neue <Mail>","body":"Von A & B","actions":true,)"
                           R"("reply_label":"Antworten","archive_label":"Archivieren","extra":1})");
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.body, R"({"ok":true})");
    // The toast is shown away from the request; its line may come before or after the answer.
    std::string toast;
    for (auto& l : dumped(shown.before))
        if (l.find(R"("op":"toast")") != std::string::npos) toast = l;
    // If the toast line was not among the lines before the answer, it is still to come, and this
    // waits for it.
    if (toast.empty()) toast = p.child.read_until(R"("op":"toast")").value_or("");
    EXPECT_EQ(toast, R"({"op":"toast","id":"m1","title":"Neue <Mail>","body":"Von A & B","actions":true,)"
                     R"("reply_label":"Antworten","archive_label":"Archivieren"})");

    // A reply click wakes the page and brings window "main" forward.
    p.send({{"op", "toast_activated"}, {"id", "m1"}, {"action", "reply"}});
    EXPECT_EQ(dump_json(p.next()), kWakeUp);
    EXPECT_EQ(dump_json(p.next()), R"({"op":"window_shown","window":"main"})");
    EXPECT_EQ(dump_json(p.next()), R"({"op":"window_unminimized","window":"main"})");
    EXPECT_EQ(dump_json(p.next()), R"({"op":"window_focused","window":"main"})");
    EXPECT_EQ(dump_json(p.events(2)), R"([{"action":"reply","id":"m1","kind":"notification"}])");

    // A click on the toast itself is "open"; "archive" leaves the windows as they are.
    p.send({{"op", "toast_activated"}, {"id", "m1"}});
    p.send({{"op", "toast_activated"}, {"id", "m1"}, {"action", "archive"}});
    auto after = p.request(3, "POST", "/app/events", "{}");
    EXPECT_EQ(after.body, R"([{"action":"open","id":"m1","kind":"notification"},{"action":"archive","id":"m1","kind":"notification"}])");
    // The "open" click gives the wake-up and the three window lines; "archive" adds only the last
    // wake-up. That makes five lines, in the order of the clicks.
    EXPECT_EQ(dumped(after.before), (std::vector<std::string>{kWakeUp, R"({"op":"window_shown","window":"main"})",
                                                              R"({"op":"window_unminimized","window":"main"})",
                                                              R"({"op":"window_focused","window":"main"})", kWakeUp}));

    // A click on a toast the program never showed is refused and queues nothing.
    p.send({{"op", "toast_activated"}, {"id", "nie"}});
    // The refusal is a line of its own and has to be read here, or the following request would
    // collect it in `before`.
    EXPECT_EQ(p.next()["error"], "unknown_id");
    EXPECT_EQ(dump_json(p.events(4)), "[]");

    // A notice without a title is refused before anything is shown.
    auto bad = p.request(5, "POST", "/app/notify", R"({"id":"m2"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":"bad_request"})");

    p.child.close_input();
    EXPECT_EQ(dump_json(p.next()), R"({"op":"exit","code":0})");
    EXPECT_EQ(p.child.wait(), 0);
}

// A stand-in for the desktop's opener: it writes its arguments into a FIFO that the test reads.
struct FakeOpener {
    TempDir dir;
    // Built from `dir`, so it has to stay declared after it.
    std::filesystem::path fifo = dir / "argv";
    int fd = -1;
    FakeOpener() {
        std::filesystem::create_directories(dir / "bin");
        // Each argument gets a line of its own with the prefix "arg:", so an address split at a
        // space would show up as several lines. The braces open the FIFO once for the whole run,
        // and "end" marks that the run is complete.
        write_file(dir / "bin" / "xdg-open", "#!/bin/sh\n{ for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done; echo end; } > '" +
                                                 fifo.string() + "'\n");
        std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Holding a write end here as well means that reads do not report end of file when one run
        // of the script closes its side.
        fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // read-write: opening does not wait for the writer
    }
    ~FakeOpener() {
        if (fd >= 0) close(fd);
    }
    // The fake folder comes first, so its xdg-open is found before an installed one, while the
    // system tools stay reachable.
    std::string path_env() const { return "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"; }
    // What one run of the opener wrote, up to its "end" (a safety limit against a hang, not a measure).
    std::string next_run() {
        std::string got;
        // One read may return only part of a run, so the pieces are joined until the end mark is
        // seen. On a timeout or a read error the partial text is returned, and the caller's
        // comparison fails.
        while (got.find("end\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }
};

TEST(Program, OpenLinkTellsTheDriverAndStartsTheOpenerWithTheAddressAsItsOneArgument) {
    Folders f;
    FakeOpener opener;
    // Has to be set before the program starts, since the opener is looked up through the child's
    // own PATH.
    f.extra_env.push_back(opener.path_env());
    Program p(f, {"--minimized"});
    p.until_ready();

    auto opened = p.request(1, "POST", "/app/open-link", R"({"url":"HTTPS://Example.ORG/a b?q=1;rm -rf ~"})");
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(opened.body, R"({"ok":true})");
    std::string url_line;
    for (auto& l : dumped(opened.before))
        if (l.find("open_url") != std::string::npos) url_line = l;
    // As with a toast, the line may follow the answer, so it is awaited if it was not seen yet.
    if (url_line.empty()) url_line = p.child.read_until("open_url").value_or("");
    EXPECT_EQ(url_line, R"({"op":"open_url","url":"https://example.org/a%20b?q=1;rm%20-rf%20~"})");
    EXPECT_EQ(opener.next_run(), "arg:https://example.org/a%20b?q=1;rm%20-rf%20~\nend\n");

    // Other schemes, texts that are no address and a missing "url" open nothing.
    for (const char* body : {R"({"url":"mailto:a@example.org"})", R"x({"url":"javascript:alert(1)"})x",
                             R"({"url":"kein Link"})", R"({})", "nicht json"}) {
        // The id can be used again because each answer is read before the next request is sent.
        auto refused = p.request(2, "POST", "/app/open-link", body);
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(refused.body, R"({"error":"bad_request"})") << body;
        for (auto& l : dumped(refused.before)) EXPECT_EQ(l.find("open_url"), std::string::npos) << l;
    }

    p.child.close_input();
    EXPECT_EQ(dump_json(p.next()), R"({"op":"exit","code":0})");
    EXPECT_EQ(p.child.wait(), 0);
}

}  // namespace
}  // namespace vn::test

namespace vn::test {
namespace {

TEST(Program, EveryOpenLinkIsAnsweredAndItsLineWrittenBeforeTheExitLine) {
    Folders f;
    // An opener that is done at once.
    TempDir bin;
    // This opener writes nowhere and returns immediately, so fifty runs need no reader.
    write_file(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    f.extra_env.push_back("PATH=" + bin.path().string() + ":/usr/bin:/bin");
    Program p(f, {"--minimized"});
    p.until_ready();

    constexpr int kLinks = 50;
    std::string burst;
    for (int i = 1; i <= kLinks; ++i) {
        ordered_json line{{"op", "request"}, {"id", i}, {"window", "main"}, {"method", "POST"},
                          {"uri", "https://varnelo-app-ui.localhost/app/open-link"},
                          {"headers", ordered_json::array({{"x-varnelo-app", "1"}})},
                          {"body", base64_encode(R"({"url":"https://example.org/)" + std::to_string(i) + R"("})")}};
        burst += dump_json(line) + "\n";
    }
    // The whole burst goes out before any output is read, and the input is closed straight after.
    // The program therefore learns of its end while requests may still be in progress.
    ASSERT_TRUE(p.child.write(burst));
    p.child.close_input();  // at once
    // Answers and "open_url" lines may be mixed and in any order, so they are collected in sets
    // instead of being compared one by one.
    std::set<long long> answered;
    std::set<std::string> opened;
    for (;;) {
        auto line = p.next();
        // Reading stops at the exit line, so an answer or link line written after it would be
        // missing from the counts. A null line means the output ended without an exit line.
        if (line.is_null() || line["op"] == "exit") break;
        if (line["op"] == "response") answered.insert(line["id"].get<long long>());
        if (line["op"] == "open_url") opened.insert(line["url"].get<std::string>());
    }
    EXPECT_EQ(answered.size(), size_t(kLinks));
    EXPECT_EQ(opened.size(), size_t(kLinks));
    EXPECT_EQ(p.child.wait(), 0);
}

}  // namespace
}  // namespace vn::test
