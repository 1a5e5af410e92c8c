// The two floor checks on small stand-ins: scripts/check-includes over a copy of the tree's folders with
// one file each, and scripts/check-floor-links over archives of one tiny object per floor, made with the
// compiler and ar of the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testkit.h"

namespace vn {
namespace {

namespace fs = std::filesystem;

// Builds small inputs in a temporary directory, runs the repository's own check scripts on them as
// child processes, and judges the result by exit code and by a phrase in the output. The first
// fixture writes a source tree and hands its root to the include check. The second compiles
// snippets, packs them into archives and hands name=path arguments to the link check. This list
// gives the floors from lowest to highest and is the default order of those arguments; the link
// check refuses another order, so a change of floors has to be made here too.
const std::vector<std::string> kFloorLibraries = {"common", "crypto", "platform", "mime",    "store",   "gate",
                                                  "state",  "secure", "bridge",   "api",     "desktop", "shell"};

// source_dir() is the tests folder, so its parent is the root that holds scripts/.
fs::path scripts() { return test::source_dir().parent_path() / "scripts"; }

class CheckIncludesTest : public ::testing::Test {
protected:
    // A tree whose only source is `file` with `text`, beside an empty file in each folder it names.
    test::ProcessResult check(const std::string& file, const std::string& text) {
        // One test calls this repeatedly on the same directory; without the removal, the file of
        // an earlier case would still be there and could decide this one.
        fs::remove_all(dir_.path() / "src");
        // These folders stay empty, so the file written below is the only source the check finds.
        for (const char* folder : {"common", "platform", "mime", "store", "gate", "state", "secure", "bridge", "api",
                                   "desktop", "shell"})
            fs::create_directories(dir_.path() / "src" / folder);
        // Needed for a folder outside the list above, such as src/extra.
        fs::create_directories((dir_.path() / file).parent_path());
        test::write_file(dir_.path() / file, text);
        // The included headers do not exist in this tree, so the verdict rests on the paths alone.
        return test::run_process({"python3", (scripts() / "check-includes").string(), dir_.path().string()});
    }
    test::TempDir dir_;
};

TEST_F(CheckIncludesTest, OnlyTheHigherOfTwoFoldersIncludesTheOther) {
    struct Case {
        const char* file;
        const char* include;
        bool allowed;
    };
    // Most pairs appear with a counterpart in the other direction: bridge may include secure,
    // while secure including bridge exits with 1. The first row also shows that a nested path
    // counts by its first folder, secure.
    const Case cases[] = {
        {"src/bridge/a.cpp", "secure/composer/compose.h", true},
        {"src/secure/a.cpp", "bridge/private_email.h", false},
        {"src/secure/a.cpp", "mime/mime_message.h", true},
        {"src/shell/a.cpp", "desktop/notifications.h", true},
        {"src/desktop/a.cpp", "shell/startup.h", false},
        {"src/api/a.cpp", "desktop/import_commands.h", false},
        {"src/mime/a.cpp", "common/bytes.h", true},
        {"src/mime/a.cpp", "store/offline_store.h", false},
    };
    for (const Case& c : cases) {
        auto r = check(c.file, std::string("#include \"") + c.include + "\"\n");
        EXPECT_EQ(r.exit_code, c.allowed ? 0 : 1) << c.file << " " << c.include << "\n" << r.out;
        if (!c.allowed) {
            // Python also exits with 1 on an uncaught exception, so this text is what tells a
            // refusal from a crash.
            EXPECT_NE(r.out.find("is above"), std::string::npos) << r.out;
        }
    }
}

TEST_F(CheckIncludesTest, AFolderWithoutAFloorIsRefused) {
    // The include itself is harmless, since mime may include the same header; the folder is what
    // gets refused.
    auto r = check("src/extra/a.cpp", "#include \"common/bytes.h\"\n");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("src/extra: a folder without a floor"), std::string::npos) << r.out;
}

class CheckFloorLinksTest : public ::testing::Test {
protected:
    // One archive per floor; the floors named in `code` hold that code, the others an empty object.
    std::vector<std::string> archives(const std::vector<std::pair<std::string, std::string>>& code,
                                      std::vector<std::string> order = kFloorLibraries) {
        std::vector<std::string> args;
        for (const std::string& floor : order) {
            std::string text;
            // Several snippets for one floor are joined into one source; a floor without any keeps
            // the empty text.
            for (const auto& [name, source] : code)
                if (name == floor) text += source + "\n";
            args.push_back("varnelo_" + floor + "=" + archive(text).string());
        }
        return args;
    }
    // Each text is compiled and archived once.
    fs::path archive(const std::string& text) {
        // The size is taken before the insertion, so the first text becomes lib0.a, the next new
        // one lib1.a. For a known text the new path is dropped and the stored one returned.
        auto [it, made] = archives_.try_emplace(text, dir_.path() / ("lib" + std::to_string(archives_.size()) + ".a"));
        if (made) {
            fs::path source = it->second, object = it->second;
            source.replace_extension(".cpp");
            object.replace_extension(".o");
            test::write_file(source, text);
            // With -c nothing is linked, so a call to a function defined elsewhere stays in the
            // object as an undefined symbol.
            auto compiled = test::run_process({"c++", "-c", "-o", object.string(), source.string()});
            EXPECT_EQ(compiled.exit_code, 0) << compiled.out;
            auto archived = test::run_process({"ar", "rcs", it->second.string(), object.string()});
            EXPECT_EQ(archived.exit_code, 0) << archived.out;
        }
        return it->second;
    }
    test::ProcessResult check(const std::vector<std::string>& archives) {
        // The script takes the name of the nm tool first, then the repository root, then the
        // archives in floor order.
        std::vector<std::string> argv = {"python3", (scripts() / "check-floor-links").string(), "nm",
                                         test::source_dir().parent_path().string()};
        argv.insert(argv.end(), archives.begin(), archives.end());
        return test::run_process(argv);
    }
    test::TempDir dir_;
    // Keyed by source text, not by floor, so floors with the same text share one archive.
    std::map<std::string, fs::path> archives_;
};

TEST_F(CheckFloorLinksTest, ADefinitionAboveItsCallerIsRefused) {
    // The caller only declares install_more. The first check makes three archives (empty, caller,
    // definition), and the two checks after it reuse them under other floor names.
    const std::string caller = "namespace vn { void install_more(int&); void table() { int t = 0; install_more(t); } }";
    const std::string definition = "namespace vn { void install_more(int& t) { ++t; } }";
    auto up = check(archives({{"api", caller}, {"desktop", definition}}));
    EXPECT_EQ(up.exit_code, 1) << up.out;
    EXPECT_NE(up.out.find("varnelo_api calls up to varnelo_desktop: vn::install_more(int&)"), std::string::npos) << up.out;
    // Below the caller the same call links, and so does a call down from above.
    auto down = check(archives({{"api", caller}, {"state", definition}}));
    EXPECT_EQ(down.exit_code, 0) << down.out;
    auto from_above = check(archives({{"shell", caller}, {"desktop", definition}}));
    EXPECT_EQ(from_above.exit_code, 0) << from_above.out;
}

TEST_F(CheckFloorLinksTest, TheArchivesFollowTheFloorsOfTheIncludeCheck) {
    std::vector<std::string> swapped = kFloorLibraries;
    std::swap(swapped[7], swapped[8]);  // bridge before secure
    // With no code in any archive there is no call to object to, so the order alone causes the
    // refusal.
    auto r = check(archives({}, swapped));
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("do not follow the floors"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vn
