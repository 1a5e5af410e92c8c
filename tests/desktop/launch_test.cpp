// Launch arguments: classification, "mailto:" links, hand-over jobs written the way varnelo-mapi writes
// them, and the events they queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "api/events.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "desktop/handover_folder.h"
#include "desktop/launch.h"
#include "platform/fake_shell.h"
#include "state/state.h"
#include "testkit.h"

namespace vn {
namespace {

using desktop::build_launch_event;
using desktop::LaunchArgument;
using Kind = LaunchArgument::Kind;

TEST(LaunchArguments, AreClassifiedInListOrder) {
    // No position in the list is special: some rows start with the program's name, others with a
    // link or a file that must be accepted. A program name drops out only because it is neither a
    // link nor a path with a known ending.
    struct Case {
        std::vector<std::string> args;
        std::vector<LaunchArgument> accepted;
    };
    std::vector<Case> cases = {
        {{"/usr/bin/varnelo-mail", "--minimized"}, {}},
        {{"prog", "--mapi"}, {}},
        {{"prog", "--mapi", "/j/job.json", "x"}, {{Kind::mapi_job, "/j/job.json"}}},
        // The switch in capitals is not the switch; what follows is judged on its own.
        {{"prog", "--MAPI", "/j/brief.eml", "--MAPI", "/j/job.json"}, {{Kind::message_file, "/j/brief.eml"}}},
        {{"MAILTO:A@B.example"}, {{Kind::mailto, "MAILTO:A@B.example"}}},
        {{"file:///tmp/Brief.EML", "FILE:///tmp/b.msg", "/t/c.ics", "/t/d.VCF", "/t/e.txt"},
         {{Kind::message_file, "/tmp/Brief.EML"}, {Kind::message_file, "FILE:///tmp/b.msg"},
          {Kind::message_file, "/t/c.ics"}, {Kind::message_file, "/t/d.VCF"}}},
        {{"--mapi", "mailto:a@b.example"}, {{Kind::mapi_job, "mailto:a@b.example"}}},
        // A desktop's opener hands files over as URIs, escapes and all.
        {{"file:///tmp/Brief%202%25.eml", "file://localhost/t/x.vcf"},
         {{Kind::message_file, "/tmp/Brief 2%.eml"}, {Kind::message_file, "/t/x.vcf"}}},
    };
    // The last argument names the failing row, so each row needs at least one argument: back() on
    // an empty vector is undefined.
    for (const auto& c : cases) EXPECT_EQ(desktop::accepted_launch_arguments(c.args), c.accepted) << c.args.back();
}

json compose(json to, json cc, json bcc, std::string subject, std::string body) {
    return json{{"kind", "compose"}, {"to", std::move(to)}, {"cc", std::move(cc)}, {"bcc", std::move(bcc)},
                {"subject", std::move(subject)}, {"body", std::move(body)}, {"attachments", json::array()}};
}

// Each row runs one link through build_launch_event and compares the complete event. Addresses
// from the path, "to", "cc" and "bcc" are collected into lists, where repeated keys add up; for a
// repeated subject the last one counts.
TEST(LaunchArguments, MailtoLinksBecomeComposeEvents) {
    const json none = json::array();
    std::string long_subject;
    // Each "ä" is two bytes in UTF-8, so the subject is 1200 bytes long. The expected cut at 1000
    // bytes falls after the 500th letter and leaves no half character.
    for (int i = 0; i < 600; ++i) long_subject += "ä";
    // One byte over the 100000 that are kept, so that a bound off by one shows.
    std::string long_body(100001, 'b');
    struct Case {
        std::string link;
        json event;
    };
    std::vector<Case> cases = {
        {"mailto:a@example.test?subject=Hallo%20Welt&cc=b@example.test&body=x",
         compose({"a@example.test"}, {"b@example.test"}, none, "Hallo Welt", "x")},
        {"MAILTO:Anna@Example.TEST", compose({"Anna@Example.TEST"}, none, none, "", "")},
        // "+" stays a plus in the address part, is a blank in a query value, "%2B" there a plus.
        {"mailto:a+b@example.test?subject=a+b%2Bc", compose({"a+b@example.test"}, none, none, "a b+c", "")},
        {"mailto:a@example.test,%20b@example.test;kein-at?cc=c@example.test&CC=d@example.test&bcc=e@example.test",
         compose({"a@example.test", "b@example.test"}, {"c@example.test", "d@example.test"}, {"e@example.test"}, "", "")},
        {"mailto:?to=x@example.test&subject=eins&subject=zwei&other=1#frag",
         compose({"x@example.test"}, none, none, "zwei", "")},
        {"mailto:?subject=" + long_subject + "&body=" + long_body,
         compose(none, none, none, long_subject.substr(0, 1000), long_body.substr(0, 100000))},
        {"mailto:a%26b@example.test&x=y", compose({"a&b@example.test"}, none, none, "", "")},
        // A line break or NUL would start a header line of its own: such an address is dropped (one at
        // its end is trimmed away as white space), a subject keeps one line.
        {"mailto:a@example.org%0D%0ABcc:evil@example.net,b@example.org?cc=c@x.test%00&bcc=d@x.test%0A&"
         "subject=Hallo%0D%0ABcc:%20evil@example.net%00!",
         compose({"b@example.org"}, none, {"d@x.test"}, "Hallo  Bcc: evil@example.net!", "")},
    };
    for (const auto& c : cases) {
        auto event = build_launch_event({Kind::mailto, c.link}, "/nirgends");
        // An assertion that ends the test, because the next line dereferences the event.
        ASSERT_TRUE(event) << c.link;
        EXPECT_EQ(*event, c.event) << c.link;
    }
    // Text that does not parse as a URL gives no event at all, whereas a bare "mailto:" is a valid
    // link and opens an empty message.
    EXPECT_FALSE(build_launch_event({Kind::mailto, "mailto://["}, "/nirgends"));
    EXPECT_FALSE(build_launch_event({Kind::mailto, "mailto:"}, "/nirgends")->at("to").size());
}

// Both the path and the folder have to exist, since the answer comes from their resolved forms:
// links and ".." are followed before the two are compared.
TEST(LaunchArguments, PathsInsideByRealPathOnly) {
    test::TempDir dir;
    auto box = dir / "box";
    std::filesystem::create_directories(box / "job");
    // "box2" starts with the same letters as "box", so a comparison of plain strings would count
    // its files as inside. The comparison has to go by whole path components.
    std::filesystem::create_directories(dir / "box2");
    test::write_file(box / "job" / "a.bin", "a");
    test::write_file(dir / "box2" / "b.bin", "b");
    test::write_file(dir / "aussen.bin", "c");
    // One link in each direction: the first lies inside and leads out, the second lies outside and
    // leads in. Only where a link ends decides.
    std::filesystem::create_symlink(dir / "aussen.bin", box / "job" / "link.bin");
    std::filesystem::create_symlink(box / "job" / "a.bin", dir / "hinein.bin");
    struct Case {
        std::filesystem::path path;
        bool inside;
    };
    std::vector<Case> cases = {
        {box / "job" / "a.bin", true},
        {box, true},
        {box / "job" / ".." / "job" / "a.bin", true},
        {dir / "hinein.bin", true},  // a link from outside to a file inside: its real path is inside
        {box / "job" / "link.bin", false},
        {box / ".." / "aussen.bin", false},
        {dir / "box2" / "b.bin", false},  // a string prefix of the folder is not the folder
        {box / "fehlt.bin", false},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::is_path_inside(c.path, box), c.inside) << c.path;
    // A folder that cannot be resolved contains nothing, even when the path itself exists.
    EXPECT_FALSE(desktop::is_path_inside(box / "job" / "a.bin", dir / "fehlt"));
}

// A hand-over folder with jobs in it, in the format varnelo-mapi writes.
struct Handover {
    // Declared before root, whose initializer uses it; members are initialized in the order of
    // their declaration.
    test::TempDir dir;
    std::filesystem::path root = dir / "varnelo-mail-mapi";
    Handover() { std::filesystem::create_directory(root); }
    // Makes the job's folder, puts the contents into "0.bin", "1.bin" and so on, and returns the
    // path of "job.json", which is what follows "--mapi" on a command line. The files are not
    // entered in the JSON: the caller lists them with attachment(), which lets a test name a file
    // that is missing or leave one out.
    std::filesystem::path job(const std::string& name, const json& job_json, const std::vector<std::string>& files = {}) {
        auto folder = root / name;
        std::filesystem::create_directory(folder);
        for (std::size_t i = 0; i < files.size(); ++i) test::write_file(folder / (std::to_string(i) + ".bin"), files[i]);
        test::write_file(folder / "job.json", dump_json(job_json));
        return folder / "job.json";
    }
    // The path is built from the same numbering job() uses and is not checked for existence.
    // Without a name the member is left out altogether, rather than set to null or to an empty
    // text.
    json attachment(const std::string& job, int index, std::optional<std::string> name) {
        json a{{"path", (root / job / (std::to_string(index) + ".bin")).string()}};
        if (name) a["name"] = *name;
        return a;
    }
    // Reading a job that is accepted deletes its folder, so a job can be read this way only once.
    // The check does not end the test, because an ASSERT cannot stand in a function that returns a
    // value; an empty event goes back instead, and the caller's comparison fails on it.
    AppEvent read(const std::filesystem::path& job) {
        auto event = build_launch_event({Kind::mapi_job, job.string()}, root);
        EXPECT_TRUE(event);
        return event ? *event : AppEvent();
    }
};

// The complete event for a launch argument that could not be used. Comparing against it also shows
// that nothing of the refused content is passed on.
json file_error(const std::string& reason) { return json{{"kind", "file_error"}, {"reason", reason}}; }

TEST(MapiJobs, AJobBecomesAComposeEventAndItsFolderGoes) {
    Handover h;
    // The second attachment has no name, so the event has to supply "Anhang" for it.
    json job{{"attachments", {h.attachment("1-100", 0, "bericht.pdf"), h.attachment("1-100", 1, std::nullopt)}},
             {"bcc", json::array()},
             {"body", "Text"},
             {"cc", {"\"Carla\" <c@example.test>"}},
             {"subject", "Betreff"},
             {"to", {"a@example.test", "b@example.test"}}};
    // The length is given because a string made from the bare literal would end at its first byte,
    // the NUL. The two bytes 00 FF are "AP8=" in Base64, and the four of "%PDF" are "JVBERg==".
    auto path = h.job("1-100", job, {"%PDF", std::string("\0\xff", 2)});
    EXPECT_EQ(h.read(path), (json{{"kind", "compose"},
                                  {"to", {"a@example.test", "b@example.test"}},
                                  {"cc", {"\"Carla\" <c@example.test>"}},
                                  {"bcc", json::array()},
                                  {"subject", "Betreff"},
                                  {"body", "Text"},
                                  {"attachments", {{{"name", "bericht.pdf"}, {"base64", "JVBERg=="}}, {{"name", "Anhang"}, {"base64", "AP8="}}}}}));
    // Only the job's own folder goes; the one above it may hold other jobs.
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
    EXPECT_TRUE(std::filesystem::exists(h.root));

    // A job that is an array: empty lists and texts, and its folder goes too. Members of other types are
    // copied or replaced as the interface expects.
    auto array = h.job("2-200", json::array({1, 2}));
    EXPECT_EQ(h.read(array), (json{{"kind", "compose"}, {"to", json::array()}, {"cc", json::array()}, {"bcc", json::array()},
                                   {"subject", ""}, {"body", ""}, {"attachments", json::array()}}));
    EXPECT_FALSE(std::filesystem::exists(array.parent_path()));

    // A job file directly in the hand-over folder is read, but that folder stays.
    test::write_file(h.root / "job.json", R"({"subject":7,"to":"x"})");
    // Here the parent of the job file is the hand-over folder itself, so removing the parent, as
    // is done for other jobs, would take every waiting job with it. The "to" that is a string and
    // not a list is handed on unchanged.
    EXPECT_EQ(h.read(h.root / "job.json")["to"], "x");
    EXPECT_TRUE(std::filesystem::exists(h.root));
}

// A job is removed only once it has become a compose event. Each job here fails for a different
// reason, and its file has to be there still after the attempt.
TEST(MapiJobs, RefusedJobsStayInPlace) {
    Handover h;
    test::TempDir outside;
    test::write_file(outside / "geheim.txt", "geheim");
    test::write_file(outside / "job.json", "{}");
    // No contents are passed to job(), which leaves the name "0.bin" free for the link made next.
    // The attachment's path then lies inside the job's folder as text, but its real path is
    // outside.
    auto linked = h.job("link", {{"attachments", {h.attachment("link", 0, "x")}}});
    std::filesystem::create_symlink(outside / "geheim.txt", h.root / "link" / "0.bin");
    auto no_path = h.job("nopath", {{"attachments", {{{"name", "x"}}}}});
    auto not_object = h.job("notobj", {{"attachments", {"0.bin"}}});
    // The folder has no "3.bin", so this path has the right form and leads nowhere.
    auto missing = h.job("missing", {{"attachments", {h.attachment("missing", 3, "x")}}});
    auto broken = h.root / "broken" / "job.json";
    std::filesystem::create_directory(broken.parent_path());
    // JSON that breaks off after the key, so the file is found and read but cannot be parsed.
    test::write_file(broken, "{\"to\":");
    auto big = h.root / "big" / "job.json";
    std::filesystem::create_directory(big.parent_path());
    test::write_file(big, "");
    // Lengthens the empty file to one byte over the limit without writing data. Had this failed,
    // the job would be an empty file and be turned down for another reason, so the test stops
    // here.
    ASSERT_EQ(::truncate(big.c_str(), off_t(desktop::kMaxJobFileBytes + 1)), 0);

    struct Case {
        std::filesystem::path job;
        std::string reason;
    };
    std::vector<Case> cases = {
        {linked, "refused"},       {no_path, "refused"},  {not_object, "refused"},
        {outside / "job.json", "refused"}, {h.root / "fehlt" / "job.json", "refused"},
        {missing, "refused"},  // a path that does not resolve is not inside
        {big, "too_large"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h.read(c.job), file_error(c.reason)) << c.job;
        // The job under "fehlt" was never created, so there is no file to look for, and the one in
        // the outside folder is left out of this check.
        if (std::filesystem::exists(c.job.parent_path()) && c.job.parent_path() != outside.path()) {
            EXPECT_TRUE(std::filesystem::exists(c.job)) << c.job;
        }
    }
    auto unreadable = h.read(broken);
    EXPECT_EQ(unreadable["kind"], "file_error");
    // The reason here is not one of the fixed words tested above, so the test only requires that a
    // parse failure can be told from a refusal.
    EXPECT_NE(unreadable["reason"], "refused");
    EXPECT_TRUE(std::filesystem::exists(broken));
    EXPECT_EQ(h.read("mailto:a@example.test"), file_error("refused"));
}

// The limit applies to the sum of a job's attachments, not to each one: neither file is near it
// alone, and a single byte more in the second decides.
TEST(MapiJobs, AttachmentsUpToTheTotalAreTaken) {
    Handover h;
    // Sparse files: the sizes count, not the bytes written.
    auto sized = [&](const std::string& job, std::vector<std::size_t> sizes) {
        // The job is written twice: first with an empty list, to get its folder, then again with
        // the full list once the files are in place.
        auto path = h.job(job, {{"attachments", json::array()}});
        json list = json::array();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto file = path.parent_path() / (std::to_string(i) + ".bin");
            test::write_file(file, "");
            EXPECT_EQ(::truncate(file.c_str(), off_t(sizes[i])), 0);
            list.push_back(h.attachment(job, int(i), "f"));
        }
        test::write_file(path, dump_json(json{{"attachments", list}}));
        return path;
    };
    // With an even limit, two halves come to exactly the limit, which is still accepted, and half
    // + (half + 1) is one byte over.
    const std::size_t half = desktop::kMaxJobAttachmentBytes / 2;
    auto over = sized("over", {half, half + 1});
    EXPECT_EQ(h.read(over), file_error("too_large"));
    EXPECT_TRUE(std::filesystem::exists(over));
    auto exact = sized("exact", {half, half});
    auto event = h.read(exact);
    ASSERT_EQ(event["kind"], "compose");
    // Base64 turns each started group of three bytes into four characters, and the integer
    // division rounds up: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    EXPECT_EQ(event["attachments"][1]["base64"].get<std::string>().size(), (half + 2) / 3 * 4);
    EXPECT_FALSE(std::filesystem::exists(exact.parent_path()));
}

// The Base64 text is made as the file is read, piece by piece: every length around a piece's end gives
// the text of the whole content.
TEST(MapiJobs, AttachmentsAreEncodedWholeWhateverTheirLength) {
    Handover h;
    // 3 << 16 is 196608, a multiple of three, so a full piece becomes 262144 characters without
    // "=" padding and the next piece's text can follow directly. Any other remainder would put
    // padding in the middle of the text.
    constexpr std::size_t kPiece = std::size_t(3) << 16;
    std::vector<std::string> files;
    json list = json::array();
    // The start value is fixed, so a failure can be repeated. It must not be zero, because the
    // shifts and XORs below would then give zero for ever.
    std::uint32_t x = 2463534242u;
    // The sizes cover an empty file, all three remainders by three, and one byte to either side of
    // a piece. 1 << 20 is five pieces and 65536 bytes more, which leaves a remainder of one and so
    // ends in two "=".
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(2), kPiece - 1, kPiece, kPiece + 1,
                             2 * kPiece + 2, std::size_t(1) << 20}) {
        std::string content(size, '\0');
        for (auto& c : content) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
        // The index is taken before the content is added, so it equals the position job() will use
        // for the file's name.
        list.push_back(h.attachment("sizes", int(files.size()), "f"));
        files.push_back(std::move(content));
    }
    auto event = h.read(h.job("sizes", {{"attachments", list}}, files));
    ASSERT_EQ(event["kind"], "compose");
    ASSERT_EQ(event["attachments"].size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(event["attachments"][i]["base64"], base64_encode(std::string_view(files[i]))) << files[i].size();
}

// No Runtime is registered with this shell, so the events are built within the call itself and can
// be taken as soon as call_on_main returns.
TEST(LaunchArguments, EachAcceptedArgumentQueuesOneEventThenTheWindowComesForward) {
    test::TempDir dir;
    // Set before the first use of handover_folder(), which reads the environment; otherwise the
    // test would work in the user's real hand-over folder.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").string());
    std::filesystem::create_directory(dir / "run");
    platform::FakeShell shell;
    shell.start();
    auto state = std::make_shared<State>(Policies{}, nullptr);
    shell.manage<State>(state);
    platform::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(shell.create_window(spec));
    test::write_file(dir / "t.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    // Only the path is formed; neither the job nor its folder is created, so this argument ends as
    // a refusal.
    auto job = desktop::handover_folder() / "j" / "job.json";
    EXPECT_EQ(job.parent_path().parent_path(), dir / "run" / "varnelo-mail-mapi");

    // Arguments that yield no event leave the window alone as well: the list of actions still
    // holds nothing but the window's creation.
    shell.call_on_main([&] { desktop::classify_launch_arguments(shell, {"prog", "--minimized", "mailto://["}); });
    EXPECT_TRUE(take_app_events(*state).empty());
    EXPECT_EQ(shell.actions(), (std::vector<std::string>{"create main"}));

    shell.call_on_main([&] {
        // The link that is not a URL gives nothing, and the rest is still handled.
        desktop::classify_launch_arguments(shell, {"prog", "mailto://[", "mailto:a@example.test", (dir / "t.ics").string(),
                                                   (dir / "fehlt.eml").string(), "--mapi", job.string()});
    });
    auto events = take_app_events(*state);
    // Four of the five accepted arguments give an event: the link, the calendar file, the missing
    // message file and the job. A failure to read takes its place in the order like any other
    // event.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["kind"], "compose");
    EXPECT_EQ(events[1]["kind"], "calendar");
    EXPECT_EQ(events[2]["kind"], "file_error");
    EXPECT_EQ(events[3], file_error("refused"));
    // The window comes forward once for the whole list, not once for each event.
    EXPECT_EQ(shell.actions(), (std::vector<std::string>{"create main", "show main", "unminimize main", "focus main"}));
    // The folder was made private for the jobs to come.
    struct stat st {};
    // lstat does not follow a link, so the mode checked below is that of the entry itself.
    ASSERT_EQ(::lstat(desktop::handover_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// With a run time, the events are built on its blocking pool (a message file can take long to read): the
// main thread goes on at once, and the events still come in their order, the window forward after them.
TEST(LaunchArguments, WithARunTimeTheFilesAreReadOnTheBlockingPool) {
    test::TempDir dir;
    test::write_file(dir / "t.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    platform::FakeShell shell;
    shell.start();
    auto state = std::make_shared<State>(Policies{}, nullptr);
    shell.manage<State>(state);
    // A single thread runs the pool's tasks one after another in the order they were posted. Both
    // the hold below and the marker task after it depend on that.
    auto runtime = std::make_shared<Runtime>(1, 1);
    shell.manage<Runtime>(runtime);
    platform::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(shell.create_window(spec));
    // The pool's one thread is held, so that nothing it is given can have run before the checks below.
    std::promise<void> holding, release;
    std::shared_future<void> released = release.get_future().share();
    // The first promise reports that the task is running, the second lets it end. The test waits
    // for that report before it classifies anything, so the thread is known to be occupied.
    asio::post(runtime->blocking_pool(), [&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();

    shell.call_on_main([&] { desktop::classify_launch_arguments(shell, {"prog", (dir / "t.ics").string(), "mailto:a@example.test"}); });
    // The call has returned while the pool is still held: nothing is queued yet, and the window
    // has not moved.
    EXPECT_TRUE(take_app_events(*state).empty());
    EXPECT_EQ(shell.actions(), (std::vector<std::string>{"create main"}));

    release.set_value();
    std::promise<void> after;
    // Posted after the work from classification, so once this task has run, that work is done on
    // the pool's one thread.
    asio::post(runtime->blocking_pool(), [&after] { after.set_value(); });
    after.get_future().wait();
    shell.call_on_main([] {});  // the window's turn, queued for the main thread by the pool
    auto events = take_app_events(*state);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["kind"], "calendar");
    EXPECT_EQ(events[1]["kind"], "compose");
    EXPECT_EQ(shell.actions(), (std::vector<std::string>{"create main", "show main", "unminimize main", "focus main"}));
}

// Environments are passed in as functions, so the choice of folder can be tested without changing
// the process's own variables.
TEST(HandoverFolder, FollowsTheRuntimeFolderElseTheTemporaryOneAndRefusesALink) {
    auto env = [](std::map<std::string, std::string> values) {
        // The map is captured by value, because the returned function outlives the parameter it
        // came from.
        return [values](const char* name) -> std::optional<std::string> {
            auto it = values.find(name);
            if (it == values.end()) return std::nullopt;
            return it->second;
        };
    };
    EXPECT_EQ(desktop::handover_folder(env({{"XDG_RUNTIME_DIR", "/run/user/7"}, {"TMPDIR", "/t"}})),
              "/run/user/7/varnelo-mail-mapi");
    const std::string uid = std::to_string(::geteuid());
    // A relative runtime path is passed over as if it were not set. Names in a temporary folder
    // end in the user's number, since several users may share that folder; a runtime folder needs
    // no such ending.
    EXPECT_EQ(desktop::handover_folder(env({{"XDG_RUNTIME_DIR", "relativ"}, {"TMPDIR", "/t"}})), "/t/varnelo-mail-mapi-" + uid);
    EXPECT_EQ(desktop::handover_folder(env({})), "/tmp/varnelo-mail-mapi-" + uid);

    test::TempDir dir;
    std::filesystem::create_directory(dir / "elsewhere");
    // The link sits at exactly the name the next call will choose. It leads to a real directory,
    // so a check that followed links would accept it.
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / ("varnelo-mail-mapi-" + uid));
    EXPECT_FALSE(desktop::open_handover_folder(env({{"TMPDIR", dir.path().string()}})));
    // The same parent, now given as the runtime folder, leads to the name without the number,
    // where no link stands, and the folder is created.
    auto made = desktop::open_handover_folder(env({{"XDG_RUNTIME_DIR", dir.path().string()}}));
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, dir / "varnelo-mail-mapi");
}

}  // namespace
}  // namespace vn
