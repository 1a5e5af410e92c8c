// The settings import as the program installs it: its commands through the command table of the real
// program over its pipe, with hostile files in the home folder it scans.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "e2e_gateway/program_driver.h"

namespace vn::test {
namespace {


TEST(ImportPipe, MicrosoftAnswersThroughTheInstalledCommandAndTheProgramLivesOn) {
    ProgramHome home;
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    // The build has no client id for Microsoft: the sign-in cannot run, the command says so.
    for (int i = 0; i < 2; ++i) {
        auto r = program.request("POST", "/app/import/microsoft", page_headers(), "{}");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"error":"sign_in"})");
    }
    auto scan = program.request("POST", "/app/import/scan", page_headers(), "{}");
    EXPECT_EQ(scan.body, R"({"sources":[]})");
    EXPECT_EQ(program.quit(), 0);
}

// Each hostile rules file is left out as unreadable while the signatures beside it are still found; eight
// scans at once leave the blocking pool to a certificate listing; a quit ends the program with scans
// in flight.
TEST(ImportPipe, HostilePropertyListsAreLeftOutAndTheProgramAnswersOn) {
    ProgramHome home;
    const auto hostile = home.root / "hostile";
    ASSERT_EQ(run_process({"/usr/bin/python3", (source_dir() / "import" / "hostile_plists.py").string(), hostile.string()})
                  .exit_code,
              0);
    const auto data = home.root / "Library/Mail/V9/MailData";
    std::filesystem::create_directories(data / "Signatures");
    write_file(data / "Signatures/S1.mailsignature", "Content-Type: text/plain\r\n\r\nGruss");
    auto signatures = run_process({"/usr/bin/python3", "-c",
                                   "import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps([{'SignatureUniqueId': "
                                   "'S1', 'SignatureName': 'Privat'}], fmt=plistlib.FMT_BINARY))"});
    ASSERT_EQ(signatures.exit_code, 0);
    write_file(data / "Signatures/AllSignatures.plist", signatures.out);
    const std::string found =
        R"({"sources":[{"app":"apple","categories":[],"rules":[],"signatures":[{"html":"Gruss","name":"Privat"}]}]})";

    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    for (const char* name : {"deep-binary.plist", "deep-xml.plist", "deeper-xml.plist", "shared-2-40.plist",
                             "shared-14-10.plist", "many-references.plist"}) {
        std::filesystem::copy_file(hostile / name, data / "SyncedRules.plist",
                                   std::filesystem::copy_options::overwrite_existing);
        auto r = program.request("POST", "/app/import/scan", page_headers(), "{}");
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.body, found) << name;
    }

    std::vector<int> scans;
    for (int i = 0; i < 8; ++i) scans.push_back(program.send_request("POST", "/app/import/scan", page_headers(), "{}"));
    auto certs = program.request("POST", "/app/certs/list", page_headers(), "{}");
    EXPECT_EQ(certs.status, 200);
    for (int id : scans) {
        auto line = program.next_line_with("{\"op\":\"response\",\"id\":" + std::to_string(id) + ",");
        ASSERT_TRUE(line) << id;
        EXPECT_EQ(PipeProgram::parse_answer(*line).body, found);
    }
    for (int i = 0; i < 8; ++i) program.send_request("POST", "/app/import/scan", page_headers(), "{}");
    EXPECT_EQ(program.quit(), 0);
}

// A quit while eight scans of a home with many Thunderbird profiles are in flight: every one of them is
// answered (the scan that runs stops between two profiles, those waiting for their turn give up) before
// the program's last line.
TEST(ImportPipe, AQuitAnswersEveryScanInFlight) {
    ProgramHome home;
    ASSERT_EQ(run_process({"/usr/bin/python3", "-c",
                           "import os, sys\n"
                           "root = os.path.join(sys.argv[1], '.thunderbird')\n"
                           "for i in range(20000):\n"
                           "    p = os.path.join(root, 'p%05d' % i); os.makedirs(p)\n"
                           "    open(os.path.join(p, 'prefs.js'), 'w').write('user_pref(\"mailnews.tags.a.tag\", \"A%d\");\\n' % i)\n",
                           home.root.path().string()})
                  .exit_code,
              0);
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    std::vector<int> scans;
    for (int i = 0; i < 8; ++i) scans.push_back(program.send_request("POST", "/app/import/scan", page_headers(), "{}"));
    ASSERT_TRUE(program.child().write_line(R"({"op":"quit"})"));
    std::map<int, int> answered;
    for (;;) {
        auto line = program.child().read_line();
        ASSERT_TRUE(line) << "the program ended without its exit line";
        auto parsed = parse_ordered_json(*line);
        ASSERT_TRUE(parsed) << *line;
        if ((*parsed)["op"] == "exit") break;
        if ((*parsed)["op"] == "response") answered[(*parsed)["id"].get<int>()] = (*parsed)["status"].get<int>();
    }
    for (int id : scans) {
        ASSERT_TRUE(answered.contains(id)) << "scan " << id << " got no answer";
        EXPECT_TRUE(answered[id] == 200 || answered[id] == 503) << answered[id];
    }
    EXPECT_EQ(program.child().wait(), 0);
}

}  // namespace
}  // namespace vn::test
