// The certificate commands in the real program over its pipe: an imported identity and key are listed,
// removed by fingerprint, and nothing the program wrote holds the private key or a password in the clear.
#include <gtest/gtest.h>

#include "certs/fixtures.h"
#include "common/encoding.h"
#include "e2e_gateway/program_driver.h"

namespace vn::test {
namespace {

const HeaderPairs kAppJson{{"X-Varnelo-App", "1"}, {"Content-Type", "application/json"}};

TEST(CertsPipe, ImportListRemoveAndNothingInTheClear) {
    ProgramHome home;
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    auto command = [&](const std::string& path, const json& body) {
        auto r = program.request("POST", path, kAppJson, dump_json(body));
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

}  // namespace
}  // namespace vn::test
