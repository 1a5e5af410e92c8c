// "/app/certs/system" into a test NSS database with the real pk12util and certutil; the file written is
// checked with openssl, and every started command is recorded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "api/commands.h"
#include "certs/fixtures.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "secure/certs/pkcs12.h"
#include "secure/keys/user_store.h"
#include "state/state.h"
#include "test_state.h"

using namespace vn;
using namespace vn::secure;
using namespace vn::test;

namespace {

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file type
// and keeps the permission bits, and a missing file gives 0, which matches none of the modes
// expected below.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What pk12util was handed: the file, the password file's text and the modes, copied while they exist.
struct Handed {
    // Holds one element more than the real command line: the recorder appends the bare name of the
    // .p12 file at the end.
    std::vector<std::string> argv;
    std::string p12, password;
    unsigned p12_mode = 0, password_mode = 0, folder_mode = 0;
};

// Runs the installation against a private database and temp folder. The run hook in options_
// stands between the code under test and the real tools: it records each command, then passes it
// on or fakes a failure.
class UserStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = make_store_state(dir_.path());
        ASSERT_TRUE(state_);
        std::filesystem::create_directories(temp_root());
        options_.nss_db = dir_.path() / "nssdb";
        options_.temp_root = temp_root();
        // The files handed to pk12util are gone once the installation returns, so their contents
        // and modes have to be copied here, before the tool runs.
        options_.run = [this](const std::vector<std::string>& argv) {
            started_.push_back(argv);
            if (argv[0] == "pk12util") {
                Handed h;
                h.argv = argv;
                // Returns the argument after the flag: for {"pk12util", "-i", "x"} and "-i" it
                // gives "x". Stopping one short of the end keeps i + 1 in range, and an absent
                // flag gives an empty path.
                auto arg = [&](std::string_view flag) {
                    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
                        if (argv[i] == flag) return std::filesystem::path(argv[i + 1]);
                    return std::filesystem::path();
                };
                h.p12 = read_file(arg("-i"));
                h.password = read_file(arg("-w"));
                h.p12_mode = mode_of(arg("-i"));
                h.password_mode = mode_of(arg("-w"));
                h.folder_mode = mode_of(arg("-i").parent_path());
                h.argv.push_back(arg("-i").filename().string());
                handed_.push_back(h);
                // Fails after recording but before the tool starts, so handed_ grows while the
                // database stays untouched.
                if (pk12util_fails_) return 1;
            }
            return run_tool(argv, std::chrono::seconds(60));
        };
    }
    // Members are destroyed in reverse order, state_ before runtime_, so the runtime is stopped
    // here while the state still exists.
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
    // Calls the handler directly because the test's database, temp folder and run hook travel in
    // options_, which command() has no way to pass.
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

    // The sql: prefix selects the SQLite form of an NSS database.
    const std::string db = "sql:" + options_.nss_db.string();
    auto listed = run_process({"certutil", "-L", "-d", db});
    EXPECT_NE(listed.out.find("Varnelo Mail"), std::string::npos) << listed.out;
    // -L above lists certificates, -K lists private keys; both are needed to show that the key
    // arrived with its certificate.
    auto keys = run_process({"certutil", "-K", "-d", db});
    EXPECT_EQ(keys.exit_code, 0) << keys.out;
    EXPECT_NE(keys.out.find("Varnelo Mail"), std::string::npos) << keys.out;

    ASSERT_EQ(handed_.size(), 1u);
    const Handed h = handed_[0];
    EXPECT_EQ(h.p12_mode, 0600u);
    EXPECT_EQ(h.password_mode, 0600u);
    EXPECT_EQ(h.folder_mode, 0700u);
    // The handler runs in this process, so getpid() here gives the number used in the file name.
    EXPECT_EQ(h.argv.back(), "varnelo-" + std::to_string(::getpid()) + ".p12");
    // 48 hex digits are 24 bytes, or 192 bits.
    ASSERT_EQ(h.password.size(), 48u);
    EXPECT_EQ(h.password.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Command lines can be read in the process list, so the password may reach a tool only through
    // its file.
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
    // The "-" fills $0, so the two paths become $1 and $2. The grep leaves one line per
    // certificate.
    auto subjects = run_process({"bash", "-c", "openssl pkcs12 -in \"$1\" -passin file:\"$2\" -nokeys | grep '^subject='",
                                 "-", (check.path() / "f.p12").string(), (check.path() / "pw").string()});
    EXPECT_EQ(subjects.out.substr(0, subjects.out.find('\n')).find("alice") != std::string::npos, true) << subjects.out;
    // Three lines are alice's certificate, which must come first, and the two chain certificates
    // counted again below.
    EXPECT_EQ(std::count(subjects.out.begin(), subjects.out.end(), '\n'), 3) << subjects.out;
    auto back = read_pkcs12(to_bytes(h.p12), h.password);
    ASSERT_TRUE(back) << back.error();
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
    // The fingerprint in capitals, an empty one, and one of the right length that matches no
    // certificate.
    for (const std::string& fp : {upper, std::string(), std::string(64, '0')}) {
        EXPECT_EQ(install(fp), (json{{"ok", false}})) << fp;
    }
    EXPECT_EQ(command("/app/certs/system", json::object()), (json{{"ok", false}}));
    // Has to come before the failing run below, which does start a command.
    EXPECT_TRUE(started_.empty());

    pk12util_fails_ = true;
    EXPECT_EQ(install(fingerprint), (json{{"ok", false}}));
    EXPECT_EQ(handed_.size(), 1u);
    // The temp files must also go when the tool fails, not just after a success.
    EXPECT_TRUE(temp_root_empty());
}

TEST(ToolRun, EndsAToolThatRunsPastItsLimit) {
    // The tool's own exit code is passed through, while -1 stands for a tool that could not be
    // started or was stopped at its limit.
    EXPECT_EQ(run_tool({"sh", "-c", "exit 3"}, std::chrono::seconds(10)), 3);
    EXPECT_EQ(run_tool({"no-such-tool-varnelo"}, std::chrono::seconds(10)), -1);
    // A limit of zero: the tool is killed at once instead of being waited for.
    EXPECT_EQ(run_tool({"cat", "/dev/zero"}, std::chrono::milliseconds(0)), -1);
}

}  // namespace
