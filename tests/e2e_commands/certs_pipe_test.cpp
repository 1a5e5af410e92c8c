// The certificate commands in the real program over its pipe: an imported identity and key are listed,
// removed by fingerprint, and nothing the program wrote holds the private key or a password in the clear.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "../secure/certs/fixtures.h"
#include "common/encoding.h"
#include "e2e_gateway/program_driver.h"

namespace vn::test {
namespace {


TEST(CertsPipe, ImportListRemoveAndNothingInTheClear) {
    ProgramHome home;
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    auto command = [&](const std::string& path, const json& body) {
        auto r = program.request("POST", path, page_headers(), dump_json(body));
        EXPECT_EQ(r.status, 200) << path;
        return parse_json(r.body).value_or(json("unparsable"));
    };
    EXPECT_EQ(command("/app/certs/import", {{"p12", base64_encode(fixture("chain.p12"))}, {"password", "p12-Secret"}}),
              json({{"ok", true}, {"email", "alice@example.org"}}));
    EXPECT_EQ(command("/app/certs/import", {{"asc", fixture_text("bob.sec.asc")}, {"password", "pgp-Secret"}})["ok"], true);
    auto listed = command("/app/certs/list", json::object())["certificates"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["kind"], "smime");
    EXPECT_EQ(listed[1]["kind"], "pgp");

    Bytes key = fixture("alice.p8");
    std::string key_hex = hex_encode(key);
    std::string numbers;
    for (std::size_t i = key.size() - 16; i < key.size(); ++i) numbers += std::to_string(key[i]) + (i + 1 < key.size() ? "," : "");
    const std::vector<std::string> needles = {to_string(Bytes(key.end() - 32, key.end())), key_hex.substr(key_hex.size() - 64),
                                              numbers, "p12-Secret", "pgp-Secret"};
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root.path())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::string content = read_file(entry.path());
        for (const auto& n : needles) EXPECT_EQ(content.find(n), std::string::npos) << entry.path() << " holds " << n;
    }
    EXPECT_GT(files, 0);

    EXPECT_EQ(command("/app/certs/remove", {{"fingerprint", listed[0]["fingerprint"]}}), json({{"ok", true}}));
    EXPECT_EQ(command("/app/certs/remove", {{"fingerprint", listed[1]["fingerprint"]}}), json({{"ok", true}}));
    EXPECT_EQ(command("/app/certs/list", json::object()), json({{"certificates", json::array()}}));
}

// A kill while pk12util runs leaves neither the identity's file nor its password in TMPDIR, and a folder
// in which an earlier version kept them is gone once the program starts again. The pk12util on PATH
// reports its process id through a FIFO and then waits until it is killed.
TEST(CertsPipe, AKilledInstallationLeavesNoKeyBehind) {
    ProgramHome home;
    const auto tmp = home.root / "tmp", bin = home.root / "bin", fifo = home.root / "started";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(bin);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(bin / "pk12util", "#!/bin/sh\necho $$ > '" + fifo.string() + "'\nexec sleep 300\n");
    std::filesystem::permissions(bin / "pk12util", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    home.more_env = {"TMPDIR=" + tmp.string(), "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")};

    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    auto imported = program.request("POST", "/app/certs/import", page_headers(),
                                    dump_json(json{{"p12", base64_encode(fixture("chain.p12"))}, {"password", "p12-Secret"}}));
    ASSERT_EQ(parse_json(imported.body).value_or(json())["ok"], true) << imported.body;
    auto listed = parse_json(program.request("POST", "/app/certs/list", page_headers(), "{}").body).value_or(json());
    std::string fingerprint = listed["certificates"][0]["fingerprint"];
    const std::string pick = dump_json(json{{"fingerprint", fingerprint}});
    ASSERT_GE(program.send_request("POST", "/app/certs/system", page_headers(), pick), 0);
    auto started = run_process({"timeout", "60", "cat", fifo.string()});
    ASSERT_EQ(started.exit_code, 0) << started.out;
    const pid_t tool = static_cast<pid_t>(std::stol(started.out));
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "while pk12util runs";
    program.child().kill_now();
    ::kill(tool, SIGKILL);
    EXPECT_TRUE(std::filesystem::is_empty(tmp));

    const auto left = tmp / "varnelo-keys-Zq81xW";
    std::filesystem::create_directories(left);
    write_file(left / "varnelo-4711.p12", "p12");
    write_file(left / "password", "secret");
    PipeProgram again(home);
    ASSERT_TRUE(again.ready());
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_EQ(again.quit(), 0);
}

}  // namespace
}  // namespace vn::test
