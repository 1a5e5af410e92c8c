// "/app/certs/system" into a test NSS database with the real pk12util and certutil; the file written is
// checked with openssl, and every started command is recorded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "api/commands.h"
#include "../certs/fixtures.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "platform/env.h"
#include "secure/certs/pkcs12.h"
#include "secure/keys/tool_run.h"
#include "secure/keys/user_store.h"
#include "state/state.h"
#include "test_state.h"

using namespace vn;
using namespace vn::secure;
using namespace vn::test;

namespace {

// What pk12util was handed: its arguments, the file's and the password's bytes read from the handed
// descriptors, the file's name, and whether the temporary folder held anything while it ran.
struct Handed {
    std::vector<std::string> argv;
    std::string p12, password, p12_name;
    bool temp_empty = false;
};

std::string handed_name(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Runs what it is asked for as the system's runner does, after asking `before`, which may answer an exit
// code of its own instead.
class ToolRecorder final : public platform::ProcessRunner {
public:
    using Before = std::function<std::optional<int>(const std::vector<std::string>& argv, const std::vector<int>& handed)>;
    explicit ToolRecorder(Before before) : before_(std::move(before)) {}
    Result<platform::ProcessOutput> run_spec(const platform::ProcessSpec& spec) override {
        if (auto code = before_(spec.argv, spec.handed)) return platform::ProcessOutput{*code, {}};
        return system_.run_spec(spec);
    }
    Result<platform::ProcessOutput> run(const std::vector<std::string>& argv) override { return system_.run(argv); }
    Status start(const std::vector<std::string>& argv) override { return system_.start(argv); }

private:
    Before before_;
    platform::LinuxProcessRunner system_;
};

class UserStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = make_store_state(dir_.path());
        ASSERT_TRUE(state_);
        std::filesystem::create_directories(temp_root());
        options_.nss_db = dir_.path() / "nssdb";
        options_.temp_root = temp_root();
        // The key tools start through the runner of the State's Env: this one records them, then runs them.
        state_->env.processes = std::make_shared<ToolRecorder>([this](const std::vector<std::string>& argv,
                                                                      const std::vector<int>& handed) {
            started_.push_back(argv);
            if (argv[0] == "pk12util") {
                Handed h;
                h.argv = argv;
                EXPECT_EQ(handed.size(), 2u);
                if (handed.size() == 2) {
                    h.p12 = read_file("/proc/self/fd/" + std::to_string(handed[0]));
                    h.password = read_file("/proc/self/fd/" + std::to_string(handed[1]));
                    h.p12_name = handed_name(handed[0]);
                }
                h.temp_empty = temp_root_empty();
                handed_.push_back(h);
                if (pk12util_fails_) return std::optional<int>(1);
            }
            return std::optional<int>();
        });
    }
    void TearDown() override { runtime_.shutdown(); }
    std::filesystem::path temp_root() const { return dir_.path() / "tmp"; }

    json command(const std::string& path, const json& body) {
        auto answer = block_on(runtime_, handle_app_command(state_, "POST", path, to_bytes(body.dump())));
        auto parsed = parse_json(to_string(answer.body));
        return parsed ? *parsed : json("unparsable");
    }
    std::string import_alice() {
        EXPECT_EQ(command("/app/certs/import", {{"p12", base64_encode(fixture("chain.p12"))}, {"password", "p12-Secret"}})["ok"],
                  true);
        return command("/app/certs/list", json::object())["certificates"][0]["fingerprint"];
    }
    json install(const std::string& fingerprint) {
        auto answer = block_on(runtime_, certs_system_command(state_, json{{"fingerprint", fingerprint}}, options_));
        auto parsed = parse_json(to_string(answer.body));
        return parsed ? *parsed : json("unparsable");
    }
    bool temp_root_empty() const { return std::filesystem::is_empty(temp_root()); }

    TempDir dir_;
    Runtime runtime_{1, 1};
    std::shared_ptr<State> state_;
    UserStoreOptions options_;
    std::vector<std::vector<std::string>> started_;
    std::vector<Handed> handed_;
    bool pk12util_fails_ = false;
};

TEST_F(UserStoreTest, InstallsTheIdentityWithItsKeyAndLeavesNoFile) {
    std::string fingerprint = import_alice();
    ASSERT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(install(fingerprint), (json{{"ok", true}}));
    EXPECT_TRUE(temp_root_empty());

    const std::string db = "sql:" + options_.nss_db.string();
    auto listed = run_process({"certutil", "-L", "-d", db});
    EXPECT_NE(listed.out.find("Varnelo Mail"), std::string::npos) << listed.out;
    auto keys = run_process({"certutil", "-K", "-d", db});
    EXPECT_EQ(keys.exit_code, 0) << keys.out;
    EXPECT_NE(keys.out.find("Varnelo Mail"), std::string::npos) << keys.out;

    ASSERT_EQ(handed_.size(), 1u);
    const Handed h = handed_[0];
    // Both reach pk12util as its descriptors 3 and 4, from files in memory: nothing lies in the
    // temporary folder even while it runs, so a kill then leaves nothing there either.
    EXPECT_EQ(h.argv, (std::vector<std::string>{"pk12util", "-i", "/dev/fd/3", "-d", "sql:" + options_.nss_db.string(),
                                                "-w", "/dev/fd/4"}));
    EXPECT_TRUE(h.temp_empty);
    EXPECT_TRUE(h.p12_name.starts_with("/memfd:varnelo-" + std::to_string(::getpid()) + ".p12")) << h.p12_name;
    ASSERT_EQ(h.password.size(), 48u);
    EXPECT_EQ(h.password.find_first_not_of("0123456789abcdef"), std::string::npos);
    for (const auto& argv : started_)
        for (const auto& a : argv) EXPECT_EQ(a.find(h.password), std::string::npos) << a;

    // The file as written: its encryption and MAC parameters, the certificates in order, the key it reads back.
    TempDir check;
    write_file(check.path() / "f.p12", h.p12);
    write_file(check.path() / "pw", h.password);
    auto info = run_process({"openssl", "pkcs12", "-info", "-noout", "-in", (check.path() / "f.p12").string(),
                             "-passin", "file:" + (check.path() / "pw").string()});
    EXPECT_EQ(info.exit_code, 0) << info.out;
    EXPECT_NE(info.out.find("MAC: sha256, Iteration 10000"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("MAC length: 32, salt length: 8"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256"),
              std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256"),
              std::string::npos) << info.out;
    // PBKDF2 parameters as DER: the algorithm's OID, then a 32-byte salt and 10000 (0x2710) iterations; once
    // for the certificates, once for the key.
    const std::regex pbkdf2("06092a864886f70d01050c30..0420[0-9a-f]{64}02022710");
    std::string der = hex_encode(as_bytes(h.p12));
    EXPECT_EQ(std::distance(std::sregex_iterator(der.begin(), der.end(), pbkdf2), std::sregex_iterator()), 2);
    auto subjects = run_process({"bash", "-c", "openssl pkcs12 -in \"$1\" -passin file:\"$2\" -nokeys | grep '^subject='",
                                 "-", (check.path() / "f.p12").string(), (check.path() / "pw").string()});
    EXPECT_EQ(subjects.out.substr(0, subjects.out.find('\n')).find("alice") != std::string::npos, true) << subjects.out;
    EXPECT_EQ(std::count(subjects.out.begin(), subjects.out.end(), '\n'), 3) << subjects.out;
    auto back = read_pkcs12(to_bytes(h.p12), h.password);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->chain.size(), 2u);
    EXPECT_EQ(back->key, read_pkcs12(fixture("chain.p12"), "p12-Secret")->key);

    // A second installation: another password, other salts and IVs.
    EXPECT_EQ(install(fingerprint), (json{{"ok", true}}));
    ASSERT_EQ(handed_.size(), 2u);
    EXPECT_NE(handed_[1].password, h.password);
    EXPECT_NE(handed_[1].p12, h.p12);
}

TEST_F(UserStoreTest, RefusesWithoutStartingOrLeavingAnything) {
    std::string fingerprint = import_alice();
    std::string upper = fingerprint;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& fp : {upper, std::string(), std::string(64, '0')}) {
        EXPECT_EQ(install(fp), (json{{"ok", false}})) << fp;
    }
    EXPECT_EQ(command("/app/certs/system", json::object()), (json{{"ok", false}}));
    EXPECT_TRUE(started_.empty());

    pk12util_fails_ = true;
    EXPECT_EQ(install(fingerprint), (json{{"ok", false}}));
    EXPECT_EQ(handed_.size(), 1u);
    EXPECT_TRUE(temp_root_empty());
}

// Folders in which earlier versions kept the file and its password go before an installation (and at
// start); a link of that name and other files are left alone.
TEST_F(UserStoreTest, WhatAnEarlierRunLeftIsRemoved) {
    std::string fingerprint = import_alice();
    auto left = temp_root() / "varnelo-keys-Ab12Cd";
    std::filesystem::create_directories(left);
    write_file(left / "varnelo-4711.p12", "p12");
    write_file(left / "password", "secret");
    TempDir outside;
    write_file(outside.path() / "keep", "x");
    std::filesystem::create_directory_symlink(outside.path(), temp_root() / "varnelo-keys-link");
    write_file(temp_root() / "other", "y");
    EXPECT_EQ(install(fingerprint), (json{{"ok", true}}));
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(outside.path() / "keep"));
    EXPECT_TRUE(std::filesystem::is_symlink(temp_root() / "varnelo-keys-link"));
    EXPECT_TRUE(std::filesystem::exists(temp_root() / "other"));
    std::filesystem::create_directories(left);
    EXPECT_EQ(remove_leftover_key_files(temp_root()), 1u);
}

TEST(ToolRun, EndsAToolThatRunsPastItsLimit) {
    const platform::Env env;
    EXPECT_EQ(run_tool(env, {"sh", "-c", "exit 3"}, std::chrono::seconds(10)), 3);
    EXPECT_EQ(run_tool(env, {"no-such-tool-varnelo"}, std::chrono::seconds(10)), -1);
    // A limit of zero: the tool is killed at once instead of being waited for.
    EXPECT_EQ(run_tool(env, {"cat", "/dev/zero"}, std::chrono::milliseconds(0)), -1);
    // Handed files are the tool's 3, 4 ... whatever their numbers here; nothing else of ours reaches it.
    TempDir dir;
    write_file(dir / "a", "first");
    write_file(dir / "b", "second");
    int a = ::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC), b = ::open((dir / "b").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::vector<int> handed{b, a};
    EXPECT_EQ(run_tool(env, {"sh", "-c", "[ \"$(cat /dev/fd/3)$(cat /dev/fd/4)\" = secondfirst ] && ! [ -e /dev/fd/5 ]"},
                       std::chrono::seconds(10), handed),
              0);
    ::close(a);
    ::close(b);
}

// The limit runs on the Env's steady clock: a tool that would run for half a minute ends as soon as
// that clock reaches the limit, and not before it is moved.
TEST(ToolRun, TheLimitRunsOnTheEnvsClock) {
    platform::Env env;
    auto clock = std::make_shared<platform::TestSteadyClock>();
    env.steady = clock;
    auto ran = std::async(std::launch::async, [&] { return run_tool(env, {"sleep", "30"}, std::chrono::seconds(60)); });
    ASSERT_TRUE(clock->await_waits(1));
    clock->advance(std::chrono::seconds(59));
    EXPECT_EQ(clock->waiting(), 1u);  // short of the limit: still running
    ASSERT_TRUE(clock->advance_once_waited(std::chrono::seconds(1)));
    EXPECT_EQ(ran.get(), -1);
}

// The tools go to the runner of the Env they are handed, descriptors and all.
TEST(ToolRun, ToolsStartThroughTheEnvsRunner) {
    platform::Env env;
    auto runner = std::make_shared<platform::MemoryProcessRunner>();
    runner->answer = [](const platform::MemoryProcessRunner::Call&) -> Result<platform::ProcessOutput> {
        return platform::ProcessOutput{7, {}};
    };
    env.processes = runner;
    const int handed[] = {5, 6};
    EXPECT_EQ(run_tool(env, {"certutil", "-L"}, std::chrono::seconds(1), handed), 7);
    ASSERT_EQ(runner->calls().size(), 1u);
    EXPECT_TRUE(runner->calls()[0].waited);
    EXPECT_EQ(runner->calls()[0].argv, (std::vector<std::string>{"certutil", "-L"}));
    EXPECT_EQ(runner->calls()[0].handed, (std::vector<int>{5, 6}));
}

}  // namespace
