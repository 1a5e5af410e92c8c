// The real program over its pipe, on temporary data, runtime and configuration folders.
#include <gtest/gtest.h>

#include "common/json.h"
#include "platform/child_process.h"
#include "platform/registry.h"
#include "testkit.h"

namespace vn::test {
namespace {

// Runs the built program as a child process and talks to it in JSON lines, one per operation.
// Folders gives each test its own directories and passes them through environment variables, so
// that settings and policy last from one start to the next within a test. Program starts the child
// on them; a test first reads up to the ready line, then sends input and compares the answers in
// strict order. The database is inspected with sqlite3 between or after the starts.
struct Folders {
    TempDir root;
    Folders() { std::filesystem::create_directories(root / "run"); }
    std::filesystem::path data() const { return root / "data"; }
    std::filesystem::path db() const { return data() / "com.varnelo.mail" / "offline.db"; }
    std::vector<std::string> env() const {
        return {"XDG_RUNTIME_DIR=" + (root / "run").string(), "XDG_DATA_HOME=" + data().string(),
                "XDG_CONFIG_HOME=" + (root / "config").string(), "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    }
    // The database's folder must exist already, made by an earlier start, since sqlite3 creates no
    // folders.
    std::string sql(const std::string& statement) const {
        auto r = run_process({"sqlite3", db().string(), statement});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return r.out;
    }
    void set_policy_server(const std::string& url) {
        // The first path lies under the XDG_CONFIG_HOME that env() passes, which is how the child
        // finds the policy. The second stands for the machine's part and is not created here.
        platform::FileRegistry reg(root / "config" / "com.varnelo.mail" / "registry.json", root / "no-machine-hive.json");
        auto key = reg.create_key(platform::RegRoot::current_user, "SOFTWARE\\Policies\\Varnelo\\Mail", platform::KEY_ALL_ACCESS);
        ASSERT_TRUE(key);
        ASSERT_TRUE(reg.set_value(*key, "ServerUrl", platform::reg_sz(url)));
    }
};

struct Program {
    ChildProcess child;
    // The arguments end up as program path, "--shell=pipe", then the test's own, so
    // {"--minimized"} comes third.
    Program(const Folders& f, std::vector<std::string> args = {})
        : child([&] {
              args.insert(args.begin(), binary_path());
              args.insert(args.begin() + 1, "--shell=pipe");
              return args;
          }(),
                f.env()) {}
    // Returns the lines that came before the ready line, without that line. One that is not JSON
    // becomes null instead of being dropped, so the count and the positions still hold.
    std::vector<ordered_json> until_ready() {
        std::vector<std::string> before;
        EXPECT_TRUE(child.read_until("{\"op\":\"ready\"}", &before));
        std::vector<ordered_json> lines;
        for (auto& l : before) lines.push_back(parse_ordered_json(l).value_or(nullptr));
        return lines;
    }
    // At the end of output it records a failure and returns null, so the comparison that follows
    // fails too instead of reading a missing line.
    ordered_json next() {
        auto line = child.read_line();
        EXPECT_TRUE(line) << "no more output";
        return line ? parse_ordered_json(*line).value_or(nullptr) : ordered_json(nullptr);
    }
    void send(const ordered_json& line) { ASSERT_TRUE(child.write_line(dump_json(line))); }
};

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
        p.send({{"op", "tray_click"}, {"button", "left"}, {"state", "up"}});
        EXPECT_EQ(dump_json(p.next()), R"({"op":"window_shown","window":"main"})");
        EXPECT_EQ(dump_json(p.next()), R"({"op":"window_unminimized","window":"main"})");
        EXPECT_EQ(dump_json(p.next()), R"({"op":"window_focused","window":"main"})");

        p.send({{"op", "tray_menu"}, {"item", "quit"}});
        EXPECT_EQ(dump_json(p.next()), R"({"op":"exit","code":0})");
        EXPECT_EQ(p.child.wait(), 0);
    }

    // The journal mode is kept in the database file, so a separate sqlite3 process can see it
    // after the program has ended.
    EXPECT_EQ(f.sql("pragma journal_mode"), "wal\n");
    EXPECT_EQ(f.sql("select key, value from settings order by key"), "");  // the built-in server is not stored

    // With "background" off, closing window "main" closes it, and with no window left the program ends.
    f.sql("insert into settings(key, value) values('background', '0')");
    {
        Program p(f, {"--minimized"});
        auto before = p.until_ready();
        ASSERT_EQ(before.size(), 3u);
        // Still three lines, but a minimized start ends with the window hidden where a normal one
        // ends with it focused.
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
    // Both starts share the folders. The first stores the server and clears the browsing data; the
    // second finds it stored and must not clear again.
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
        EXPECT_EQ(before[1]["title"], "Varnelo Mail \xC2\xB7 mail.example.org:8443");
        // Closing the child's input is another way to end it, also with code 0.
        p.child.close_input();
        EXPECT_EQ(dump_json(p.next()), R"({"op":"exit","code":0})");
        EXPECT_EQ(p.child.wait(), 0);
    }
    // sqlite3 puts "|" between the columns. The address gained a final slash, and two starts left
    // one row.
    EXPECT_EQ(f.sql("select key, value from settings order by key"), "server|https://mail.example.org:8443/\n");
}

TEST(Program, AStoreThatCannotOpenStopsTheStart) {
    Folders f;
    std::filesystem::create_directories(f.db());  // a folder where the database belongs
    auto env = f.env();
    // Started by hand and not through Program, whose until_ready() would count the missing ready
    // line as a failure.
    std::vector<std::string> argv{binary_path(), "--shell=pipe"};
    ChildProcess child(argv, env);
    std::vector<std::string> lines;
    // False means the output ended without a ready line, so the program gave up during the start.
    EXPECT_FALSE(child.read_until("\"ready\"", &lines));
    EXPECT_NE(child.wait(), 0);
}

}  // namespace
}  // namespace vn::test
