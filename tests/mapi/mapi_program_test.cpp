// The library and the real program together: a send call while varnelo-mail runs becomes a second
// start that the running instance turns into one "compose" event.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_gateway/program_driver.h"
#include "simple_mapi.h"

namespace vn::test {
namespace {

// The library starts the program with the caller's environment: the test process takes the running
// program's for as long as it lives, so that the start finds that instance.
class TakenEnvironment {
public:
    explicit TakenEnvironment(const std::vector<std::string>& assignments) {
        for (const std::string& assignment : assignments) {
            const std::string name = assignment.substr(0, assignment.find('='));
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), assignment.substr(name.size() + 1).c_str(), 1);
        }
    }
    ~TakenEnvironment() {
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    TakenEnvironment(const TakenEnvironment&) = delete;
    TakenEnvironment& operator=(const TakenEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

char* writable(const std::string& s) { return const_cast<char*>(s.c_str()); }

TEST(MapiProgram, SendMailReachesTheRunningInstanceAsOneComposeEvent) {
    ProgramHome home;
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    std::vector<std::string> environment = home.env();
    environment.push_back("VARNELO_MAIL_PROGRAM=" + binary_path());
    TakenEnvironment taken(environment);

    write_file(home.root / "bericht.pdf", "%PDF-1.7");
    write_file(home.root / "notiz.txt", "Hallo");
    const std::string pdf = (home.root / "bericht.pdf").string(), note = (home.root / "notiz.txt").string();
    const std::string anna = "Anna", anna_address = "SMTP:anna@example.test", bert = "bert@example.test";
    const std::string subject = "Unterlagen", body = "Siehe Anhang", note_name = "Notiz.txt";
    MapiRecipDesc recipients[] = {{0, MAPI_TO, writable(anna), writable(anna_address), 0, nullptr},
                                  {0, MAPI_CC, nullptr, writable(bert), 0, nullptr}};
    MapiFileDesc files[] = {{0, 0, 0, writable(pdf), nullptr, nullptr},
                            {0, 0, 0, writable(note), writable(note_name), nullptr}};
    MapiMessage message {};
    message.lpszSubject = writable(subject);
    message.lpszNoteText = writable(body);
    message.nRecipCount = 2;
    message.lpRecips = recipients;
    message.nFileCount = 2;
    message.lpFiles = files;
    ASSERT_EQ(MAPISendMail(0, 0, &message, 0, 0), SUCCESS_SUCCESS);

    // The started program is detached from us: the running instance's acknowledgement tells it handed
    // over, and the job's event, built after it, that the job was read.
    EXPECT_EQ(program.take_app_events(1, "second_instance"),
              (json::array({json{{"kind", "compose"},
                                 {"to", {"\"Anna\" <anna@example.test>"}},
                                 {"cc", {"bert@example.test"}},
                                 {"bcc", json::array()},
                                 {"subject", "Unterlagen"},
                                 {"body", "Siehe Anhang"},
                                 {"attachments", {{{"name", "bericht.pdf"}, {"base64", "JVBERi0xLjc="}},
                                                  {{"name", "Notiz.txt"}, {"base64", "SGFsbG8="}}}}}})));
    const std::filesystem::path handover = home.root / "run" / "varnelo-mail-mapi";
    EXPECT_TRUE(std::filesystem::is_directory(handover));
    EXPECT_TRUE(std::filesystem::is_empty(handover)) << "the job folder was left behind";
    EXPECT_EQ(program.quit(), 0);
}

}  // namespace
}  // namespace vn::test
