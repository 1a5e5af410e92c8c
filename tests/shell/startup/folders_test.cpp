// The data folder's place and its creation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "platform/folders.h"
#include "testkit.h"

namespace vn {
namespace {

// Checks how the data and temp folders are chosen from the environment and how a private folder is
// made on disk. The choice is fed by readers built here from a map, so the cases set no process
// variables. A reader keeps its own copy of the map and reports an empty value like a missing one.
// The creation test works in a real temporary folder and reads the mode bits back with stat.
platform::EnvReader env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
}

TEST(Folders, DataFolderFollowsXdgThenHome) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> folder;
    };
    // An unusable XDG_DATA_HOME falls through to HOME: "relative/data" is ignored and "/home/u"
    // gives "/home/u/.local/share/com.varnelo.mail". A relative HOME has no further fallback and
    // gives no folder.
    std::vector<Case> cases = {
        {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/com.varnelo.mail"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.varnelo.mail"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.varnelo.mail"},
        {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.varnelo.mail"},
        {{{"HOME", "relative"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (auto& c : cases) {
        auto got = platform::app_data_folder(env_of(c.env));
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.folder);
    }
    EXPECT_EQ(platform::temp_folder(env_of({{"TMPDIR", "/t"}})), "/t");
    EXPECT_EQ(platform::temp_folder(env_of({{"TMPDIR", "t"}})), "/tmp");
}

TEST(Folders, NewDataFolderIsPrivateAndParentsAreMade) {
    test::TempDir dir;
    auto folder = dir / "a/b/com.varnelo.mail";
    ASSERT_TRUE(platform::create_private_folder(folder));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits. A plain mkdir under the common umask 022 would leave 0755
    // and fail here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(platform::create_private_folder(folder));  // already there
    // The parents it made are private too, and an own folder an older start left readable is closed.
    for (const auto& made : {dir / "a", dir / "a/b"}) {
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
    // Finding the folder is not enough for success: the next call has to bring 0755 back to 0700.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_TRUE(platform::create_private_folder(folder));
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A regular file at the path must count as a failure, not as "already there".
    test::write_file(dir / "file", "x");
    EXPECT_FALSE(platform::create_private_folder(dir / "file"));
}

}  // namespace
}  // namespace vn
