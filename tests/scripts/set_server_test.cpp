// scripts/set-server writes the policy ServerUrl that the program's own registry reader takes, keeps the
// other values of the hive, removes it again and refuses an address the program would not take.
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "shell/policies.h"
#include "testkit.h"

namespace vn {
namespace {

namespace fs = std::filesystem;

// Runs set-server as a child process against a configuration folder in a temporary directory, then
// reads the result back through FileRegistry and read_policies. The hive file is what the script
// and the C++ side share, and policies() opens a new registry for each check so that it sees what
// the script last wrote.
class SetServerScriptTest : public ::testing::Test {
protected:
    test::ProcessResult set_server(const std::string& arg) {
        // env sets the variable for the child alone, so the test process keeps its own
        // environment.
        return test::run_process({"env", "XDG_CONFIG_HOME=" + config_.path().string(), "python3",
                                  (test::source_dir().parent_path() / "scripts" / "set-server").string(), arg});
    }
    fs::path hive() const { return config_.path() / "com.varnelo.mail" / "registry.json"; }
    Policies policies() {
        // No step here creates the second file, so the policies come from the user's hive.
        platform::FileRegistry registry(hive(), config_.path() / "no-machine-hive.json");
        return shell::read_policies(registry);
    }
    test::TempDir config_;
};

TEST_F(SetServerScriptTest, TheProgramReadsTheServerItWrites) {
    {
        // A value the user's hive held before stays.
        platform::FileRegistry registry(hive(), config_.path() / "no-machine-hive.json");
        // The enclosing block ends this registry object before the script touches the same file.
        auto key = registry.create_key(platform::RegRoot::current_user, "SOFTWARE\\Policies\\Varnelo\\Mail", platform::KEY_ALL_ACCESS);
        ASSERT_TRUE(key);
        ASSERT_TRUE(registry.set_value(*key, "UpdateChannel", platform::reg_sz("early")));
    }
    auto r = set_server("https://mail.firma.example/");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(policies().server_url, std::optional<std::string>("https://mail.firma.example/"));
    EXPECT_EQ(policies().update_channel, std::optional<std::string>("early"));
    // Owner read and write, nothing for group or others; the mask leaves the set-id and sticky
    // bits out of the comparison.
    EXPECT_EQ(fs::status(hive()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    r = set_server("https://zweiter.firma.example:8443/");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(policies().server_url, std::optional<std::string>("https://zweiter.firma.example:8443/"));

    // One address has the wrong scheme, the other has none. Both must leave the earlier address in
    // place.
    for (const char* refused : {"http://mail.firma.example/", "mail.firma.example"}) {
        EXPECT_EQ(set_server(refused).exit_code, 2) << refused;
        EXPECT_EQ(policies().server_url, std::optional<std::string>("https://zweiter.firma.example:8443/")) << refused;
    }

    r = set_server("--remove");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("keeps the server it stored"), std::string::npos) << r.out;
    EXPECT_EQ(policies().server_url, std::nullopt);
    // Removal takes out ServerUrl but leaves its neighbour under the same key.
    EXPECT_EQ(policies().update_channel, std::optional<std::string>("early"));
}

}  // namespace
}  // namespace vn
