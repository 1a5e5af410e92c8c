// Opening links: the opener programs' argv (fake openers first on a PATH of the test's own), the scheme filter,
// the second way, and that the caller never waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>

#include "desktop/open_external.h"
#include "testkit.h"

using namespace vn;
using namespace vn::desktop;
namespace fs = std::filesystem;

namespace {

// A folder of fake opener programs; each records its PATH, where its standard output goes, whether it holds
// the descriptor `watched_fd`, and its arguments, one per line, then exits with its given code.
struct FakeOpeners {
    test::TempDir dir;
    fs::path bin = dir / "bin";
    int watched_fd = -1;

    FakeOpeners() { fs::create_directory(bin); }
    void add(const std::string& name, int exit_code) {
        fs::path script = bin / name;
        fs::path record = dir / (name + ".args");
        test::write_file(script, "#!/bin/sh\n"
                                 "out=$(readlink /proc/$$/fd/1)\n"
                                 "{ echo \"PATH=$PATH\"; echo \"out=$out\";\n"
                                 "  if [ -e /proc/$$/fd/" + std::to_string(watched_fd) + " ]; then echo leaked; fi\n"
                                 "  echo \"argc=$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> '" +
                                     record.string() + "'\n"
                                     "echo noise\n"
                                     "exit " + std::to_string(exit_code) + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }
    std::string record(const std::string& name) const {
        fs::path p = dir / (name + ".args");
        return fs::exists(p) ? test::read_file(p) : "";
    }
    platform::LinuxLauncher launcher() const {
        platform::LinuxLauncher::Options o;
        o.path = bin.string() + ":/usr/bin:/bin";
        return platform::LinuxLauncher(o);
    }
    std::string expected(const std::vector<std::string>& args) const {
        std::string out = "PATH=" + bin.string() + ":/usr/bin:/bin\nout=/dev/null\nargc=" + std::to_string(args.size()) + "\n";
        for (const auto& a : args) out += "[" + a + "]\n";
        return out;
    }
};

bool no_children_left() {
    int status = 0;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

TEST(LinuxLauncher, StartsXdgOpenWithTheUrlAsItsOneArgument) {
    FakeOpeners fakes;
    // A descriptor of ours without close-on-exec must not reach the browser.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    fakes.watched_fd = fd;
    fakes.add("xdg-open", 0);
    std::string own_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    // Characters a shell would act on stay inside the one argument.
    std::string url = "https://example.org/a?q=1&r=$(touch%20x);echo%20'hi'";
    EXPECT_TRUE(fakes.launcher().open_default(url));
    EXPECT_EQ(fakes.record("xdg-open"), fakes.expected({url}));
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", own_path);  // only the child's PATH was set
    close(fd);
}

TEST(LinuxLauncher, FailuresOfTheDefaultOpenerAndTheSecondWay) {
    FakeOpeners fakes;
    fakes.add("xdg-open", 3);
    fakes.add("gio", 0);
    auto launcher = fakes.launcher();
    auto failed = launcher.open_default("https://example.org/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "open_failed");
    EXPECT_TRUE(launcher.open_fallback("https://example.org/"));
    EXPECT_EQ(fakes.record("gio"), fakes.expected({"open", "https://example.org/"}));
    EXPECT_TRUE(no_children_left());

    // No opener installed at all.
    platform::LinuxLauncher::Options none;
    none.path = (fakes.dir / "empty").string();
    auto missing = platform::LinuxLauncher(none).open_default("https://example.org/");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "spawn");
}

TEST(OpenExternal, FallsBackToGioOpenWhenXdgOpenFails) {
    FakeOpeners fakes;
    fakes.add("xdg-open", 4);
    fakes.add("gio", 0);
    auto launcher = std::make_shared<platform::LinuxLauncher>(fakes.launcher());
    // The last diagnostic line comes when the open's thread is done.
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    std::condition_variable more;
    set_open_external_diagnostics([&](const std::string& line) {
        std::lock_guard lock(lines_mutex);
        lines.push_back(line);
        more.notify_all();
    });

    spawn_open_external(launcher, "mailto:someone@example.org");
    spawn_open_external(launcher, "HTTPS://Bücher.Example/Seite eins");
    {
        std::unique_lock lock(lines_mutex);
        ASSERT_TRUE(more.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= 4; }));
    }
    set_open_external_diagnostics(nullptr);
    EXPECT_EQ(fakes.record("xdg-open"), fakes.expected({"https://xn--bcher-kva.example/Seite%20eins"}));
    EXPECT_EQ(fakes.record("gio"), fakes.expected({"open", "https://xn--bcher-kva.example/Seite%20eins"}));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "nach aussen abgelehnt, Schema mailto");
    EXPECT_EQ(lines[1], "nach aussen xn--bcher-kva.example");
    EXPECT_EQ(lines[2].rfind("Browser fehlgeschlagen: open_failed", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "zweiter Weg: gestartet");
}

TEST(OpenExternal, OnlyWebAddressesAreOpenedInTheirSerialisedForm) {
    struct Case {
        const char* text;
        const char* opened;  // nullptr: nothing is started
    };
    std::vector<Case> cases = {
        {"https://example.org/inbox?id=1#top", "https://example.org/inbox?id=1#top"},
        {"HTTP://Example.ORG:80/a b", "http://example.org/a%20b"},
        {"https://例え.jp/", "https://xn--r8jz45g.jp/"},
        {"mailto:someone@example.org", nullptr},
        {"javascript:alert(1)", nullptr},
        {"file:///etc/passwd", nullptr},
        {"tel:+49301234", nullptr},
        {"ftp://files.example.org/", nullptr},
        {"varnelo-app-ui://localhost/mail", nullptr},
        {"not a url", nullptr},
        {"", nullptr},
    };
    auto launcher = std::make_shared<platform::MemoryLauncher>();
    std::vector<platform::MemoryLauncher::Call> want;
    for (const auto& c : cases) {
        spawn_open_external(launcher, c.text);
        if (c.opened) want.push_back({false, c.opened});
    }
    // The same link twice is opened twice.
    spawn_open_external(launcher, "https://example.org/twice");
    spawn_open_external(launcher, "https://example.org/twice");
    want.push_back({false, "https://example.org/twice"});
    want.push_back({false, "https://example.org/twice"});

    ASSERT_TRUE(launcher->wait_calls(want.size()));
    auto got = launcher->calls();
    auto by_url = [](const auto& a, const auto& b) { return a.url < b.url; };
    std::sort(got.begin(), got.end(), by_url);
    std::sort(want.begin(), want.end(), by_url);
    EXPECT_EQ(got, want);
}

namespace {

// Holds every open until the test lets it go.
class GatedLauncher : public platform::Launcher {
public:
    Status open_default(const std::string& url) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        urls_.push_back(url);
        return fail_coded(ErrorKind::io, "open_failed", "refused");
    }
    Status open_fallback(const std::string& url) override {
        std::lock_guard lock(mutex_);
        fallbacks_.push_back(url);
        changed_.notify_all();
        return ok();
    }
    bool wait_entered(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    bool wait_fallbacks(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return fallbacks_.size() >= n; });
    }
    std::vector<std::string> fallbacks() {
        std::lock_guard lock(mutex_);
        return fallbacks_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
    std::vector<std::string> urls_, fallbacks_;
};

}  // namespace

size_t threads_of_this_process() {
    size_t n = 0;
    for ([[maybe_unused]] auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(OpenExternal, ABurstOfLinksStartsABoundedNumberOfThreadsAndOpensEveryOne) {
    auto launcher = std::make_shared<GatedLauncher>();
    const size_t before = threads_of_this_process();
    constexpr int kLinks = 40;
    for (int i = 0; i < kLinks; ++i) spawn_open_external(launcher, "https://example.org/" + std::to_string(i));
    // The opener threads there are hold a link each; the rest of the burst waits its turn.
    ASSERT_TRUE(launcher->wait_entered(1));
    EXPECT_LE(threads_of_this_process(), before + 4);
    EXPECT_LE(launcher->entered(), 4);
    launcher->release();
    ASSERT_TRUE(launcher->wait_fallbacks(kLinks));
    EXPECT_EQ(launcher->entered(), kLinks);
}

TEST(OpenExternal, TheCallerNeverWaitsAndEachLinkHasItsOwnThread) {
    auto launcher = std::make_shared<GatedLauncher>();
    auto a = Url::parse("https://a.example/");
    auto b = Url::parse("https://b.example/");
    ASSERT_TRUE(a && b);
    open_external(launcher, *a);  // returns although the opener blocks
    open_external(launcher, *b);
    // Both opens are in the shell call at once: two threads.
    ASSERT_TRUE(launcher->wait_entered(2));
    launcher->release();
    ASSERT_TRUE(launcher->wait_fallbacks(2));
    auto fallbacks = launcher->fallbacks();
    std::sort(fallbacks.begin(), fallbacks.end());
    EXPECT_EQ(fallbacks, (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
}
