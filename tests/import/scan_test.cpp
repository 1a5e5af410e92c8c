// "/app/import/scan" over homes laid out by make_home.py in each program's own formats.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/api_fixture.h"
#include "api/commands.h"
#include "desktop/import_scan.h"
#include "testkit.h"

namespace vn::test {
namespace {

// Writes the file with the folders above it.
void lay_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, content);
}

class ImportScan : public ApiTest {
protected:
    // An unparsable answer becomes a null json, so the caller's comparison fails with a message
    // and nothing is thrown.
    json scan_command() {
        auto r = block_on(rt_, handle_app_command(state_, "POST", "/app/import/scan", {}, default_app_commands()));
        EXPECT_EQ(r.status, 200);
        return parse_json(body_of(r)).value_or(json());
    }
    TempDir tmp_;
};

TEST_F(ImportScan, TestHomeGivesTheExpectedSources) {
    auto laid = run_process({"/usr/bin/python3", (source_dir() / "import" / "make_home.py").string(), tmp_.path().string() + "/h"});
    // Fatal on purpose: without the laid-out home the comparison below would only report a
    // confusing difference. The script's own output is printed as the reason.
    ASSERT_EQ(laid.exit_code, 0) << laid.out;
    // The command is handled inside this process, so variables set here are the ones the scan
    // sees.
    test::ScopedEnv appdata("APPDATA", (tmp_.path() / "h" / "appdata").string());
    test::ScopedEnv home("HOME", (tmp_.path() / "h" / "home").string());

    json got = scan_command();
    auto expected = parse_json(read_file(source_dir() / "import" / "scan_expected.json"));
    ASSERT_TRUE(expected);
    EXPECT_EQ(got, *expected) << got.dump(1);
}

TEST_F(ImportScan, NothingToFindAnswersAnEmptyList) {
    // Three near misses: a signature folder with only an .rtf, a mail folder with no messages, and
    // a profile whose prefs.js holds no account.
    lay_file(tmp_ / "Microsoft/Signatures/Alt.rtf", "{\\rtf1 x}");
    std::filesystem::create_directories(tmp_ / "Library/Mail/V9/MailData");  // a version folder without content
    lay_file(tmp_ / ".thunderbird/p.default/prefs.js", "user_pref(\"browser.x\", 1);\n");
    {
        // Both variables name the same folder, so each near miss is in reach whichever variable
        // its lookup starts from.
        test::ScopedEnv appdata("APPDATA", tmp_.path().string());
        test::ScopedEnv home("HOME", tmp_.path().string());
        EXPECT_EQ(scan_command(), (json{{"sources", json::array()}}));
    }
    // With nullopt there is no folder to start from, and the answer must still be an empty list,
    // not an error.
    test::ScopedEnv appdata("APPDATA", std::nullopt);
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(scan_command(), (json{{"sources", json::array()}}));
}

}  // namespace
}  // namespace vn::test
