// The desktop side of the mail program on Linux: the desktop entry and the user's default choice through
// the real xdg-mime in a home of the test's own, the autostart entry through "/app/settings", the atomic
// writes that never follow a link, the start-with-session repair in the registry, and the badge picture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "api/commands.h"
#include "common/runtime.h"
#include "desktop/desktop_ops.h"
#include "platform/registry_read.h"
#include "gate/gate.h"
#include "platform/desktop_session.h"
#include "platform/fake_shell.h"
#include "platform/registry.h"
#include "state/state.h"
#include "store/offline_store.h"
#include "testkit.h"

namespace vn {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a check for an
// expected line then fails and prints nothing as the text.
std::string session_file_text(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Points the session's folders (and xdg-mime's) at a fresh home for the test's life.
class TestHome {
public:
    // Each variable is saved and removed before the three folders are set. Those that name a
    // desktop stay unset, so xdg-mime does not pick the tools of the desktop the test happens to
    // run on. The environment belongs to the whole process, so tests using this class must not run
    // side by side in one process.
    TestHome() {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                 "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
            // The value is copied at once, because the pointer from getenv need not stay valid
            // after unsetenv.
            const char* v = std::getenv(name);
            // nullopt records "was not set", which differs from "set to an empty text"; the
            // destructor needs the difference to restore either one.
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
            ::unsetenv(name);
        }
        ::setenv("HOME", dir_.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    }
    // The body runs before the members are destroyed, so the environment stops pointing at the
    // folder before the folder goes away.
    ~TestHome() {
        for (auto& [name, v] : saved_) {
            if (v) {
                ::setenv(name.c_str(), v->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // Below XDG_DATA_HOME, where desktop entries of a user are looked up. The folder is not made
    // here; the code under test has to create it.
    fs::path applications() const { return dir_ / "data" / "applications"; }
    // Below XDG_CONFIG_HOME, and likewise not created here.
    fs::path autostart() const { return dir_ / "config" / "autostart"; }
    const fs::path& path() const { return dir_.path(); }

private:
    // Built before the constructor body runs, which already needs its path.
    test::TempDir dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// The space in the folder name is deliberate: it forces quotes in each Exec line that the tests
// compare.
const std::string kSessionProgram = "/opt/Varnelo Mail/varnelo-mail";

class DesktopSessionTest : public ::testing::Test {
protected:
    // Builds the chain a settings command runs through: the store goes into the state, the
    // registry and session go into the operations, and the hooks join the two. The window comes
    // first because the operations work on a running shell.
    void SetUp() override {
        shell_.start();
        platform::WindowSpec spec;
        spec.label = "main";
        spec.url = "https://varnelo-app-ui.localhost/mail";
        ASSERT_TRUE(shell_.create_window(spec));
        fs::create_directory(home_.path() / "store");
        // Leaves access to the owner alone, whatever umask the test was started with.
        fs::permissions(home_.path() / "store", fs::perms::owner_all);
        auto store = store::open_offline_store(home_.path() / "store", std::nullopt);
        // Asserted before *store is used below; a failed result holds an error and no store.
        ASSERT_TRUE(store) << store.error().message;
        state_ = std::make_shared<State>(Policies{}, *store);
        state_->gate = std::make_shared<gate::Gate>();
        desktop::DesktopOpsParts parts;
        parts.registry = registry_;
        parts.session = session_;
        // A fixed path stands in for that of the test binary, so the entry texts can be compared
        // word for word.
        parts.registration.program_path = [] { return Result<std::string>(kSessionProgram); };
        // Answers false for each path, so the registration does not depend on what is installed on
        // the machine.
        parts.registration.file_exists = [](const std::string&) { return false; };
        parts.pending_update = std::make_shared<desktop::PendingUpdateSlot>("Update");
        ops_ = std::make_shared<desktop::DesktopOps>(shell_, std::move(parts));
        // From here on "/app/settings" reaches ops_, and through it the session and the registry.
        install_desktop_hooks(*state_, ops_);
    }
    void TearDown() override {
        runtime_.shutdown();
        shell_.stop();
    }
    // Sends one settings command and returns the parsed answer. An empty object changes nothing,
    // so settings("{}") serves to read the current values. The status uses EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    json settings(const std::string& body) {
        auto answer = block_on(runtime_, handle_app_command(state_, "POST", "/app/settings", to_bytes(body)));
        EXPECT_EQ(answer.status, 200);
        return json::parse(to_string(answer.body));
    }

    // Must stay the first member: it redirects the environment before the session below is built,
    // and is destroyed last, after everything that may still use the folders.
    TestHome home_;
    Runtime runtime_{1, 1};
    platform::FakeShell shell_;
    std::shared_ptr<platform::MemoryRegistry> registry_ = std::make_shared<platform::MemoryRegistry>();
    // Shared between the session and the tests, so a query in a test runs xdg-mime the same way as
    // the session does.
    std::shared_ptr<platform::LinuxProcessRunner> runner_ = std::make_shared<platform::LinuxProcessRunner>();
    std::shared_ptr<platform::LinuxDesktopSession> session_ =
        std::make_shared<platform::LinuxDesktopSession>(platform::read_environment, runner_);
    std::shared_ptr<State> state_;
    std::shared_ptr<desktop::DesktopOps> ops_;
};

TEST_F(DesktopSessionTest, MakeDefaultNamesOurEntryForMailto) {
    // Asks the real xdg-mime who handles mailto. A failed run gives a text of its own, so it
    // cannot pass for the empty answer that means no default.
    auto query = [&] {
        auto r = runner_->run({"xdg-mime", "query", "default", "x-scheme-handler/mailto"});
        return r ? r->out : std::string("(xdg-mime failed)");
    };
    // A fresh home has no default yet; without this check the later answer could come from an
    // earlier setting.
    EXPECT_EQ(query(), "");
    EXPECT_FALSE(settings("{}")["defaultMail"].get<bool>());

    json answer = settings(R"({"defaultMail":true})");
    // The tool's output is compared with its line break, as the runner does not trim it.
    EXPECT_EQ(query(), "com.varnelo.mail.desktop\n");
    EXPECT_TRUE(answer["defaultMail"].get<bool>());

    std::string entry = session_file_text(home_.applications() / "com.varnelo.mail.desktop");
    // The path is quoted because of its space, while %u stays outside the quotes: it is the field
    // code the desktop replaces with the address to open.
    EXPECT_NE(entry.find("\nExec=\"/opt/Varnelo Mail/varnelo-mail\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/mailto;message/rfc822;application/vnd.ms-outlook;text/calendar;text/vcard;\n"),
              std::string::npos)
        << entry;
    // The registry stand-in got the registration and the Simple MAPI default.
    auto key = registry_->open_key(platform::RegRoot::current_user, "Software\\Clients\\Mail", platform::KEY_READ);
    ASSERT_TRUE(key);
    EXPECT_EQ(platform::reg_read_string(*key, ""), "Varnelo Mail");
}

TEST_F(DesktopSessionTest, SettingsSwitchTheAutostartEntry) {
    // The same file name as the mail entry, but in the autostart folder, so switching one does not
    // touch the other.
    const fs::path entry = home_.autostart() / "com.varnelo.mail.desktop";
    EXPECT_FALSE(settings("{}")["autostart"].get<bool>());

    EXPECT_TRUE(settings(R"({"autostart":true})")["autostart"].get<bool>());
    std::string text = session_file_text(entry);
    // The option belongs to the autostart entry; the mail entry has %u in its place. TryExec below
    // is a plain path and not a command line, so it takes no quotes.
    EXPECT_NE(text.find("\nExec=\"/opt/Varnelo Mail/varnelo-mail\" --minimized\n"), std::string::npos) << text;
    // The session skips an entry whose program is gone, instead of failing at each login.
    EXPECT_NE(text.find("\nTryExec=/opt/Varnelo Mail/varnelo-mail\n"), std::string::npos) << text;
    // The tool checks the whole file against the desktop entry format, which the two text searches
    // above cannot do. It has to be installed for the test to pass.
    auto valid = test::run_process({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.exit_code, 0) << valid.out;

    EXPECT_FALSE(settings(R"({"autostart":false})")["autostart"].get<bool>());
    // symlink_status looks at the name itself, so even a link to nothing would count as still
    // there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    // Off twice: nothing there is no failure.
    EXPECT_FALSE(settings(R"({"autostart":false})")["autostart"].get<bool>());
}

TEST_F(DesktopSessionTest, EntriesAreNeverWrittenThroughALink) {
    // The link below carries the entry's name and points here. If a write followed it, this text
    // would be lost.
    const fs::path victim = home_.path() / "victim";
    { std::ofstream(victim) << "unberuehrt"; }
    fs::create_directories(home_.autostart());
    fs::create_symlink(victim, home_.autostart() / "com.varnelo.mail.desktop");
    EXPECT_FALSE(session_->autostart_enabled()) << "a link is not our entry";

    // Succeeds by putting a new file in the place of the link, so the link is gone and its target
    // keeps its text.
    ASSERT_TRUE(session_->set_autostart(true, kSessionProgram));
    EXPECT_EQ(session_file_text(victim), "unberuehrt");
    // Plain status would follow a link and report a regular file either way; symlink_status shows
    // what the name itself is.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home_.autostart() / "com.varnelo.mail.desktop")));
    EXPECT_TRUE(session_->autostart_enabled());
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_.autostart()), fs::directory_iterator()), 1);

    // A folder that is a link is refused.
    fs::create_directories(home_.path() / "elsewhere");
    // Only the parent is created, since "applications" itself has to be the link.
    fs::create_directories(home_.applications().parent_path());
    fs::create_directory_symlink(home_.path() / "elsewhere", home_.applications());
    // Here the file name is not a link but its folder is, so replacing the file would still write
    // into "elsewhere". The call fails and the folder stays empty.
    EXPECT_FALSE(session_->install_mail_entry(kSessionProgram));
    EXPECT_TRUE(fs::is_empty(home_.path() / "elsewhere"));
}

// Each start installs the mail entry: the file and the desktop's cache are touched only when the entry
// changed, or is no longer the file it was.
TEST(MailEntry, AnEntryAlreadyInPlaceIsNeitherWrittenNorCachedAgain) {
    TestHome home;
    // Records the calls without starting a program, so the test can count them.
    auto runner = std::make_shared<platform::MemoryProcessRunner>();
    platform::LinuxDesktopSession session(platform::read_environment, runner);
    const fs::path entry = home.applications() / "com.varnelo.mail.desktop";
    // Counts the runs that rebuild the cache and ignores other tools the session may call.
    auto tool_runs = [&] {
        return std::ranges::count_if(runner->calls(), [](const auto& c) { return c.argv.front() == "update-desktop-database"; });
    };
    ASSERT_TRUE(session.install_mail_entry(kSessionProgram));
    EXPECT_EQ(tool_runs(), 1);
    const auto written = fs::last_write_time(entry);
    // An atomic write puts a new file under the name and so normally changes the inode. Together
    // with the write time this shows a rewrite even if the content is the same.
    const auto inode = [&] {
        struct stat st {};
        return ::stat(entry.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto first_inode = inode();
    // Same program path and an untouched file: the count stays at 1 and inode and time do not
    // move.
    ASSERT_TRUE(session.install_mail_entry(kSessionProgram));
    EXPECT_EQ(tool_runs(), 1);
    EXPECT_EQ(inode(), first_inode);
    EXPECT_EQ(fs::last_write_time(entry), written);
    // Another program path, an entry changed by hand, an entry that became a link: written anew.
    ASSERT_TRUE(session.install_mail_entry("/usr/bin/varnelo-mail"));
    EXPECT_EQ(tool_runs(), 2);
    EXPECT_NE(session_file_text(entry).find("\nExec=/usr/bin/varnelo-mail %u\n"), std::string::npos) << session_file_text(entry);
    { std::ofstream(entry, std::ios::app) << "X-Extra=1\n"; }
    // The path is the same as before, but the file has one line more. The whole text counts, and
    // the added line is gone afterwards.
    ASSERT_TRUE(session.install_mail_entry("/usr/bin/varnelo-mail"));
    EXPECT_EQ(tool_runs(), 3);
    EXPECT_EQ(session_file_text(entry).find("X-Extra"), std::string::npos);
    // The link's target gets exactly the text the entry should have. A comparison of content alone
    // would find nothing to do, so this step shows that the kind of file is checked too.
    const std::string text = session_file_text(entry);
    test::write_file(home.path() / "same.desktop", text);
    fs::remove(entry);
    fs::create_symlink(home.path() / "same.desktop", entry);
    ASSERT_TRUE(session.install_mail_entry("/usr/bin/varnelo-mail"));
    EXPECT_EQ(tool_runs(), 4);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
}

TEST(DesktopExecLine, QuotesAndEscapesTheArgumentsThatNeedIt) {
    struct Case {
        std::vector<std::string> argv;
        // No value means the arguments cannot be written as an Exec line at all.
        std::optional<std::string> line;
    };
    // Two layers of escaping apply. Inside quotes "$" becomes "\$", and the entry's own string
    // rule doubles that backslash, giving "\\$"; one backslash thus ends as four. A literal
    // percent is doubled, but the argument "%u" stays a field code. An empty argument needs "" to
    // survive, parentheses force quotes, and a line break is refused because an entry value is one
    // line.
    const std::vector<Case> cases = {
        {{"/usr/bin/varnelo-mail", "%u"}, R"(/usr/bin/varnelo-mail %u)"},
        {{"/opt/a b/$x`y\"z", "--minimized"}, R"("/opt/a b/\\$x\\`y\\"z" --minimized)"},
        {{"/opt/back\\slash/100%"}, R"("/opt/back\\\\slash/100%%")"},
        {{"/opt/v-1.0/100%", ""}, R"(/opt/v-1.0/100%% "")"},
        {{"/home/a/(neu)/varnelo-mail"}, R"("/home/a/(neu)/varnelo-mail")"},
        {{"/opt/zeile\numbruch"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_line(c.argv), c.line) << c.argv[0];
}

TEST(RunValueRepair, QuotesAnUnquotedProgramPartOnly) {
    struct Case {
        std::string value, expected;
    };
    // The program part ends at ".exe" in either case, so "C:\Program
    // Files\Varnelo\varnelo-mail.exe --minimized" gets quotes around the path and none around the
    // option. Windows would otherwise cut the value at its first space when it looks for the
    // program. A value that is already quoted, even after leading blanks, and one without ".exe"
    // stay byte for byte.
    const std::vector<Case> cases = {
        {R"(C:\Program Files\Varnelo\varnelo-mail.exe --minimized)", R"("C:\Program Files\Varnelo\varnelo-mail.exe" --minimized)"},
        {R"(C:\Programme\V M\VARNELO.EXE --minimized)", R"("C:\Programme\V M\VARNELO.EXE" --minimized)"},
        {R"("C:\a b\v.exe" --minimized)", R"("C:\a b\v.exe" --minimized)"},
        {R"(   "C:\a b\v.exe" --minimized)", R"(   "C:\a b\v.exe" --minimized)"},
        {"/usr/bin/varnelo-mail --minimized", "/usr/bin/varnelo-mail --minimized"},
    };
    for (const auto& c : cases) {
        // A new registry for each case, so no value of an earlier round can satisfy a later check.
        platform::MemoryRegistry reg;
        for (auto root : {platform::RegRoot::current_user, platform::RegRoot::local_machine}) {
            auto key = reg.create_key(root, desktop::kRunKey, platform::KEY_ALL_ACCESS);
            // The key is tested first because it is dereferenced in the same expression.
            ASSERT_TRUE(key && platform::reg_write_string(*key, "Varnelo Mail", c.value));
        }
        desktop::repair_run_values(reg);
        for (auto root : {platform::RegRoot::current_user, platform::RegRoot::local_machine}) {
            auto key = reg.open_key(root, desktop::kRunKey, platform::KEY_READ);
            ASSERT_TRUE(key);
            EXPECT_EQ(platform::reg_read_string(*key, "Varnelo Mail"), c.expected) << c.value;
        }
    }
    // A read-only machine hive is skipped; the user's value is still repaired.
    platform::MemoryRegistry reg(true);
    auto key = reg.create_key(platform::RegRoot::current_user, desktop::kRunKey, platform::KEY_ALL_ACCESS);
    ASSERT_TRUE(key && platform::reg_write_string(*key, "Varnelo Mail", cases[0].value));
    desktop::repair_run_values(reg);
    EXPECT_EQ(platform::reg_read_string(*key, "Varnelo Mail"), cases[0].expected);
}

// The picture as text rows: "." transparent, "o" disc, "#" white.
std::vector<std::string> badge_rows(const platform::RgbaImage& image) {
    std::vector<std::string> rows;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::string row;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // Four bytes a pixel, row by row: in a picture 20 wide, x 0 in row 1 starts at byte
            // 80. The cast makes the product 64 bits wide on the usual platforms.
            const std::uint8_t* p = image.rgba.data() + (size_t(y) * image.width + x) * 4;
            if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) {
                row += '.';
            } else if (p[0] == 0x3F && p[1] == 0x46 && p[2] == 0xC0 && p[3] == 0xFF) {
                row += 'o';
            } else if (p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF) {
                row += '#';
            } else {
                // Marks a colour outside the three expected ones, such as a blended edge, so a row
                // that holds one cannot match its expected text.
                row += '?';
            }
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(BadgeImage, DrawsTheDigitAndThePlusSign) {
    auto zero = desktop::badge_image(0);
    EXPECT_EQ(zero.width, 20u);
    // 20 * 20 pixels of 4 bytes are 1600 zeros: without a count there is not even a disc.
    EXPECT_EQ(zero.rgba, Bytes(20 * 20 * 4, 0));

    auto five = badge_rows(desktop::badge_image(5));
    // Measured from the middle at 9.5, a corner is about 13.4 away and so outside the disc, while
    // x 0 in row 9 is sqrt(9.5² + 0.5²), about 9.51.
    for (int y : {0, 19})
        for (int x : {0, 19}) EXPECT_EQ(five[y][x], '.') << x << "," << y;
    EXPECT_EQ(five[9][0], 'o') << "distance 9.51 lies inside the disc";
    // The digit takes x 7 to 12 and y 5 to 14, centred in 20 pixels, with strokes two pixels wide.
    // A 5 has its upper side stroke on the left (row 7) and the lower one on the right (row 11);
    // row 15 is disc again.
    EXPECT_EQ(five[5].substr(7, 6), "######");
    EXPECT_EQ(five[7].substr(7, 6), "##oooo");
    EXPECT_EQ(five[11].substr(7, 6), "oooo##");
    EXPECT_EQ(five[14].substr(7, 6), "######");
    EXPECT_EQ(five[15].substr(7, 6), "oooooo");
    EXPECT_EQ(five[9].substr(13, 4), "oooo") << "no plus sign below 10";

    auto nine = badge_rows(desktop::badge_image(9));
    // Row 7 has both side strokes here, which tells the 9 from the 5.
    EXPECT_EQ(nine[7].substr(7, 6), "##oo##");
    auto ten = desktop::badge_image(10);
    // 10 and 250 give the same picture, a 9 with a plus sign.
    EXPECT_EQ(ten.rgba, desktop::badge_image(250).rgba);
    auto t = badge_rows(ten);
    EXPECT_EQ(t[7].substr(5, 6), "##oo##") << "the 9 moves to x 5";
    // The plus sign lies at x 13 to 16, beginning in row 8: the upright in rows 8 and 11, the bar
    // in row 9, and plain disc again in row 12.
    EXPECT_EQ(t[8].substr(13, 4), "o##o");
    EXPECT_EQ(t[9].substr(13, 4), "####");
    EXPECT_EQ(t[11].substr(13, 4), "o##o");
    EXPECT_EQ(t[12].substr(13, 4), "oooo");
}

}  // namespace
}  // namespace vn
