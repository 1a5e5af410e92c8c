// Launch requests end to end: the real program over its pipe, a second start of the real program handing
// its arguments over, and a start with a hand-over job.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "desktop/msg_fixtures.h"
#include "e2e_gateway/program_driver.h"

namespace vn::test {
namespace {

// A second start with these arguments; it ends once the running instance has taken them.
void second_start(const ProgramHome& home, std::vector<std::string> args) {
    args.insert(args.begin(), binary_path());
    ChildProcess second(args, home.env());
    EXPECT_EQ(second.wait(), 0);
}

TEST(LaunchPipe, SecondStartsBecomeEventsOfTheRunningInstance) {
    ProgramHome home;
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());

    second_start(home, {"mailto:a@example.test?subject=Hallo%20Welt&cc=b@example.test&body=x"});
    EXPECT_EQ(program.take_app_events(1, "second_instance"), (json::array({json{{"kind", "compose"},
                                                       {"to", {"a@example.test"}},
                                                       {"cc", {"b@example.test"}},
                                                       {"bcc", json::array()},
                                                       {"subject", "Hallo Welt"},
                                                       {"body", "x"},
                                                       {"attachments", json::array()}}})));

    auto files = home.root / "dateien";
    std::filesystem::create_directories(files);
    write_file(files / "brief.eml", "From: Anna <anna@example.test>\r\nSubject: Brief\r\n\r\nHallo\r\n");
    write_file(files / "termin.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n");
    write_file(files / "anna.vcf", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Anna\r\nEND:VCARD\r\n");
    second_start(home, {(files / "brief.eml").string(), msg_fixture("plain.msg").string(),
                        (files / "termin.ics").string(), (files / "anna.vcf").string()});
    auto events = program.take_app_events(4, "second_instance");
    ASSERT_EQ(events.size(), 4u) << events.dump();
    EXPECT_EQ(events[0]["kind"], "message");
    EXPECT_EQ(events[0]["message"]["subject"], "Brief");
    EXPECT_EQ(events[1]["kind"], "message");
    EXPECT_EQ(events[1]["message"]["subject"], "Quartalsbericht für März");
    EXPECT_EQ(events[2]["kind"], "calendar");
    EXPECT_EQ(events[3]["kind"], "contacts");
    EXPECT_EQ(events[3]["name"], "anna.vcf");

    // A path typed in the file's own folder counts from the second start's folder, not the running one's.
    {
        ChildProcess second({"env", "-C", files.string(), binary_path(), "brief.eml"}, home.env());
        EXPECT_EQ(second.wait(), 0);
    }
    events = program.take_app_events(1, "second_instance");
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["kind"], "message");
    EXPECT_EQ(events[0]["message"]["subject"], "Brief");

    // A missing file, one byte too many, and a job that leaves the hand-over folder through a link.
    write_file(files / "gross.eml", "");
    ASSERT_EQ(::truncate((files / "gross.eml").c_str(), 52428801), 0);
    auto handover = home.root / "run" / "varnelo-mail-mapi";
    std::filesystem::create_directories(handover);
    std::filesystem::permissions(handover, std::filesystem::perms::owner_all);
    write_file(files / "job.json", R"({"to":["x@example.test"]})");
    std::filesystem::create_directory_symlink(files, handover / "hinaus");
    second_start(home, {(files / "fehlt.eml").string(), (files / "gross.eml").string(), "--mapi",
                        (handover / "hinaus" / "job.json").string()});
    EXPECT_EQ(program.take_app_events(3, "second_instance"), (json::array({json{{"kind", "file_error"}, {"reason", std::strerror(ENOENT)}},
                                                   json{{"kind", "file_error"}, {"reason", "too_large"}},
                                                   json{{"kind", "file_error"}, {"reason", "refused"}}})));
    EXPECT_TRUE(std::filesystem::exists(files / "job.json"));
    EXPECT_EQ(program.quit(), 0);
}

// A switch the program does not know (a launcher's, a desktop action's) is dropped with one line on
// standard error, and the link or file after it still reaches the running instance; "--" ends the
// switches, so that a file whose name begins with a dash opens.
TEST(LaunchPipe, SwitchesItDoesNotKnowAreDroppedAndTheRestIsHandedOver) {
    ProgramHome home;
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    auto files = home.root / "dateien";
    std::filesystem::create_directories(files);
    write_file(files / "-x.eml", "From: Anna <anna@example.test>\r\nSubject: Strich\r\n\r\nHallo\r\n");
    const struct {
        std::vector<std::string> args;
        std::string dropped;  // the line on standard error; empty: none
        std::string to, subject;  // of the one event
    } cases[] = {
        {{"--new-window", "mailto:a@example.test"}, "unbekannte Option \"--new-window\"", "a@example.test", ""},
        {{"--bogus", "mailto:b@example.test"}, "unbekannte Option \"--bogus\"", "b@example.test", ""},
        {{"mailto:c@example.test", "--mapi"}, "--mapi ohne Auftragsdatei", "c@example.test", ""},
        {{"--", "-x.eml"}, "", "", "Strich"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> line{"env", "-C", files.string()};
        for (const auto& e : home.env()) line.push_back(e);
        line.push_back(binary_path());
        line.insert(line.end(), c.args.begin(), c.args.end());
        auto second = run_process(line);
        EXPECT_EQ(second.exit_code, 0) << c.args[0] << ": " << second.out;
        if (c.dropped.empty()) {
            EXPECT_EQ(second.out, "") << c.args[0];
        } else {
            EXPECT_EQ(std::ranges::count(second.out, '\n'), 1) << second.out;
            EXPECT_NE(second.out.find(c.dropped), std::string::npos) << second.out;
        }
        auto events = program.take_app_events(1, "second_instance");
        ASSERT_EQ(events.size(), 1u) << c.args[0] << ": " << events.dump();
        if (!c.to.empty()) {
            EXPECT_EQ(events[0]["to"], json::array({c.to})) << c.args[0];
        }
        if (!c.subject.empty()) {
            EXPECT_EQ(events[0]["message"]["subject"], c.subject) << c.args[0];
        }
    }
    EXPECT_EQ(program.quit(), 0);
}

// The launcher's token of a second start (its startup notification id on X11, its activation token on
// Wayland) travels with the hand-over, so that the running instance raises its window with it.
TEST(LaunchPipe, ASecondStartsLaunchTokenReachesTheRunningInstance) {
    ProgramHome home;
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    const struct {
        std::vector<std::string> env;
        std::optional<std::string> token;
    } cases[] = {
        {{"DESKTOP_STARTUP_ID=dock-42-rechner_TIME1234"}, "dock-42-rechner_TIME1234"},
        {{"XDG_ACTIVATION_TOKEN=wl:abc/7"}, "wl:abc/7"},
        {{}, std::nullopt},
        {{"DESKTOP_STARTUP_ID=mit Leerzeichen"}, std::nullopt},  // no token by the launchers' rules: dropped
    };
    for (const auto& c : cases) {
        const auto env = home.env();
        std::vector<std::string> line{"env", "-uDESKTOP_STARTUP_ID", "-uXDG_ACTIVATION_TOKEN"};
        line.insert(line.end(), env.begin(), env.end());
        line.insert(line.end(), c.env.begin(), c.env.end());
        line.push_back(binary_path());
        line.push_back("mailto:a@example.test");
        auto second = run_process(line);
        EXPECT_EQ(second.exit_code, 0) << second.out;
        auto handed = program.next_line_with("second_instance");
        ASSERT_TRUE(handed);
        auto parsed = parse_json(*handed).value_or(json());
        if (c.token) {
            EXPECT_EQ(parsed.value("startup_id", ""), *c.token) << *handed;
        } else {
            EXPECT_FALSE(parsed.contains("startup_id")) << *handed;
        }
    }
    EXPECT_EQ(program.quit(), 0);
}

// The desktop's own openers outside any detected desktop: xdg-open in its generic mode, which takes the
// first word of Exec as the program, and gio, which follows the desktop-entry rules. Each starts the program
// from the entry a start wrote, as a second start of the running instance.
TEST(LaunchPipe, XdgOpenInItsGenericModeAndGioOpenStartTheProgramFromItsEntry) {
    ProgramHome home;
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    ASSERT_TRUE(std::filesystem::is_regular_file(home.data() / "applications" / "com.varnelo.mail.desktop"));
    auto files = home.root / "dateien";
    std::filesystem::create_directories(files);
    write_file(files / "brief.eml", "From: Anna <anna@example.test>\r\nSubject: Brief\r\n\r\nHallo\r\n");
    write_file(files / "zweiter Brief.eml", "From: Bert <bert@example.test>\r\nSubject: Zweiter\r\n\r\nHallo\r\n");
    // No desktop to detect: xdg-open and xdg-mime take their generic roads. The generic xdg-open reads the
    // desktop entries only where a display is named; none answers at this one, and none is needed, since
    // the second start hands over before it would open a window.
    auto tool = [&](std::vector<std::string> argv) {
        std::vector<std::string> line{"env"};
        for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "DISPLAY", "WAYLAND_DISPLAY", "BROWSER"}) {
            line.push_back("-u");
            line.push_back(name);
        }
        for (const auto& e : home.env()) line.push_back(e);
        line.push_back("DISPLAY=:8471");
        line.push_back("GIO_USE_VFS=local");
        line.insert(line.end(), argv.begin(), argv.end());
        return run_process(line);
    };
    auto chosen = tool({"xdg-mime", "default", "com.varnelo.mail.desktop", "x-scheme-handler/mailto", "message/rfc822"});
    ASSERT_EQ(chosen.exit_code, 0) << chosen.out;

    auto opened = tool({"xdg-open", "mailto:a@example.test?subject=Hallo"});
    EXPECT_EQ(opened.exit_code, 0) << opened.out;
    auto events = program.take_app_events(1, "second_instance");
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["kind"], "compose");
    EXPECT_EQ(events[0]["to"], json::array({"a@example.test"}));
    EXPECT_EQ(events[0]["subject"], "Hallo");

    opened = tool({"xdg-open", (files / "brief.eml").string()});
    EXPECT_EQ(opened.exit_code, 0) << opened.out;
    events = program.take_app_events(1, "second_instance");
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["message"]["subject"], "Brief");

    opened = tool({"gio", "open", (files / "zweiter Brief.eml").string()});
    EXPECT_EQ(opened.exit_code, 0) << opened.out;
    events = program.take_app_events(1, "second_instance");
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["message"]["subject"], "Zweiter");
    EXPECT_EQ(program.quit(), 0);
}

TEST(LaunchPipe, AStartWithAJobComposesAndDeletesTheJobFolder) {
    ProgramHome home;
    auto handover = home.root / "run" / "varnelo-mail-mapi";
    auto folder = handover / "4242-1751360703000000000";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(handover, std::filesystem::perms::owner_all);
    write_file(folder / "0.bin", "%PDF-1.7");
    write_file(folder / "1.bin", "Hallo");
    json job{{"attachments", {{{"name", "bericht.pdf"}, {"path", (folder / "0.bin").string()}},
                              {{"name", "notiz.txt"}, {"path", (folder / "1.bin").string()}}}},
             {"bcc", json::array()},
             {"body", "Siehe Anhang"},
             {"cc", json::array()},
             {"subject", "Unterlagen"},
             {"to", {"\"Anna\" <anna@example.test>", "bert@example.test"}}};
    write_file(folder / "job.json", dump_json(job));

    PipeProgram program(home, {"--mapi", (folder / "job.json").string()});
    ASSERT_TRUE(program.ready());
    EXPECT_EQ(program.take_app_events(1),
              (json::array({json{{"kind", "compose"},
                                 {"to", {"\"Anna\" <anna@example.test>", "bert@example.test"}},
                                 {"cc", json::array()},
                                 {"bcc", json::array()},
                                 {"subject", "Unterlagen"},
                                 {"body", "Siehe Anhang"},
                                 {"attachments", {{{"name", "bericht.pdf"}, {"base64", "JVBERi0xLjc="}},
                                                  {{"name", "notiz.txt"}, {"base64", "SGFsbG8="}}}}}})));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(std::filesystem::exists(handover));
    EXPECT_EQ(program.quit(), 0);
}

}  // namespace
}  // namespace vn::test
