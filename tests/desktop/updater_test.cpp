// The updater against a loopback HTTPS server with packages signed by the minisign command line: the check
// and its answers, the install with its refusals (nothing written, nothing started), the background loop on
// an injected wait, and the managed answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "api/commands.h"
#include "api/events.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "desktop/desktop_ops.h"
#include "desktop/update_signature.h"
#include "desktop/update_install.h"
#include "desktop/updater.h"
#include "e2e_gateway/program_driver.h"
#include "fakes/varnelo_server.h"
#include "gate/client_settings.h"
#include "gate/gate.h"
#include "platform/fake_shell.h"
#include "platform/process.h"
#include "platform/restart.h"
#include "state/state.h"
#include "testkit.h"


// The installed program takes the test's updater key only from a build with the hook.
#ifdef VARNELO_TEST_UPDATER_KEY
#define SKIP_WITHOUT_UPDATER_KEY() (void)0
#else
// GTEST_SKIP returns from the function it stands in, so the macro belongs at the top of the test
// body itself, before a program is copied or started. With the hook it expands to an expression
// without effect, and the same line compiles in both builds.
#define SKIP_WITHOUT_UPDATER_KEY()                                                                          \
    GTEST_SKIP() << "needs the build hook VARNELO_TEST_UPDATER_KEY (scripts/test turns it on): a plain build " \
                    "takes no updater key but its own"
#endif

namespace vn {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an exception,
// so a missing file shows up as a failed comparison in the caller.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A key pair of the test's own, and packages signed with it by the real minisign.
class Signer {
public:
    // -W makes a key without a password, so neither this call nor the later signing stops at a
    // prompt. A constructor cannot use the ASSERT macros, so the result goes into ok_ and the
    // fixture's SetUp asserts it.
    Signer() {
        platform::LinuxProcessRunner run;
        auto made = run.run({"minisign", "-G", "-W", "-p", (dir_ / "k.pub").string(), "-s", (dir_ / "k.key").string()});
        ok_ = made && made->exit_code == 0;
    }
    bool ok() const { return ok_; }
    // The whole key file: a comment line, then the key line. The updater setup takes it in this
    // form, while start_installed cuts out the key line alone.
    std::string public_key() const { return file_text(dir_ / "k.pub"); }
    // The signature file for `data` with the trusted comment; legacy: the form without prehashing.
    std::string sign(const std::string& data, const std::string& comment, bool legacy = false) {
        // A fresh file name for each call (p0, p1, ...) keeps one signature file from being
        // mistaken for another. The stream in the block below is a temporary, closed at the end of
        // its statement, so the data is on disk before minisign reads it.
        auto file = dir_ / ("p" + std::to_string(n_++));
        { std::ofstream(file, std::ios::binary) << data; }
        // -t sets the trusted comment, which minisign signs along with the package signature. This
        // is where the tests put the version that the install compares with the manifest.
        std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "k.key").string(), "-m", file.string(), "-t", comment};
        if (legacy) argv.push_back("-l");
        auto r = platform::LinuxProcessRunner().run(argv);
        // A failed signing gives an empty string and no test failure of its own; the caller
        // notices it only by what the updater then answers.
        if (!r || r->exit_code != 0) return {};
        return file_text(file.string() + ".minisig");
    }

private:
    test::TempDir dir_;
    bool ok_ = false;
    int n_ = 0;
};

// 314 bytes: 14 of text, then the values 0 to 255 and again 0 to 43. The zero bytes and line ends
// among them would expose a step that treats the package as text. The size stays well below the
// fixture's limit of 4096.
const std::string kPackage = [] {
    std::string p = "VARNELO-PAKET\n";
    for (int i = 0; i < 300; ++i) p += char(i & 0xFF);
    return p;
}();

// Declared ahead because the fixture names it as the result of start_installed; the definition
// must come before that method's body, which creates one.
struct InstalledProgram;

// The fixture joins a real HTTPS exchange with recorded endings: the server and the signatures are
// real, while the installer start and the restart only leave a note in runner_ and restarts_.
// check() puts what it finds into pending_, and install() takes it from there, so a test calls
// them in that order. Tests change single fields of setup_ between calls.
class UpdaterTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps gtest from running the test body, so the tests can rely on a
    // running server and a usable key pair.
    void SetUp() override {
        ASSERT_TRUE(server_.ok()) << server_.error();
        ASSERT_TRUE(signer_.ok()) << "minisign -G failed";
        fs::create_directory(folder_.path() / "pkg");
        fs::permissions(folder_.path() / "pkg", fs::perms::owner_all);
        auto s = std::make_shared<desktop::UpdaterSetup>();
        s->public_key_file = signer_.public_key();
        s->target = "linux-x86_64";
        // The address is read through the member at the time of the call, so a test that assigns
        // server_url_ changes what the next check uses.
        s->server_url = [this] { return server_url_; };
        // Starts from the program's own client settings and changes only the CA file, so the
        // certificate of the loopback server can be verified.
        s->client_settings = [this](const std::string& url) {
            auto settings = gate::configure_http_client(url);
            settings.ca_file = server_.ca_file().string();
            return settings;
        };
        // Short, so the stalled package, which pauses for three seconds, is refused without a long
        // wait.
        s->stall_limit = std::chrono::seconds(1);
        // Lies between the 314 bytes of kPackage and the 5000 bytes of the oversize case.
        s->max_package_bytes = 4096;
        s->package_folder = [this]() -> Result<fs::path> { return folder_.path() / "pkg"; };
        s->installer_kind = "deb";
        s->program = "/opt/varnelo/varnelo-mail";
        s->package_name = "update.deb";
        // Copies the shared pointer as it is now. A test that gives runner_ a new object must
        // assign it here again, or the updater goes on using the old one.
        s->env.processes = runner_;
        // The updater adds the path of the package as the last argument, which is why the tests
        // read call.argv.back().
        s->installer_command = {"installer", "--passive"};
        // Keeps only the program's path and lets the request go when the call returns. A test that
        // needs what else the request holds, such as the way back, puts in its own function.
        s->restart = [this](platform::RestartRequest request) { restarts_.push_back(request.program); };
        setup_ = s;
        // The path /base/ is there on purpose: the replies are set at /api/app/update, so the
        // checks succeed only if the updater uses the origin of this address and drops its path.
        server_url_ = server_.url() + "/base/";
    }
    // Stops the runtime while the members are still alive. The functions in setup_ capture this
    // fixture, and most members declared after runtime_ would otherwise be destroyed before it.
    void TearDown() override { runtime_.shutdown(); }

    // A null manifest is sent as an empty body, as a 204 answer needs; dump() would send the word
    // null.
    void manifest(json m, int status = 200) { server_.reply("GET", "/api/app/update", test::FakeReply(status, m.is_null() ? "" : m.dump())); }
    // A manifest for `version` whose package at /pkg/<name> carries the signature given.
    json release(const std::string& version, const std::string& name, const std::string& signature) {
        // The signature file has several lines, so it travels as one base64 string. The version
        // here is only what the manifest claims; the signed one is in the trusted comment, and the
        // tests let the two differ.
        return json{{"version", version}, {"url", server_.url() + "/pkg/" + name}, {"signature", base64_encode(signature)}};
    }
    void serve_package(const std::string& name, test::FakeReply reply) {
        reply.content_type = "application/octet-stream";
        server_.reply("GET", "/pkg/" + name, std::move(reply));
    }
    // Waits for the coroutine to end and returns its answer. A release that is found stays in
    // pending_ for install().
    json check() { return block_on(runtime_, desktop::check_for_update(setup_, "vorab", pending_)); }
    json install() { return block_on(runtime_, desktop::install_update(setup_, pending_)); }
    // Three traces together: no file left in the package folder, no process started through the
    // current runner_, no restart requested.
    bool nothing_written() { return fs::is_empty(folder_.path() / "pkg") && runner_->calls().empty() && restarts_.empty(); }
    // Installs a copy of this program in a folder of its own, packs `stage` (the marker added) as the new
    // version 1.0.3 and starts the installed program under the user's mask 022.
    std::unique_ptr<InstalledProgram> start_installed(const fs::path& stage);

    test::FakeVarneloServer server_;
    Signer signer_;
    test::TempDir folder_;
    Runtime runtime_{1, 1};
    std::shared_ptr<platform::MemoryProcessRunner> runner_ = std::make_shared<platform::MemoryProcessRunner>();
    std::vector<fs::path> restarts_;
    std::string server_url_;
    std::shared_ptr<desktop::UpdaterSetup> setup_;
    // Shared by check() and install(), and by the desktop parts in the loop tests. It outlasts a
    // single call, which is what lets a found release survive later failed checks.
    std::shared_ptr<desktop::PendingUpdateSlot> pending_ = std::make_shared<desktop::PendingUpdateSlot>("Update");
    test::TempDir scratch_;
};

TEST_F(UpdaterTest, TheCheckAsksTheServerDirectlyAndComparesBySemver) {
    manifest(nullptr, 204);
    EXPECT_EQ(check(), json({{"available", false}}));
    auto asked = server_.requests_to("/api/app/update");
    ASSERT_EQ(asked.size(), 1u);
    // The running version is 1.0.2, and the cases below are chosen around it.
    EXPECT_EQ(asked[0].target, "/api/app/update?channel=vorab&target=linux-x86_64&version=1.0.2");
    EXPECT_EQ(asked[0].header("Accept"), "application/json");
    // The request goes out without the session's credentials.
    EXPECT_FALSE(asked[0].header("Cookie") || asked[0].header("DPoP"));

    // The signature names 1.0.3 while the manifests below claim other versions. The check still
    // reports them, because the signed version is compared only at the install.
    std::string sig = signer_.sign(kPackage, "version:1.0.3");
    struct Case {
        std::string version;
        bool available;
    };
    // 1.0.2-rc.1 comes before 1.0.2, and +build.7 does not count, so neither is newer. 1.0.10 is
    // newer because 10 is greater than 2 as a number, though as text it would sort first.
    // 1.0.3-beta comes before 1.0.3 but after 1.0.2, and a leading v is accepted.
    for (const Case& c : std::vector<Case>{{"1.0.2", false}, {"1.0.1", false}, {"1.0.2-rc.1", false}, {"1.0.2+build.7", false},
                                           {"1.0.10", true}, {"1.0.3-beta", true}, {"v2.0.0", true}}) {
        manifest(release(c.version, "ok", sig));
        EXPECT_EQ(check().value("available", false), c.available) << c.version;
    }

    json with_notes = release("1.0.3", "ok", sig);
    with_notes["notes"] = "x";
    manifest(with_notes);
    EXPECT_EQ(check(), json({{"available", true}, {"notes", "x"}, {"version", "1.0.3"}}));
    // Without notes in the manifest the answer still has the key, with null as its value.
    manifest(release("1.0.3", "ok", sig));
    EXPECT_EQ(check(), json({{"available", true}, {"notes", nullptr}, {"version", "1.0.3"}}));
}

TEST_F(UpdaterTest, TheCheckFollowsRedirectsOnlyWithinTheServersOrigin) {
    std::string sig = signer_.sign(kPackage, "version:1.0.3");
    // Another server (the same host, another port) with a release of its own.
    test::FakeVarneloServer other;
    ASSERT_TRUE(other.ok()) << other.error();
    other.reply("GET", "/api/app/update", test::FakeReply(200, release("9.0.0", "evil", sig).dump()));
    server_.reply("GET", "/moved", test::FakeReply(200, release("1.0.3", "ok", sig).dump()));
    // A null answer marks a redirect that must be refused.
    struct Case {
        std::string location;
        json answer;
    };
    // The second address has no scheme: it takes over https from the request but names the other
    // server's host and port, so it leaves the origin although it begins with a slash like the
    // third one.
    std::vector<Case> cases = {
        {other.url() + "/api/app/update", nullptr},
        {"//" + other.url().substr(std::string("https://").size()) + "/api/app/update", nullptr},
        {"/moved", json{{"available", true}, {"notes", nullptr}, {"version", "1.0.3"}}},
        {server_.url() + "/moved", json{{"available", true}, {"notes", nullptr}, {"version", "1.0.3"}}},
    };
    // The slot is emptied at the start of a round, so the test for an empty slot cannot be upset
    // by a release from an earlier case.
    for (auto& c : cases) {
        *pending_->lock() = std::nullopt;
        server_.reply("GET", "/api/app/update", test::FakeReply(302, "", {{"Location", c.location}}));
        json answer = check();
        if (c.answer.is_null()) {
            EXPECT_EQ(answer["available"], false) << c.location;
            EXPECT_NE(answer.value("error", "").find("another server"), std::string::npos) << answer.dump();
            EXPECT_FALSE(pending_->lock()->has_value());
        } else {
            EXPECT_EQ(answer, c.answer) << c.location;
        }
    }
    // The error text alone would not show whether the other server had been contacted first; its
    // empty request list does.
    EXPECT_TRUE(other.requests_to("/api/app/update").empty());
}

TEST_F(UpdaterTest, FailedChecksAnswerTheirErrorAndKeepTheFoundRelease) {
    std::string sig = signer_.sign(kPackage, "version:1.0.3");
    manifest(release("1.0.3", "ok", sig));
    ASSERT_TRUE(check()["available"].get<bool>());

    // In order: no JSON, a manifest without address and signature, a version that is no version
    // number, a release for another platform only, and a server error. Two of them name 1.0.9, so
    // a half-read manifest that replaced the found release would show.
    std::vector<std::pair<std::string, int>> bad = {
        {"kein json", 200}, {R"({"version":"1.0.9"})", 200}, {R"({"version":"neu","url":"https://x/","signature":"eA=="})", 200},
        {R"({"version":"1.0.9","platforms":{"windows-x86_64":{"url":"https://x/","signature":"eA=="}}})", 200}, {"{}", 500}};
    for (auto& [body, status] : bad) {
        server_.reply("GET", "/api/app/update", test::FakeReply(status, body));
        json answer = check();
        EXPECT_EQ(answer["available"], false) << body;
        EXPECT_TRUE(answer["error"].is_string() && !answer["error"].get<std::string>().empty()) << body;
    }
    // An address that cannot be parsed has its own fixed answer, unlike the free error texts
    // above.
    server_url_ = "kein url";
    EXPECT_EQ(check(), json({{"available", false}, {"error", "adresse"}}));

    // The release found first is still the one installed.
    serve_package("ok", test::FakeReply(200, kPackage));
    // Filled while the fake installer runs, because the package file is removed once the installer
    // has returned.
    std::string handed;
    runner_->answer = [&](const platform::MemoryProcessRunner::Call& call) -> Result<platform::ProcessOutput> {
        handed = file_text(call.argv.back());
        return platform::ProcessOutput{0, ""};
    };
    (void)install();
    // One installer start with the bytes of kPackage shows that the address and signature of 1.0.3
    // were kept through the failed checks.
    ASSERT_EQ(runner_->calls().size(), 1u);
    EXPECT_EQ(handed, kPackage);
}

// The first install runs before a check, so the slot is empty and nothing can be installed.
TEST_F(UpdaterTest, InstallStartsTheInstallerWithTheVerifiedPackage) {
    EXPECT_EQ(install(), json({{"error", "kein Update"}, {"ok", false}}));
    // Both signature forms, and both manifest forms.
    for (bool legacy : {false, true}) {
        // The fields of the trusted comment are separated by tabs; the version stands second here
        // and must still be found.
        std::string sig = signer_.sign(kPackage, "timestamp:1\tversion:1.0.3", legacy);
        json m = release("1.0.3", "ok", sig);
        // The second round moves address and signature under the platform's name, which must match
        // setup_->target. The older signature form is tested in the same round.
        if (legacy) m = json{{"version", "1.0.3"}, {"platforms", {{"linux-x86_64", {{"url", m["url"]}, {"signature", m["signature"]}}}}}};
        manifest(m);
        serve_package("ok", test::FakeReply(200, kPackage));
        ASSERT_TRUE(check()["available"].get<bool>());
        // A new runner for the round, so calls() holds this round's start alone; it reaches the
        // updater through the assignment to env.processes below.
        runner_ = std::make_shared<platform::MemoryProcessRunner>();
        fs::path path = folder_.path() / "pkg" / "update.deb";
        std::string handed;  // the package as the installer found it
        runner_->answer = [&](const platform::MemoryProcessRunner::Call& call) -> Result<platform::ProcessOutput> {
            struct stat st{};
            // The text is taken over only if the file has exactly mode 0600. A wrong mode leaves
            // `handed` empty, so the one comparison with kPackage tests mode and content together.
            if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600) handed = file_text(call.argv.back());
            return platform::ProcessOutput{0, ""};
        };
        setup_->env.processes = runner_;
        restarts_.clear();

        EXPECT_EQ(install(), json({{"ok", true}}));
        auto calls = runner_->calls();
        ASSERT_EQ(calls.size(), 1u);
        // The installer is waited for, so its exit code is known before the restart.
        EXPECT_TRUE(calls[0].waited);
        EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"installer", "--passive", path.string()}));
        EXPECT_EQ(handed, kPackage);
        EXPECT_FALSE(fs::exists(path));  // the installer has taken it
        EXPECT_EQ(restarts_, std::vector<fs::path>{"/opt/varnelo/varnelo-mail"});
        // back() is the newest request; the server's list keeps those of the earlier round too.
        EXPECT_EQ(server_.requests_to("/pkg/ok").back().header("Accept"), "application/octet-stream");
    }
}

// The check succeeds in all of these cases, since it does not verify the package; the refusal
// comes at the install. After each case the package folder, the runner and the restarts are looked
// at, so a trace is reported under the case that left it.
TEST_F(UpdaterTest, RefusedPackagesWriteAndStartNothing) {
    std::string flipped = kPackage;
    // Byte 20 is the value 6 and becomes 7. The length stays the same, so only the signature can
    // reveal the change.
    flipped[20] ^= 0x01;
    Signer other;
    ASSERT_TRUE(other.ok());
    // Signed correctly below, so its size of 5000 bytes against the limit of 4096 is the one
    // reason to refuse it.
    std::string big(5000, 'x');
    test::FakeReply stalled(200);
    // Ten bytes at once, the rest after three seconds: longer than the stall limit of one second.
    // The bytes themselves are the good package, so only the pause can fail it.
    stalled.chunks = {{std::chrono::milliseconds(0), kPackage.substr(0, 10)}, {std::chrono::milliseconds(3000), kPackage.substr(10)}};
    struct Case {
        const char* what;
        std::string signature;
        test::FakeReply reply;
        const char* says;
    };
    // The second case has a valid signature for 1.0.4 under a manifest that says 1.0.3. Refusing
    // it keeps a manifest from presenting one signed version as another. The expected texts differ
    // from case to case, so a refusal for the wrong reason fails the test.
    std::vector<Case> cases = {
        {"flipped byte", signer_.sign(kPackage, "version:1.0.3"), test::FakeReply(200, flipped), "signature verification failed"},
        {"other version signed", signer_.sign(kPackage, "version:1.0.4"), test::FakeReply(200, kPackage), "signed version 1.0.4"},
        {"no version signed", signer_.sign(kPackage, "timestamp:1"), test::FakeReply(200, kPackage), "names no version"},
        {"other key", other.sign(kPackage, "version:1.0.3"), test::FakeReply(200, kPackage), "another key"},
        {"oversize", signer_.sign(big, "version:1.0.3"), test::FakeReply(200, big), "larger than allowed"},
        {"stalled", signer_.sign(kPackage, "version:1.0.3"), stalled, "stalled"},
        {"missing", signer_.sign(kPackage, "version:1.0.3"), test::FakeReply(404, ""), "status 404"},
    };
    for (auto& c : cases) {
        manifest(release("1.0.3", "p", c.signature));
        serve_package("p", c.reply);
        ASSERT_TRUE(check()["available"].get<bool>()) << c.what;
        json answer = install();
        EXPECT_EQ(answer["ok"], false) << c.what;
        EXPECT_NE(answer.value("error", "").find(c.says), std::string::npos) << c.what << answer.dump();
        EXPECT_TRUE(nothing_written()) << c.what;
    }
}

// A self-contained install in this process: three installs at once take turns (one installs, the
// others answer that an install is under way and touch nothing), and the restart's way back puts the old
// files where they were.
TEST_F(UpdaterTest, OneInstallAtATimeAndTheRestartCanGoBack) {
    const fs::path apps = scratch_.path() / "apps", installed = apps / "varnelo-mail";
    fs::create_directories(installed);
    test::write_file(installed / "varnelo-mail", "#!/bin/sh\necho alt\n");
    fs::permissions(installed / "varnelo-mail", fs::perms::owner_all);
    // The marker is what tells a self-contained install from a plain copy, for which updates are
    // off.
    test::write_file(installed / desktop::kInstallMarker, "");
    const fs::path stage = scratch_.path() / "stage";
    fs::create_directories(stage);
    test::write_file(stage / "varnelo-mail", "#!/bin/sh\necho neu\n");
    fs::permissions(stage / "varnelo-mail", fs::perms::owner_all);
    test::write_file(stage / desktop::kInstallMarker, "");
    const fs::path tarball = scratch_.path() / "neu.tar.gz";
    // With -C and the dot the entries are relative to the stage folder, so the archive holds the
    // files of the new version without a folder name of their own around them.
    ASSERT_EQ(test::run_process({"tar", "-czf", tarball.string(), "-C", stage.string(), "."}).exit_code, 0);
    const std::string package = file_text(tarball);
    setup_->max_package_bytes = 1 << 20;
    setup_->installer_kind = "";
    // The install replaces the folder this path lies in, so it must point into the temporary tree
    // made above.
    setup_->program = installed / "varnelo-mail";
    // The restart keeps its request, and with it the install's lock, as the program does until its exec.
    std::vector<platform::RestartRequest> requests;
    // The restart function is called from the install's coroutine on the runtime. The test itself
    // reads the list without the lock, after the three answers have arrived.
    std::mutex requests_mutex;
    setup_->restart = [&](platform::RestartRequest r) {
        std::lock_guard lock(requests_mutex);
        requests.push_back(std::move(r));
    };
    manifest(release("1.0.3", "neu.tar.gz", signer_.sign(package, "version:1.0.3")));
    serve_package("neu.tar.gz", test::FakeReply(200, package));
    ASSERT_TRUE(check()["available"].get<bool>());

    std::vector<std::future<json>> running;
    // start_on returns at once with a future, so the three installs overlap; block_on would run
    // them one after another and the lock would not be tested.
    for (int i = 0; i < 3; ++i) running.push_back(start_on(runtime_, desktop::install_update(setup_, pending_)));
    // Which of the three gets the lock is open, so the answers are counted and not tied to an
    // index.
    int installed_ok = 0, under_way = 0;
    for (auto& r : running) {
        json answer = r.get();
        if (answer == json({{"ok", true}})) ++installed_ok;
        else if (answer.value("error", "").find("under way") != std::string::npos) ++under_way;
        else ADD_FAILURE() << answer.dump();
    }
    EXPECT_EQ(installed_ok, 1);
    EXPECT_EQ(under_way, 2);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(file_text(installed / "varnelo-mail"), "#!/bin/sh\necho neu\n");
    ASSERT_TRUE(requests[0].hand_on);
    EXPECT_EQ(requests[0].hand_on->first, desktop::kPreviousInstallVariable);
    ASSERT_TRUE(requests[0].way_back);
    // Undoes the replacement: the script that says "neu" was in place just before, and the one
    // that says "alt" must be there again afterwards.
    ASSERT_TRUE(requests[0].way_back());
    EXPECT_EQ(file_text(installed / "varnelo-mail"), "#!/bin/sh\necho alt\n");
}

// A restart whose program cannot start takes its way back and starts the old program in its place;
// when that cannot start either, the call returns with both reasons.
TEST(Restart, AProgramThatCannotStartTakesTheWayBack) {
    test::TempDir dir;
    bool went_back = false;
    platform::RestartRequest request;
    // No such file exists, so the exec fails and control comes back to the caller.
    request.program = dir.path() / "fehlt";
    // Only notes that it was called and restores no file, so the second start fails as well. That
    // is why exec_restart returns here and the test process is not replaced.
    request.way_back = [&] {
        went_back = true;
        return ok();
    };
    char name[] = "varnelo-mail";
    char* argv[] = {name, nullptr};
    auto started = platform::exec_restart(request, 1, argv);
    ASSERT_FALSE(started);
    EXPECT_TRUE(went_back);
    EXPECT_NE(started.error().message.find("the old program is back"), std::string::npos) << started.error().message;
}

// The program as a user installed it in a folder of their own (a copy of the program built here), with
// the new version of `stage` signed and served; the program runs on its pipe, its commands at hand.
struct InstalledProgram {
    test::ProgramHome home;
    fs::path apps, installed;
    std::unique_ptr<test::ChildProcess> program;
    // Raised before a request is sent, so the first one has id 1; the answer is found by this
    // number.
    int id = 0;

    // Sends one request line and reads on to the answer with the same id. The comma at the end of
    // the searched text keeps id 1 from matching 10 or 11. A broken pipe gives nullopt, while an
    // answer whose body is no JSON gives an empty value, so callers can tell the two apart.
    std::optional<json> command(const std::string& path) {
        ordered_json line{{"op", "request"}, {"id", ++id}, {"window", "main"}, {"method", "POST"},
                          {"uri", "https://varnelo-app-ui.localhost" + path},
                          {"headers", ordered_json::array({ordered_json::array({"X-Varnelo-App", "1"})})}, {"body", ""}};
        if (!program->write_line(dump_json(line))) return std::nullopt;
        auto got = program->read_until("{\"op\":\"response\",\"id\":" + std::to_string(id) + ",");
        if (!got) return std::nullopt;
        return parse_json(test::PipeProgram::parse_answer(*got).body).value_or(json());
    }
    // Asks for the install, whose answer is the end of this program.
    bool install() {
        // command() would wait for a response line with this id; a successful install ends in the
        // exit line instead. What the new program writes afterwards stays in the pipe for the test
        // to read.
        ordered_json line{{"op", "request"}, {"id", ++id}, {"window", "main"}, {"method", "POST"},
                          {"uri", "https://varnelo-app-ui.localhost/app/update/install"},
                          {"headers", ordered_json::array({ordered_json::array({"X-Varnelo-App", "1"})})}, {"body", ""}};
        return program->write_line(dump_json(line)) && program->read_until("{\"op\":\"exit\",\"code\":0}").has_value();
    }
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename().string());
        // A directory is listed in no fixed order. Sorted, the kept folder, whose name begins with
        // a dot, comes before varnelo-mail.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Builds the old install, packs and serves the new version, then starts the old program and waits
// until it is ready. The caller must have put the new varnelo-mail into `stage` before. If packing
// fails or the program does not get ready the result is null, which callers must assert.
std::unique_ptr<InstalledProgram> UpdaterTest::start_installed(const fs::path& stage) {
    auto p = std::make_unique<InstalledProgram>();
    p->home.serve_from(server_);
    p->apps = p->home.root / "apps";
    p->installed = p->apps / "varnelo-mail";
    fs::create_directories(p->installed);
    // A copy, so the update replaces this file and leaves the built program alone for the other
    // tests.
    fs::copy_file(test::binary_path(), p->installed / "varnelo-mail");
    test::write_file(p->installed / desktop::kInstallMarker, "");
    // Exists in the old version only, so a test can tell a replaced folder from one merely written
    // over.
    test::write_file(p->installed / "ALT", "1.0.2");
    test::write_file(stage / desktop::kInstallMarker, "");
    const fs::path tarball = p->home.root / "neu.tar.gz";
    auto packed = test::run_process({"tar", "-czf", tarball.string(), "-C", stage.string(), "."});
    if (packed.exit_code != 0) return nullptr;
    const std::string package = file_text(tarball);
    manifest(release("1.0.3", "neu.tar.gz", signer_.sign(package, "version:1.0.3")));
    serve_package("neu.tar.gz", test::FakeReply(200, package));
    std::string key = signer_.public_key();
    // The key file is a comment line and a key line. The first cut drops everything up to the
    // first line end, the second drops the line end after the key, and the bare key is left for
    // the environment.
    key = key.substr(key.find('\n') + 1);
    key = key.substr(0, key.find('\n'));
    auto env = p->home.env();
    env.push_back("VARNELO_TEST_UPDATER_KEY=" + key);
    // The mask belongs to the whole process and a child inherits it at its start, so it is set
    // just for that moment and put back before other files are written.
    const mode_t mask = ::umask(022);
    p->program = std::make_unique<test::ChildProcess>(std::vector<std::string>{(p->installed / "varnelo-mail").string(), "--shell=pipe"}, env);
    ::umask(mask);
    if (!p->program->read_until("{\"op\":\"ready\"}")) return nullptr;
    return p;
}

// The program as a user installed it in a folder of their own, updated through its own command: the
// package (a tar made here, signed with the test's key) replaces the folder and the program restarts into
// it with its arguments and the user's own file creation mask; the old files wait beside for the new
// program to run. While the folder is another user's the command answers a failure and the program goes on.
TEST_F(UpdaterTest, TheInstalledProgramReplacesItsFolderAndRestartsIntoIt) {
    SKIP_WITHOUT_UPDATER_KEY();
    const fs::path stage = scratch_.path() / "stage";
    fs::create_directories(stage / "share");
    // The new version: a program that tells how it was started, and a file of its own.
    test::write_file(stage / "varnelo-mail",
                     "#!/bin/sh\necho \"neue Version gestartet: $* umask $(umask) alt in ${VARNELO_UPDATE_PREVIOUS}\"\n");
    // Mode 0750: the stage file must be executable, as the restart runs the unpacked copy.
    fs::permissions(stage / "varnelo-mail", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    test::write_file(stage / "share" / "NEU", "1.0.3");
    auto p = start_installed(stage);
    ASSERT_TRUE(p);
    auto checked = p->command("/app/update/check");
    ASSERT_TRUE(checked);
    ASSERT_EQ(checked->value("available", false), true) << checked->dump();

    // Only root may give the folder to another user, so elsewhere this part is left out and the
    // test goes on with the install itself.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(p->installed.c_str(), 65534, 65534), 0);
        auto refused = p->command("/app/update/install");
        ASSERT_TRUE(refused);
        // The default is true, so an answer without the field fails the test too.
        EXPECT_EQ(refused->value("ok", true), false);
        EXPECT_NE(refused->value("error", "").find("not yours to replace"), std::string::npos) << refused->dump();
        // The folder must be root's own again, or the install below would be refused in the same
        // way.
        ASSERT_EQ(::chown(p->installed.c_str(), 0, 0), 0);
        EXPECT_TRUE(server_.requests_to("/pkg/neu.tar.gz").empty()) << "nothing is downloaded for an install that cannot take it";
        ASSERT_TRUE(p->command("/app/update/check")) << "the program goes on";
    }

    ASSERT_TRUE(p->install());
    auto started = p->program->read_until("neue Version gestartet");
    ASSERT_TRUE(started);
    // The restart is an exec, which keeps the process and its pipe. The child object therefore
    // still reads the output of the new program and gets its exit code.
    EXPECT_EQ(p->program->wait(), 0);

    EXPECT_EQ(file_text(p->installed / "share" / "NEU"), "1.0.3");
    // The folder is replaced as a whole: a file missing from the new version does not stay behind.
    EXPECT_FALSE(fs::exists(p->installed / "ALT"));
    const auto names = p->beside();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with(".varnelo-mail-update-")) << names[0];
    const fs::path kept = p->apps / names[0];
    // One line proves three things: the argument was handed on, the user's mask 022 is in force
    // again in the new program, and the variable names the folder with the old files.
    EXPECT_EQ(*started, "neue Version gestartet: --shell=pipe umask 0022 alt in " + kept.string());
    EXPECT_EQ(file_text(kept / "tree" / "ALT"), "1.0.2") << "the old files wait for the new program to run";
    EXPECT_FALSE(fs::exists(kept / "package")) << "the download is gone once in place";
}

// The new version is the real program: once it runs it removes the old files the restart kept.
TEST_F(UpdaterTest, TheRestartedProgramRemovesTheOldFilesOnceItRuns) {
    SKIP_WITHOUT_UPDATER_KEY();
    const fs::path stage = scratch_.path() / "stage";
    fs::create_directories(stage / "share");
    // The same program again, so it reports ready on the pipe like the first; the file NEU tells
    // the two versions apart.
    fs::copy_file(test::binary_path(), stage / "varnelo-mail");
    test::write_file(stage / "share" / "NEU", "1.0.3");
    auto p = start_installed(stage);
    ASSERT_TRUE(p);
    auto checked = p->command("/app/update/check");
    ASSERT_TRUE(checked && checked->value("available", false)) << (checked ? checked->dump() : "");
    ASSERT_TRUE(p->install());
    ASSERT_TRUE(p->program->read_until("{\"op\":\"ready\"}")) << "the new program runs on the same pipe";
    EXPECT_EQ(file_text(p->installed / "share" / "NEU"), "1.0.3");
    // Looked at right after the ready line without a wait, so the kept folder must be gone by
    // then.
    EXPECT_EQ(p->beside(), std::vector<std::string>{"varnelo-mail"});
    p->program->close_input();
    EXPECT_TRUE(p->program->read_until("\"exit\""));
    EXPECT_EQ(p->program->wait(), 0);
}

// Updates are off where the program cannot replace its own files, as for a machine-wide installation,
// and the settings say so: a plain copy without the marker, another user's folder; a self-contained
// install of the user's own takes them.
TEST(UpdatesOff, WhereTheProgramCannotReplaceItsFilesTheSettingsSaySo) {
    struct Case {
        std::string what;
        bool marker;
        bool foreign;  // the folder another user's (only where the test may hand it over)
        bool off;
    };
    std::vector<Case> cases = {{"self-contained install", true, false, false}, {"plain copy", false, false, true}};
    // Giving the folder away needs root; without it the first two cases run alone.
    if (::geteuid() == 0) cases.push_back({"another user's install", true, true, true});
    for (const auto& c : cases) {
        test::ProgramHome home;
        const fs::path installed = home.root / "apps" / "varnelo-mail";
        fs::create_directories(installed);
        fs::copy_file(test::binary_path(), installed / "varnelo-mail");
        if (c.marker) test::write_file(installed / desktop::kInstallMarker, "");
        // Handed over before the program starts, so it finds the folder in this state from the
        // beginning.
        if (c.foreign) {
            ASSERT_EQ(::chown(installed.c_str(), 65534, 65534), 0);
        }
        test::ChildProcess program({(installed / "varnelo-mail").string(), "--shell=pipe"}, home.env());
        ASSERT_TRUE(program.read_until("{\"op\":\"ready\"}")) << c.what;
        ordered_json line{{"op", "request"}, {"id", 1}, {"window", "main"}, {"method", "POST"},
                          {"uri", "https://varnelo-app-ui.localhost/app/settings"},
                          {"headers", ordered_json::array({ordered_json::array({"X-Varnelo-App", "1"})})},
                          {"body", base64_encode(std::string_view("{}"))}};
        ASSERT_TRUE(program.write_line(dump_json(line)));
        auto got = program.read_until("{\"op\":\"response\",\"id\":1,");
        ASSERT_TRUE(got) << c.what;
        auto settings = parse_json(test::PipeProgram::parse_answer(*got).body).value_or(json());
        // The default is the opposite of what is expected, so a missing field fails in both
        // directions.
        EXPECT_EQ(settings.value("updatesOff", !c.off), c.off) << c.what << ": " << settings.dump();
        ASSERT_TRUE(program.write_line(R"({"op":"quit"})"));
        EXPECT_TRUE(program.read_until("{\"op\":\"exit\""));
        EXPECT_EQ(program.wait(), 0);
        if (c.foreign) {
            ASSERT_EQ(::chown(installed.c_str(), 0, 0), 0);
        }
    }
}

// Adds a program state whose desktop hooks use the fixture's setup_ and pending_, so the loop and
// the app commands reach the same loopback server as check() and install().
class UpdateLoopTest : public UpdaterTest {
protected:
    std::shared_ptr<State> make_state(Policies policies) {
        auto state = std::make_shared<State>(policies, nullptr);
        state->gate = std::make_shared<gate::Gate>();
        desktop::DesktopOpsParts parts;
        parts.pending_update = pending_;
        parts.updater = setup_;
        install_desktop_hooks(*state, std::make_shared<desktop::DesktopOps>(shell_, std::move(parts)));
        return state;
    }
    platform::FakeShell shell_;
};

TEST_F(UpdateLoopTest, ChecksAfterAMinuteThenEverySixHours) {
    manifest(release("1.0.3", "ok", signer_.sign(kPackage, "version:1.0.3")));
    // A policy fixes the channel, so the loop needs no stored setting.
    Policies fixed;
    fixed.update_channel = "stable";
    auto state = make_state(fixed);
    // Noted when a wait begins, so the second number counts the checks made before it.
    std::vector<std::pair<long, size_t>> waits;  // seconds, checks so far
    desktop::UpdateLoopOptions options;
    // Stands in for the clock and returns at once; its result tells the loop whether to go on. The
    // function object must outlive the coroutine that uses its captures, which holds because
    // block_on returns only after the loop has ended.
    options.wait = [&](std::chrono::seconds s) -> asio::awaitable<bool> {
        waits.emplace_back(long(s.count()), server_.requests_to("/api/app/update").size());
        if (waits.size() == 2) state->gate->configured = true;  // a server is chosen within the first six hours
        co_return waits.size() < 4;
    };
    block_on(runtime_, desktop::run_update_check_loop(state, options));
    // After the first minute no server is chosen, so no check is made. The second wait sets it,
    // and the next two rounds make one check each. The fourth wait returns false and ends the
    // loop. 21600 seconds are six hours.
    EXPECT_EQ(waits, (std::vector<std::pair<long, size_t>>{{60, 0}, {21600, 0}, {21600, 1}, {21600, 2}}));
    auto events = take_app_events(*state);
    // Two checks give two events: the same version is announced again when it is found again.
    EXPECT_EQ(events, (std::vector<AppEvent>{json{{"kind", "update"}, {"version", "1.0.3"}},
                                             json{{"kind", "update"}, {"version", "1.0.3"}}}));
    // The policy's word "stable" goes to the server as "stabil".
    EXPECT_EQ(server_.requests_to("/api/app/update")[0].target, "/api/app/update?channel=stabil&target=linux-x86_64&version=1.0.2");
}

TEST_F(UpdateLoopTest, UpdatesOffMeansNoChecksAndManagedAnswers) {
    manifest(release("1.0.3", "ok", signer_.sign(kPackage, "version:1.0.3")));
    Policies off;
    off.disable_updates = true;  // the policy, or a machine-wide installation
    auto state = make_state(off);
    // A server is chosen, so the missing checks can only come from the updates being off.
    state->gate->configured = true;
    int waits = 0;
    desktop::UpdateLoopOptions options;
    // The limit of three only ends the test if the loop should run after all; the expected count
    // is zero, as the loop stops before its first wait.
    options.wait = [&](std::chrono::seconds) -> asio::awaitable<bool> { co_return ++waits < 3; };
    block_on(runtime_, desktop::run_update_check_loop(state, options));
    EXPECT_EQ(waits, 0);
    auto call = [&](const char* path) {
        return to_string(block_on(runtime_, handle_app_command(state, "POST", path, Bytes{})).body);
    };
    // Compared as text: "managed" tells the caller that updates are off here, not that a check
    // failed.
    EXPECT_EQ(call("/app/update/check"), R"({"available":false,"managed":true})");
    EXPECT_EQ(call("/app/update/install"), R"({"error":"managed","ok":false})");
    EXPECT_TRUE(server_.requests_to("/api/app/update").empty());
}

TEST(UpdateVersions, CompareByPrecedence) {
    struct Case {
        const char *a, *b;
        std::optional<int> order;
    };
    // Numeric parts compare as numbers (10 above 9), a word ranks above a number, and a longer
    // prerelease ranks above the one it extends. The prefix v and the build part do not count, so
    // v1.0.3 equals 1.0.3+b7. "1.0" lacks the third part and gives no order at all.
    for (const Case& c : std::vector<Case>{{"1.0.10", "1.0.9", 1}, {"1.0.3-alpha", "1.0.3", -1}, {"1.0.3-alpha.10", "1.0.3-alpha.9", 1},
                                           {"1.0.3-alpha.beta", "1.0.3-alpha.1", 1}, {"1.0.3-alpha", "1.0.3-alpha.1", -1},
                                           {"v1.0.3", "1.0.3+b7", 0}, {"1.0", "1.0.0", std::nullopt}}) {
        EXPECT_EQ(desktop::compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
    }
    // Tabs separate the fields and the leading v is dropped. In the second comment a space stands
    // where the tab should be, so the whole text is one timestamp field and no version is found.
    EXPECT_EQ(desktop::trusted_comment_version("timestamp:5\tfile:x\tversion:v1.0.3"), "1.0.3");
    EXPECT_EQ(desktop::trusted_comment_version("timestamp:5 version:1.0.3"), std::nullopt);
}

}  // namespace
}  // namespace vn
