// Download names and places on a real folder, and the download folder of the desktop's user-dirs file.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.h"
#include "desktop/downloads.h"
#include "platform/file_revealer.h"
#include "platform/folders.h"
#include "testkit.h"

namespace vn::desktop {
namespace {

TEST(Downloads, NamesStayInsideTheFolderAndAvoidReservedNames) {
    struct Case {
        // The expected name is a bare file name with no folder. Where nothing usable is left of
        // the suggestion, it is just "Anhang-".
        std::string suggested, name;
    };
    // Only the part after the last slash or backslash counts. Forbidden and control characters
    // become "_", and blanks and dots are stripped at the front: "a\..\.." leaves "..", then
    // nothing, so "Anhang-". The stem up to the first dot decides about device names:
    // "lptx.tar.gz" has "lptx", which is LPT and one character, and gets the prefix, while "COM12"
    // has two characters after COM and passes.
    const std::vector<Case> cases = {
        {"/tmp/x/Rechnung: Mai?.pdf", "Rechnung_ Mai_.pdf"},
        {"C:\\Users\\a\\brief.txt", "brief.txt"},
        {"a\\..\\..", "Anhang-"},
        {"..", "Anhang-"},
        {" . . ", "Anhang-"},
        {"", "Anhang-"},
        {"...versteckt.txt", "versteckt.txt"},
        {"con.txt", "Anhang-con.txt"},
        {"Aux", "Anhang-Aux"},
        {"lptx.tar.gz", "Anhang-lptx.tar.gz"},
        {"COM1", "Anhang-COM1"},
        {"COM12.txt", "COM12.txt"},
        {"a\tb.txt", "a_b.txt"},
        {std::string("a\0b", 3), "a_b"},
        {"a\xC2\x85" "b", "a_b"},
        {"\xE2\x80\x83" "Bericht\xE3\x80\x80", "Bericht"},
        {"\xFF.txt", "\xEF\xBF\xBD.txt"},
        {"Gr\xC3\xBC\xC3\x9F" "e.txt", "Gr\xC3\xBC\xC3\x9F" "e.txt"},
        {"a<b>c|d\"e*f", "a_b_c_d_e_f"},
        // Reserved stems count characters, not bytes.
        {"COM\xC2\xB9.txt", "Anhang-COM\xC2\xB9.txt"},
        {"com\xC3\xA9.pdf", "Anhang-com\xC3\xA9.pdf"},
        {"LPT\xE2\x82\xAC", "Anhang-LPT\xE2\x82\xAC"},
        {"COM\xC2\xB9\xC2\xB9.txt", "COM\xC2\xB9\xC2\xB9.txt"},
        // Bidirectional controls would show another name than the file has.
        {"invoice\xE2\x80\xAEgnp.exe", "invoice_gnp.exe"},
        {"a\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE" "b"
         "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9" "c",
         "a_____b____c"},
        {"\xE2\x81\xA6" "x.txt\xE2\x81\xA9", "_x.txt_"},
        {"a\xE2\x80\xA9" "b\xE2\x81\xA5" "c", "a\xE2\x80\xA9" "b\xE2\x81\xA5" "c"},
    };
    for (const auto& c : cases) EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;
}

TEST(Downloads, TakenNamesAreNumberedAndAllTakenCancels) {
    test::TempDir dir;
    // The stream is a temporary, so the file is closed, and exists, when the call returns.
    auto touch = [&](const std::string& name) { std::ofstream(dir.path() / name) << "x"; };
    touch("brief.txt");
    touch("brief (2).txt");
    // Numbering starts at 2 because the plain name is the first. Here 2 is taken as well, so 3
    // follows.
    EXPECT_EQ(free_download_path(dir.path(), "brief.txt"), dir.path() / "brief (3).txt");
    touch("a.tar.gz");
    // The number goes before the last extension only, so the file keeps its ".gz".
    EXPECT_EQ(free_download_path(dir.path(), "a.tar.gz"), dir.path() / "a.tar (2).gz");
    std::filesystem::create_directory(dir.path() / "ordner");
    EXPECT_EQ(free_download_path(dir.path(), "ordner"), dir.path() / "ordner (2)") << "a folder counts as taken";
    EXPECT_EQ(free_download_path(dir.path(), "neu"), dir.path() / "neu");

    touch("voll");
    // With "voll" itself this takes every number up to 9999, the last one tried; after that there
    // is no free name.
    for (int n = 2; n <= 9999; ++n) touch("voll (" + std::to_string(n) + ")");
    EXPECT_EQ(free_download_path(dir.path(), "voll"), std::nullopt);

    auto revealer = std::make_shared<platform::MemoryFileRevealer>();
    DownloadPlace place{[&] { return std::optional(dir.path()); }, revealer};
    // The folders in the suggestion are dropped, leaving "voll", whose names are all taken. The
    // download is cancelled.
    platform::DownloadEvent full = platform::DownloadRequested{"https://x/", "/home/u/voll"};
    EXPECT_FALSE(handle_download(place, full)) << "never written over an existing file";
    platform::DownloadEvent fresh = platform::DownloadRequested{"https://x/", "../../etc/passwd"};
    EXPECT_TRUE(handle_download(place, fresh));
    // handle_download writes the chosen place back into the event, so it is read from there after
    // the call.
    EXPECT_EQ(std::get<platform::DownloadRequested>(fresh).destination, (dir.path() / "passwd").string());

    platform::DownloadEvent failed = platform::DownloadFinished{"/d/a.txt", false};
    platform::DownloadEvent done = platform::DownloadFinished{"/d/a.txt", true};
    // Finished, but without a path to show.
    platform::DownloadEvent no_path = platform::DownloadFinished{"", true};
    EXPECT_TRUE(handle_download(place, failed));
    EXPECT_TRUE(handle_download(place, done));
    EXPECT_TRUE(handle_download(place, no_path));
    // The failed download adds no entry. The finished one shows its file, and the one without a
    // path opens the download folder.
    EXPECT_EQ(revealer->calls(), (std::vector<std::string>{"show /d/a.txt", "open " + dir.path().string()}));

    // No download folder at all: a request is cancelled, since there is no place to put the file.
    DownloadPlace nowhere{[] { return std::optional<std::filesystem::path>(); }, revealer};
    platform::DownloadEvent lost = platform::DownloadRequested{"https://x/", "a.txt"};
    EXPECT_FALSE(handle_download(nowhere, lost));
}

// Names past the file system's limit (255 bytes here) are shortened before the extension, never inside
// a character, and the file can really be made; numbered forms fit as well.
TEST(Downloads, LongNamesAreShortenedToWhatTheFileSystemTakes) {
    test::TempDir dir;
    // The parser reports invalid UTF-8 as a discarded value instead of throwing, so a name cut
    // inside a character is not a string. This works because the names hold no quotes or
    // backslashes.
    auto valid_utf8 = [](const std::string& s) { return json::parse("\"" + s + "\"", nullptr, false).is_string(); };
    std::string umlauts;
    // 300 characters of two bytes each, 600 bytes in all.
    for (int i = 0; i < 300; ++i) umlauts += "\xC3\xA4";
    struct Case {
        std::string name, ending;
    };
    // The leading "x" moves each umlaut by one byte, so characters begin at odd offsets there and
    // at even ones in the first case. In the last case the extension alone is longer than the
    // limit, so it has to be shortened too.
    const std::vector<Case> cases = {
        {umlauts + ".pdf", ".pdf"},
        {"x" + umlauts + ".tar.gz", ".gz"},
        {std::string(300, 'a'), "a"},
        {"kurz." + std::string(300, 'e'), "e"},
    };
    for (const auto& c : cases) {
        auto path = free_download_path(dir.path(), download_file_name(c.name));
        ASSERT_TRUE(path);
        const std::string name = path->filename().string();
        EXPECT_LE(name.size(), 255u) << c.name;
        // The lower bound makes sure that no more is cut off than needed.
        EXPECT_GT(name.size(), 240u) << c.name;
        EXPECT_TRUE(name.ends_with(c.ending)) << name;
        EXPECT_TRUE(valid_utf8(name)) << name;
        // Shows that the file system takes the name, and makes it taken for the next call.
        ASSERT_TRUE(std::ofstream(*path) << "x") << name;
        auto numbered = free_download_path(dir.path(), download_file_name(c.name));
        ASSERT_TRUE(numbered);
        const std::string second = numbered->filename().string();
        // " (2)" needs four bytes more, so the numbered name has to be shortened further to stay
        // within 255.
        EXPECT_LE(second.size(), 255u);
        EXPECT_NE(second.find(" (2)"), std::string::npos) << second;
        EXPECT_TRUE(valid_utf8(second)) << second;
        EXPECT_TRUE(std::ofstream(*numbered) << "x") << second;
    }
    // 200 bytes are 100 whole umlauts; with ".pdf" that makes 204 bytes, below the limit.
    EXPECT_EQ(free_download_path(dir.path(), umlauts.substr(0, 200) + ".pdf"), dir.path() / (umlauts.substr(0, 200) + ".pdf"))
        << "a name that fits stays";
}

TEST(Downloads, TheFolderComesFromUserDirsElseHomeDownloads) {
    test::TempDir home;
    // Makes a lookup that stands in for the real environment. xdg is captured by value because the
    // parameter is gone once the outer call has returned.
    auto env_for = [&](bool xdg) {
        return [&, xdg](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "HOME") return home.path().string();
            if (xdg && std::string(name) == "XDG_CONFIG_HOME") return (home.path() / "cfg").string();
            return std::nullopt;
        };
    };
    // There is no user-dirs file yet, so the answer is "Downloads" below HOME.
    EXPECT_EQ(platform::download_folder(env_for(false)), home.path() / "Downloads");
    std::filesystem::create_directories(home.path() / "cfg");
    // $HOME in the value has to be replaced, and the comment and the desktop line passed over.
    std::ofstream(home.path() / "cfg" / "user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n"
                                                           << "XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n";
    EXPECT_EQ(platform::download_folder(env_for(true)), home.path() / "Herunterladen");
    // Replaces the earlier file. A relative folder is not accepted, and the answer falls back to
    // "Downloads".
    std::ofstream(home.path() / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"relativ\"\n";
    EXPECT_EQ(platform::download_folder(env_for(true)), home.path() / "Downloads");
    // Without HOME there is nothing to build a path on, so no folder is returned.
    EXPECT_EQ(platform::download_folder([](const char*) { return std::optional<std::string>(); }), std::nullopt);
}

}  // namespace
}  // namespace vn::desktop
