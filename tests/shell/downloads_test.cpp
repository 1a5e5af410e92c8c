// Download names and places on a real folder, and the download folder of the desktop's user-dirs file.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_revealer.h"
#include "platform/folders.h"
#include "shell/downloads.h"
#include "testkit.h"

namespace vn::shell {
namespace {

// The name is what follows the last slash or backslash. Control and reserved characters become
// "_", and dots and blanks at the front are cut. "a\..\.." leaves "..", which is cut to nothing
// and becomes "Anhang-". The part before the first dot is checked for device names without regard
// to case: "lptx" gets the prefix, "COM12" does not, being one character too long.
TEST(Downloads, NamesStayInsideTheFolderAndAvoidReservedNames) {
    struct Case {
        std::string suggested, name;
    };
    // The row with a NUL gives its length, as a plain literal would end after "a". Some literals
    // are split because a following "b", "B" or "e" would be read as part of the hex escape.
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
    };
    for (const auto& c : cases) EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;
}

TEST(Downloads, TakenNamesAreNumberedAndAllTakenCancels) {
    test::TempDir dir;
    auto touch = [&](const std::string& name) { std::ofstream(dir.path() / name) << "x"; };
    touch("brief.txt");
    touch("brief (2).txt");
    // Numbering starts at 2 and takes the first free number: the bare name and "(2)" exist, so
    // "(3)" comes back.
    EXPECT_EQ(free_download_path(dir.path(), "brief.txt"), dir.path() / "brief (3).txt");
    touch("a.tar.gz");
    // The number goes before the last extension only, so "a.tar.gz" is split into "a.tar" and
    // ".gz".
    EXPECT_EQ(free_download_path(dir.path(), "a.tar.gz"), dir.path() / "a.tar (2).gz");
    std::filesystem::create_directory(dir.path() / "ordner");
    EXPECT_EQ(free_download_path(dir.path(), "ordner"), dir.path() / "ordner (2)") << "a folder counts as taken";
    EXPECT_EQ(free_download_path(dir.path(), "neu"), dir.path() / "neu");

    touch("voll");
    // With the bare name and the numbers 2 to 9999 taken, the search gives up and returns no path
    // instead of going on to 10000.
    for (int n = 2; n <= 9999; ++n) touch("voll (" + std::to_string(n) + ")");
    EXPECT_EQ(free_download_path(dir.path(), "voll"), std::nullopt);

    auto revealer = std::make_shared<platform::MemoryFileRevealer>();
    DownloadPlace place{[&] { return std::optional(dir.path()); }, revealer};
    // The second field arrives as the suggested path. Only its last part, "voll", is used in the
    // temporary folder, where every number is taken, so the download is refused.
    platform::DownloadEvent full = platform::DownloadRequested{"https://x/", "/home/u/voll"};
    EXPECT_FALSE(handle_download(place, full)) << "never written over an existing file";
    platform::DownloadEvent fresh = platform::DownloadRequested{"https://x/", "../../etc/passwd"};
    EXPECT_TRUE(handle_download(place, fresh));
    // The event is changed in place: the destination now holds the chosen path, and the "../.." of
    // the suggestion is gone.
    EXPECT_EQ(std::get<platform::DownloadRequested>(fresh).destination, (dir.path() / "passwd").string());

    platform::DownloadEvent failed = platform::DownloadFinished{"/d/a.txt", false};
    platform::DownloadEvent done = platform::DownloadFinished{"/d/a.txt", true};
    platform::DownloadEvent no_path = platform::DownloadFinished{"", true};
    EXPECT_TRUE(handle_download(place, failed));
    EXPECT_TRUE(handle_download(place, done));
    EXPECT_TRUE(handle_download(place, no_path));
    // Three finished events give two calls. The failed one reveals nothing, the good one shows its
    // file, and the one without a path opens the download folder instead.
    EXPECT_EQ(revealer->calls(), (std::vector<std::string>{"show /d/a.txt", "open " + dir.path().string()}));

    DownloadPlace nowhere{[] { return std::optional<std::filesystem::path>(); }, revealer};
    platform::DownloadEvent lost = platform::DownloadRequested{"https://x/", "a.txt"};
    EXPECT_FALSE(handle_download(nowhere, lost));
}

TEST(Downloads, TheFolderComesFromUserDirsElseHomeDownloads) {
    test::TempDir home;
    auto env_for = [&](bool xdg) {
        // The flag is captured by value because it is a parameter and is gone once env_for
        // returns. The home folder outlives the lambdas, so a reference will do.
        return [&, xdg](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "HOME") return home.path().string();
            if (xdg && std::string(name) == "XDG_CONFIG_HOME") return (home.path() / "cfg").string();
            return std::nullopt;
        };
    };
    EXPECT_EQ(platform::download_folder(env_for(false)), home.path() / "Downloads");
    std::filesystem::create_directories(home.path() / "cfg");
    std::ofstream(home.path() / "cfg" / "user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n"
                                                           << "XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n";
    EXPECT_EQ(platform::download_folder(env_for(true)), home.path() / "Herunterladen");
    // Opening the stream again empties the file, so this is now its one entry. A relative folder
    // is not accepted, and the result falls back to Downloads in the home.
    std::ofstream(home.path() / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"relativ\"\n";
    EXPECT_EQ(platform::download_folder(env_for(true)), home.path() / "Downloads");
    // Without HOME there is nothing to build even the fallback from, so no folder comes back.
    EXPECT_EQ(platform::download_folder([](const char*) { return std::optional<std::string>(); }), std::nullopt);
}

}  // namespace
}  // namespace vn::shell
