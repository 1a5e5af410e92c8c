// scripts/setup against stand-ins for dpkg-query, apt-get, sudo and npm on PATH: the run's set holds what
// the build and the program need and none of the test tools, the tests' set adds them, an installed set is
// asked for with one dpkg-query and installs nothing, a missing package is the only one installed, and every
// npm folder of the tests is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "testkit.h"

namespace vn {
namespace {

namespace fs = std::filesystem;

class SetupScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir_ / "bin");
        // Each stand-in writes its arguments as one line of its own log.
        tool("dpkg-query",
             "for p in \"$@\"; do case \"$p\" in -*) ;; \"$FAKE_MISSING\") ;; *) echo \"ii  $p\" ;; esac; done");
        tool("apt-get", "");
        tool("npm", "");
        tool("sudo", "exec \"$@\"");
    }
    void tool(const std::string& name, const std::string& body) {
        auto path = dir_ / "bin" / name;
        test::write_file(path, "#!/bin/bash\necho \"$*\" >> " + (dir_ / (name + ".log")).string() + "\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
    }
    test::ProcessResult setup(std::vector<std::string> args, const std::string& missing = "") {
        std::vector<std::string> argv = {"env", "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin", "FAKE_MISSING=" + missing,
                                         "bash", (test::source_dir().parent_path() / "scripts" / "setup").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv);
    }
    std::vector<std::string> log(const std::string& name) {
        std::vector<std::string> lines;
        if (!fs::exists(dir_ / (name + ".log"))) return lines;
        std::istringstream in(test::read_file(dir_ / (name + ".log")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        fs::remove(dir_ / (name + ".log"));
        return lines;
    }
    static bool asks(const std::string& line, const std::string& package) {
        std::istringstream words(line);
        for (std::string w; words >> w;)
            if (w == package) return true;
        return false;
    }

    test::TempDir dir_;
};

const std::vector<std::string> kTestTools = {"dovecot-core", "tinyproxy",         "wine64", "g++-mingw-w64-x86-64", "clang-16",
                                             "libfuzzer-16-dev", "nodejs",        "xvfb",   "gnome-keyring",        "libgtest-dev",
                                             "python3-aiosmtpd", "libemail-outlook-message-perl"};
const std::vector<std::string> kBuildNeeds = {"cmake", "ninja-build", "libwebkit2gtk-4.1-dev", "libgmime-3.0-dev", "librnp-dev",
                                              "libsqlite3-dev", "libsecret-1-dev", "xdg-utils", "libnss3-tools"};

TEST_F(SetupScriptTest, TheRunInstallsTheBuildsNeedsAndTheTestsAddTheirTools) {
    struct Case {
        std::vector<std::string> args;
        bool test_tools;
    };
    for (const Case& c : std::vector<Case>{{{}, false}, {{"--tests"}, true}}) {
        auto r = setup(c.args);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        auto queries = log("dpkg-query");
        ASSERT_EQ(queries.size(), 1u) << "one dpkg-query for the whole list";
        for (auto& p : kBuildNeeds) EXPECT_TRUE(asks(queries[0], p)) << p;
        for (auto& p : kTestTools) EXPECT_EQ(asks(queries[0], p), c.test_tools) << p;
        EXPECT_TRUE(log("apt-get").empty()) << "nothing is missing";
    }
}

TEST_F(SetupScriptTest, OnlyTheMissingPackageIsInstalled) {
    auto r = setup({"--tests"}, "tinyproxy");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto apt = log("apt-get");
    ASSERT_EQ(apt.size(), 2u);
    EXPECT_EQ(apt[0], "update -qq");
    EXPECT_EQ(apt[1], "install -y -qq --no-install-recommends tinyproxy");

    // A test tool missing is not the run's business.
    r = setup({}, "tinyproxy");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(log("apt-get").empty());
}

// The tests' npm folders, wherever in tests/ they lie, are installed when their packages are missing: a copy
// of the script beside a tree that holds only their lock files runs "npm ci" in each of them.
TEST_F(SetupScriptTest, EveryNpmFolderOfTheTestsIsInstalled) {
    const fs::path tests = test::source_dir(), root = dir_ / "root";
    fs::create_directories(root / "scripts");
    fs::copy(tests.parent_path() / "scripts" / "setup", root / "scripts" / "setup");
    fs::copy(tests.parent_path() / "scripts" / "deps", root / "scripts" / "deps", fs::copy_options::recursive);
    std::vector<std::string> wanted;
    for (auto it = fs::recursive_directory_iterator(tests); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == "node_modules") {
            it.disable_recursion_pending();
        } else if (it->path().filename() == "package-lock.json") {
            auto folder = fs::relative(it->path().parent_path(), tests);
            fs::create_directories(root / "tests" / folder);
            fs::copy(it->path(), root / "tests" / folder / "package-lock.json");
            wanted.push_back(fs::canonical(root / "tests" / folder).string());
        }
    }
    ASSERT_FALSE(wanted.empty()) << "the key tests' HPKE helper has a lock file";
    tool("npm", "pwd -P >> " + (dir_ / "npm-dirs.log").string());

    std::vector<std::string> argv = {"env", "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin", "bash",
                                     (root / "scripts" / "setup").string(), "--tests"};
    auto r = test::run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto installed = log("npm-dirs");
    std::sort(wanted.begin(), wanted.end());
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ(installed, wanted);
    for (const auto& call : log("npm")) EXPECT_EQ(call.rfind("ci ", 0), 0u) << call;
}

}  // namespace
}  // namespace vn
