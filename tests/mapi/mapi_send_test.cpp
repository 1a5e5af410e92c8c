// The Linux build of varnelo-mapi driven through its exports: the job folder and "job.json" it writes,
// the program it starts, and the hand-over folder it refuses.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "simple_mapi.h"
#include "testkit.h"

namespace fs = std::filesystem;
using vn::test::read_file;
using vn::test::write_file;

namespace {

// Every MAPI test gets its own runtime folder, a recording stand-in for varnelo-mail and a pipe on
// which the stand-in reports how it was started.
class MapiSend : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(tmp_ / "run");
        ::setenv("XDG_RUNTIME_DIR", (tmp_ / "run").c_str(), 1);
        recorder_ = tmp_ / "record.sh";
        write_file(recorder_, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$VARNELO_TEST_RECORD\"\n");
        fs::permissions(recorder_, fs::perms::owner_all);
        ::setenv("VARNELO_MAIL_PROGRAM", recorder_.c_str(), 1);
        ASSERT_EQ(::mkfifo(record_path_.c_str(), 0600), 0);
        ::setenv("VARNELO_TEST_RECORD", record_path_.c_str(), 1);
        // Opened before any call, so the stand-in's write never waits for a reader.
        record_fd_ = ::open(record_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(record_fd_, 0);
    }
    void TearDown() override {
        if (record_fd_ >= 0) ::close(record_fd_);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("VARNELO_MAIL_PROGRAM");
        ::unsetenv("VARNELO_TEST_RECORD");
    }

    fs::path handover() const { return tmp_ / "run" / "varnelo-mail-mapi"; }

    std::vector<fs::path> job_folders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(handover(), ec)) out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path only_job_folder() const {
        const auto folders = job_folders();
        EXPECT_EQ(folders.size(), 1u);
        return folders.empty() ? fs::path() : folders[0];
    }

    // What the stand-in wrote: its argument count and arguments, one per line. Waits for the stand-in
    // to open and close the pipe (a writer that never comes fails the test after 20 s).
    std::string await_start() {
        std::string got;
        for (;;) {
            pollfd p {record_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) {
                ADD_FAILURE() << "varnelo-mail was not started";
                break;
            }
            char buffer[4096];
            const ssize_t n = ::read(record_fd_, buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                break;
            }
        }
        // A pipe whose writer has gone reads as ended from then on: the next start needs a fresh reader.
        ::close(record_fd_);
        record_fd_ = ::open(record_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return got;
    }

    fs::path file(const std::string& name, const std::string& content) const {
        write_file(tmp_ / name, content);
        return tmp_ / name;
    }

    vn::test::TempDir dir_;
    const fs::path tmp_ = dir_.path();
    fs::path recorder_;
    const fs::path record_path_ = tmp_ / "record.fifo";
    int record_fd_ = -1;
};

char* text(const std::string& s) { return const_cast<char*>(s.c_str()); }

MapiRecipDesc recipient(MapiUlong recipient_class, const std::string& name, const std::string& address) {
    return {0, recipient_class, text(name), text(address), 0, nullptr};
}

MapiFileDesc attachment(const std::string& path, const char* name) {
    return {0, 0, 0, text(path), const_cast<char*>(name), nullptr};
}

std::string folder_name_pattern() { return std::to_string(::getpid()) + "-[0-9]+"; }

TEST_F(MapiSend, SendMailWritesTheJobAndStartsTheProgram) {
    const fs::path first = file("Quartal Q3.txt", std::string("report\0bytes\xff", 13));
    const fs::path second = file("data.bin", "second file");
    const std::string first_path = first.string(), second_path = second.string();
    const std::string subject = "Gr\xc3\xbc\xc3\x9f" "e \"Q3\" \\ \x01\x1f\x7f", body = "Zeile 1\r\nZeile\t2\b\f";
    const std::string anna = "Anna Alt", anna_address = "SMTP:anna@example.test", bert = "bert@example.test";
    const std::string carl = "Carl \"C\" Cross", carl_address = " carl@example.test ";
    const std::string dora_address = "smtp:dora@example.test", me = "me@example.test", empty;
    std::vector<MapiRecipDesc> recipients = {
        recipient(MAPI_TO, anna, anna_address), recipient(MAPI_ORIG, empty, me), recipient(MAPI_TO, empty, bert),
        recipient(MAPI_CC, carl, carl_address), recipient(4, empty, me),        recipient(MAPI_BCC, empty, dora_address)};
    std::vector<MapiFileDesc> files = {attachment(first_path, "  Bericht.txt "), attachment(second_path, nullptr)};
    MapiMessage message {};
    message.lpszSubject = text(subject);
    message.lpszNoteText = text(body);
    message.nRecipCount = static_cast<MapiUlong>(recipients.size());
    message.lpRecips = recipients.data();
    message.nFileCount = static_cast<MapiUlong>(files.size());
    message.lpFiles = files.data();

    ASSERT_EQ(MAPISendMail(0, 0, &message, 0x8 /* MAPI_DIALOG, ignored */, 0), SUCCESS_SUCCESS);

    // The intermediate child is reaped inside the call and the program is not ours: nothing to wait for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    const fs::path job = only_job_folder();
    EXPECT_TRUE(std::regex_match(job.filename().string(), std::regex(folder_name_pattern())));
    EXPECT_EQ(await_start(), "2\n--mapi\n" + (job / "job.json").string() + "\n");
    EXPECT_EQ(read_file(job / "job.json"),
              "{\"attachments\":[{\"name\":\"Bericht.txt\",\"path\":\"" + (job / "0.bin").string() +
                  "\"},{\"name\":\"data.bin\",\"path\":\"" + (job / "1.bin").string() +
                  "\"}],\"bcc\":[\"dora@example.test\"],\"body\":\"Zeile 1\\r\\nZeile\\t2\\b\\f\","
                  "\"cc\":[\"\\\"Carl C Cross\\\" <carl@example.test>\"],"
                  "\"subject\":\"Gr\xc3\xbc\xc3\x9f" "e \\\"Q3\\\" \\\\ \\u0001\\u001f\x7f\","
                  "\"to\":[\"\\\"Anna Alt\\\" <anna@example.test>\",\"bert@example.test\"]}");
    EXPECT_EQ(read_file(job / "0.bin"), std::string("report\0bytes\xff", 13));
    EXPECT_EQ(read_file(job / "1.bin"), "second file");
    EXPECT_EQ(fs::status(handover()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(job).permissions(), fs::perms::owner_all);
}

// Recipients as the composer takes them: one message with every form, each row what "to" must hold.
TEST_F(MapiSend, RecipientsAreFormattedOrDropped) {
    struct Case {
        std::string name, address, expected;  // expected "" means dropped
    };
    const std::vector<Case> cases = {
        {"", "  plain@example.test  ", "plain@example.test"},
        {"  Eva  ", "eva@example.test", "\"Eva\" <eva@example.test>"},
        {"Name \"Nick\" Last", "n@example.test", "\"Name Nick Last\" <n@example.test>"},
        {"name@example.test", "", "name@example.test"},           // the name holds the address
        {" other@example.test ", "   ", "other@example.test"},     // a blank address counts as none
        {"shown@example.test", "real@example.test", "real@example.test"},  // a name with "@" is not shown
        {"", "SMTP:  up@example.test", "up@example.test"},
        {"", "smtp:low@example.test", "low@example.test"},
        {"", "Smtp:mixed@example.test", "Smtp:mixed@example.test"},  // only the two exact prefixes
        {"", " SMTP: smtp:twice@example.test", "smtp:twice@example.test"},
        {"Nobody", "no-address", ""},
        {"", "", ""},
        {"\xe2\x80\x83J\xc3\xbcrgen\xc2\xa0", "\xe3\x80\x80j@example.test\xe2\x80\xa8", "\"J\xc3\xbcrgen\" <j@example.test>"},
    };
    std::vector<MapiRecipDesc> recipients;
    std::string expected_to;
    for (const Case& c : cases) {
        recipients.push_back(recipient(MAPI_TO, c.name, c.address));
        if (c.expected.empty()) continue;
        std::string escaped;
        for (char ch : c.expected) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
        expected_to += (expected_to.empty() ? "\"" : ",\"") + escaped + "\"";
    }
    MapiMessage message {};
    message.nRecipCount = static_cast<MapiUlong>(recipients.size());
    message.lpRecips = recipients.data();
    message.nFileCount = 3;  // no file array: the count is not read
    ASSERT_EQ(MAPISendMail(0, 0, &message, 0, 0), SUCCESS_SUCCESS);
    await_start();
    EXPECT_EQ(read_file(only_job_folder() / "job.json"),
              "{\"attachments\":[],\"bcc\":[],\"body\":\"\",\"cc\":[],\"subject\":\"\",\"to\":[" + expected_to + "]}");
}

TEST_F(MapiSend, WideTextsAreReadAsUtf16) {
    std::u16string subject = u"Gr\u00fc\u00dfe \U0001F600 ";
    subject += char16_t(0xD800);  // a lone surrogate
    subject += u"x";
    std::u16string body = u"K\u00f6rper";
    body += char16_t(0xDC00);
    std::u16string name = u"J\u00fcrgen", address = u"SMTP:juergen@example.test";
    const fs::path attached = file("a.txt", "wide");
    const std::string narrow_path = attached.string();
    std::u16string path(narrow_path.begin(), narrow_path.end());
    std::u16string file_name = u"\u00c4nderung.txt";
    MapiRecipDescW to {0, MAPI_TO, name.data(), address.data(), 0, nullptr};
    MapiFileDescW files {0, 0, 0, path.data(), file_name.data(), nullptr};
    MapiMessageW message {};
    message.lpszSubject = subject.data();
    message.lpszNoteText = body.data();
    message.nRecipCount = 1;
    message.lpRecips = &to;
    message.nFileCount = 1;
    message.lpFiles = &files;

    ASSERT_EQ(MAPISendMailW(0, 0, &message, 0, 0), SUCCESS_SUCCESS);
    const fs::path job = only_job_folder();
    EXPECT_EQ(await_start(), "2\n--mapi\n" + (job / "job.json").string() + "\n");
    EXPECT_EQ(read_file(job / "job.json"),
              "{\"attachments\":[{\"name\":\"\xc3\x84nderung.txt\",\"path\":\"" + (job / "0.bin").string() +
                  "\"}],\"bcc\":[],\"body\":\"K\xc3\xb6rper\xef\xbf\xbd\",\"cc\":[],"
                  "\"subject\":\"Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80 \xef\xbf\xbdx\","
                  "\"to\":[\"\\\"J\xc3\xbcrgen\\\" <juergen@example.test>\"]}");
    EXPECT_EQ(read_file(job / "0.bin"), "wide");
}

// On Linux the narrow texts are UTF-8: one that is not is rejected like a failed code page conversion.
TEST_F(MapiSend, NarrowTextThatDoesNotConvertIsEmpty) {
    const std::string subject = "caf\xe9", body = "ok";
    MapiMessage message {};
    message.lpszSubject = text(subject);
    message.lpszNoteText = text(body);
    ASSERT_EQ(MAPISendMail(0, 0, &message, 0, 0), SUCCESS_SUCCESS);
    await_start();
    EXPECT_EQ(read_file(only_job_folder() / "job.json"),
              "{\"attachments\":[],\"bcc\":[],\"body\":\"ok\",\"cc\":[],\"subject\":\"\",\"to\":[]}");
}

TEST_F(MapiSend, SendDocumentsSplitsPathsAndNames) {
    const std::string a = file("a.txt", "A").string(), b = file("b.txt", "B").string();
    struct Case {
        const char* delimiter;
        std::string paths;
        const char* names;
        std::vector<std::string> expected_names;  // empty: the call fails with 11
    };
    const std::vector<Case> cases = {
        {"", a + ";" + b, "Erste", {"Erste", "b.txt"}},  // empty delimiter text: ";"
        {nullptr, a + ";" + b, "", {"a.txt", "b.txt"}},   // the single empty name piece counts as none
        {",;", a + "," + b, " X ,  ", {"X", "b.txt"}},     // only the first character; a blank name is none
        {";", a, nullptr, {"a.txt"}},
        {";", a + ";", "x;y", {}},  // a trailing delimiter leaves an empty path
        {";", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths + " / " + (c.delimiter ? c.delimiter : "(null)"));
        const auto before = job_folders();
        const MapiUlong result = MAPISendDocuments(0, const_cast<char*>(c.delimiter), text(c.paths),
                                                   const_cast<char*>(c.names), 0);
        auto after = job_folders();
        ASSERT_EQ(after.size(), before.size() + 1);
        const fs::path job = after.back();
        if (c.expected_names.empty()) {
            EXPECT_EQ(result, MAPI_E_ATTACHMENT_NOT_FOUND);
            EXPECT_FALSE(fs::exists(job / "job.json"));
            continue;
        }
        ASSERT_EQ(result, SUCCESS_SUCCESS);
        await_start();
        std::string attachments;
        for (std::size_t i = 0; i < c.expected_names.size(); ++i) {
            attachments += std::string(i ? "," : "") + "{\"name\":\"" + c.expected_names[i] + "\",\"path\":\"" +
                           (job / (std::to_string(i) + ".bin")).string() + "\"}";
        }
        EXPECT_EQ(read_file(job / "job.json"), "{\"attachments\":[" + attachments +
                                                   "],\"bcc\":[],\"body\":\"\",\"cc\":[],\"subject\":\"\",\"to\":[]}");
    }
}

TEST_F(MapiSend, SessionCallsSucceedWithoutState) {
    MapiLhandle session = 77;
    EXPECT_EQ(MAPILogon(0, nullptr, nullptr, 0, 0, &session), SUCCESS_SUCCESS);
    EXPECT_EQ(session, 1u);
    EXPECT_EQ(MAPILogon(0, text("profile"), text("secret"), 0x1, 0, nullptr), SUCCESS_SUCCESS);
    EXPECT_EQ(MAPILogoff(session, 0, 0, 0), SUCCESS_SUCCESS);
    int memory = 0;
    EXPECT_EQ(MAPIFreeBuffer(&memory), SUCCESS_SUCCESS);
    EXPECT_EQ(MAPIFreeBuffer(nullptr), SUCCESS_SUCCESS);
    EXPECT_EQ(MAPISendMail(0, 0, nullptr, 0, 0), MAPI_E_FAILURE);
    EXPECT_EQ(MAPISendMailW(0, 0, nullptr, 0, 0), MAPI_E_FAILURE);
    EXPECT_TRUE(job_folders().empty());
}

// The first file that cannot be copied ends the call with 11; the copies before it stay, no job is
// written and nothing is started.
TEST_F(MapiSend, AttachmentThatCannotBeCopiedFails) {
    const std::string good = file("good.txt", "good").string();
    const fs::path fifo = tmp_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> bad = {(tmp_ / "missing.txt").string(), "", tmp_.string(), fifo.string()};
    for (const std::string& path : bad) {
        SCOPED_TRACE(path);
        const auto before = job_folders();
        std::vector<MapiFileDesc> files = {attachment(good, "good"), attachment(path, "bad")};
        MapiMessage message {};
        message.nFileCount = 2;
        message.lpFiles = files.data();
        EXPECT_EQ(MAPISendMail(0, 0, &message, 0, 0), MAPI_E_ATTACHMENT_NOT_FOUND);
        const auto after = job_folders();
        ASSERT_EQ(after.size(), before.size() + 1);
        EXPECT_EQ(read_file(after.back() / "0.bin"), "good");
        EXPECT_FALSE(fs::exists(after.back() / "1.bin"));
        EXPECT_FALSE(fs::exists(after.back() / "job.json"));
    }
}

// The program reads the copies' paths as JSON text: a folder name that is not UTF-8 cannot be handed over.
TEST_F(MapiSend, JobPathThatIsNotUnicodeFails) {
    const fs::path odd = tmp_ / "run\xff";
    fs::create_directory(odd);
    ::setenv("XDG_RUNTIME_DIR", odd.c_str(), 1);
    const std::string attached = file("a.txt", "A").string();
    MapiFileDesc files = attachment(attached, nullptr);
    MapiMessage message {};
    message.nFileCount = 1;
    message.lpFiles = &files;
    EXPECT_EQ(MAPISendMail(0, 0, &message, 0, 0), MAPI_E_FAILURE);
    std::vector<fs::path> jobs{fs::directory_iterator(odd / "varnelo-mail-mapi"), fs::directory_iterator()};
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(read_file(jobs[0] / "0.bin"), "A");
    EXPECT_FALSE(fs::exists(jobs[0] / "job.json"));
}

TEST_F(MapiSend, ProgramThatCannotStartFailsAndLeavesTheJob) {
    ::setenv("VARNELO_MAIL_PROGRAM", (tmp_ / "no-such-program").c_str(), 1);
    MapiMessage message {};
    EXPECT_EQ(MAPISendMail(0, 0, &message, 0, 0), MAPI_E_FAILURE);
    EXPECT_EQ(read_file(only_job_folder() / "job.json"),
              "{\"attachments\":[],\"bcc\":[],\"body\":\"\",\"cc\":[],\"subject\":\"\",\"to\":[]}");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// Without VARNELO_MAIL_PROGRAM the library starts the varnelo-mail that lies beside its own file.
TEST_F(MapiSend, ProgramBesideTheLibraryIsStarted) {
    ::unsetenv("VARNELO_MAIL_PROGRAM");
    const fs::path installed = tmp_ / "installed";
    fs::create_directory(installed);
    fs::copy_file(VARNELO_MAPI_LIBRARY, installed / "libvarnelo-mapi.so");
    fs::copy_file(recorder_, installed / "varnelo-mail");
    void* library = ::dlopen((installed / "libvarnelo-mapi.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto send = reinterpret_cast<decltype(&MAPISendMail)>(::dlsym(library, "MAPISendMail"));
    ASSERT_NE(send, nullptr);
    MapiMessage message {};
    EXPECT_EQ(send(0, 0, &message, 0, 0), SUCCESS_SUCCESS);
    EXPECT_EQ(await_start(), "2\n--mapi\n" + (only_job_folder() / "job.json").string() + "\n");
    ::dlclose(library);
}

// A hand-over folder that is not the user's own directory would give the job to someone else.
TEST_F(MapiSend, ForeignHandOverFolderIsRefused) {
    const fs::path elsewhere = tmp_ / "elsewhere";
    fs::create_directory(elsewhere);
    MapiMessage message {};

    fs::create_directory_symlink(elsewhere, handover());
    EXPECT_EQ(MAPISendMail(0, 0, &message, 0, 0), MAPI_E_FAILURE);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(handover());

    write_file(handover(), "not a folder");
    EXPECT_EQ(MAPISendMail(0, 0, &message, 0, 0), MAPI_E_FAILURE);
    fs::remove(handover());

    if (::geteuid() == 0) {  // only root can give a folder away
        fs::create_directory(handover());
        ASSERT_EQ(::chown(handover().c_str(), 65534, 65534), 0);
        EXPECT_EQ(MAPISendMail(0, 0, &message, 0, 0), MAPI_E_FAILURE);
        EXPECT_TRUE(fs::is_empty(handover()));
        fs::remove(handover());
    }

    // The user's own folder with looser rights is taken and tightened.
    ASSERT_EQ(::mkdir(handover().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(handover().c_str(), 0755), 0);
    EXPECT_EQ(MAPISendMail(0, 0, &message, 0, 0), SUCCESS_SUCCESS);
    await_start();
    EXPECT_EQ(fs::status(handover()).permissions(), fs::perms::owner_all);
}

// A runtime folder that is unset, empty or relative (the program, in a working folder of its own, would
// look elsewhere) leaves the hand-over to the per-user folder in TMPDIR.
TEST_F(MapiSend, WithoutRuntimeFolderTheHandOverIsPerUserInTmpdir) {
    const fs::path previous_cwd = fs::current_path();
    fs::current_path(tmp_);
    std::error_code ec;
    for (const char* runtime : {static_cast<const char*>(nullptr), "", "run"}) {
        SCOPED_TRACE(runtime ? std::string("\"") + runtime + "\"" : "unset");
        if (runtime) {
            ::setenv("XDG_RUNTIME_DIR", runtime, 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        const fs::path tmpdir = tmp_ / "tmp" / (runtime ? runtime : "unset") / "deeper";
        ::setenv("TMPDIR", tmpdir.c_str(), 1);  // missing parents are made
        MapiMessage message {};
        const MapiUlong result = MAPISendMail(0, 0, &message, 0, 0);
        ::unsetenv("TMPDIR");
        EXPECT_EQ(result, SUCCESS_SUCCESS);
        if (result != SUCCESS_SUCCESS) continue;
        const fs::path folder = tmpdir / ("varnelo-mail-mapi-" + std::to_string(::geteuid()));
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
        std::vector<fs::path> jobs{fs::directory_iterator(folder, ec), fs::directory_iterator()};
        EXPECT_EQ(jobs.size(), 1u);
        if (jobs.size() == 1) {
            EXPECT_EQ(await_start(), "2\n--mapi\n" + (jobs[0] / "job.json").string() + "\n");
        }
    }
    EXPECT_FALSE(fs::exists(tmp_ / "run" / "varnelo-mail-mapi"));
    fs::current_path(previous_cwd);
}

}  // namespace
