// A self-contained install replaced by a package: Python's tarfile writes the packages, good and hostile
// (names leading out, links, missing marker or program, damaged or oversized data); a refused one leaves
// the installed files and their surroundings as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "desktop/update_install.h"
#include "testkit.h"

namespace vn {
namespace {

namespace fs = std::filesystem;

// Writes one .tar.gz per item, of the entries a Python list literal gives: (name, kind, data) with kind "f"
// file, "x" executable file, "d" folder, "l" symbolic link (data: its target), "h" hard link; one Python
// run for them all.
std::vector<std::string> make_packages(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& items) {
    std::string script = "import io, sys, tarfile\nitems = [\n";
    for (std::size_t i = 0; i < items.size(); ++i)
        script += "  (" + std::to_string(i) + ", \"" + items[i].second + "\", " + items[i].first + "),\n";
    script += R"(]
for n, mode, entries in items:
    with tarfile.open(sys.argv[1] + str(n), mode, format=tarfile.USTAR_FORMAT) as t:
        for name, kind, data in entries:
            i = tarfile.TarInfo(name)
            if kind in "fx":
                i.size = len(data); i.mode = 0o755 if kind == "x" else 0o644
                t.addfile(i, io.BytesIO(data.encode()))
            else:
                i.type = {"d": tarfile.DIRTYPE, "l": tarfile.SYMTYPE, "h": tarfile.LNKTYPE}[kind]
                i.mode = 0o755; i.linkname = data
                t.addfile(i)
)";
    auto r = test::run_process({"python3", "-c", script, (dir / "paket").string()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back(test::read_file(dir / ("paket" + std::to_string(i))));
    return out;
}

std::string make_package(const fs::path& dir, const std::string& entries) { return make_packages(dir, {{entries, "w:gz"}})[0]; }

std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(e.path(), root).string();
        files[name] = e.is_regular_file() ? test::read_file(e.path()) : std::string("<folder>");
    }
    return files;
}

const std::string kGoodEntries =
    R"([("./", "d", ""), ("./varnelo-mail", "x", "neu"), ("./.varnelo-mail-install", "f", ""), ("./lib/x.so", "f", "bib")])";

class InstallFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(installed_);
        test::write_file(installed_ / "varnelo-mail", "alt");
        test::write_file(installed_ / desktop::kInstallMarker, "");
        test::write_file(installed_ / "ALT", "1.0.2");
    }
    Status replace(const std::string& package, const desktop::UnpackLimits& limits = {}) {
        return desktop::replace_install_folder(installed_, ByteView(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()),
                                               "varnelo-mail", limits);
    }
    test::TempDir dir_;
    fs::path apps_ = dir_.path() / "apps";
    fs::path installed_ = apps_ / "varnelo-mail";
};

TEST_F(InstallFolderTest, APackageReplacesTheFolderWhole) {
    ASSERT_TRUE(replace(make_package(dir_.path(), kGoodEntries)));
    EXPECT_EQ(tree_of(apps_), (std::map<std::string, std::string>{{"varnelo-mail", "<folder>"},
                                                                 {"varnelo-mail/.varnelo-mail-install", ""},
                                                                 {"varnelo-mail/lib", "<folder>"},
                                                                 {"varnelo-mail/lib/x.so", "bib"},
                                                                 {"varnelo-mail/varnelo-mail", "neu"}}));
    EXPECT_EQ(fs::status(installed_ / "varnelo-mail").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(InstallFolderTest, RefusedPackagesLeaveTheInstallAsItWas) {
    const auto before = tree_of(apps_);
    struct Case {
        const char* what;
        std::string package;
        const char* says;
        desktop::UnpackLimits limits = {};
    };
    const std::string marker_and_program = R"(("varnelo-mail", "x", "neu"), (".varnelo-mail-install", "f", ""))";
    desktop::UnpackLimits small;
    small.max_bytes = 1000;
    const std::string mp = marker_and_program;
    auto p = make_packages(dir_.path(), {{"[" + mp + R"(, ("../../boese", "f", "x")])", "w:gz"},
                                          {"[" + mp + R"(, ("/tmp/boese", "f", "x")])", "w:gz"},
                                          {"[" + mp + R"(, ("lib", "l", "/etc")])", "w:gz"},
                                          {"[" + mp + R"(, ("pw", "h", "/etc/passwd")])", "w:gz"},
                                          {R"([("varnelo-mail", "x", "neu")])", "w:gz"},
                                          {R"([(".varnelo-mail-install", "f", "")])", "w:gz"},
                                          {R"([("varnelo-mail", "f", "neu"), (".varnelo-mail-install", "f", "")])", "w:gz"},
                                          {"[" + mp + R"(, ("varnelo-mail", "x", "zwei")])", "w:gz"},
                                          {kGoodEntries, "w"},
                                          {kGoodEntries, "w:gz"},
                                          {"[" + mp + R"(, ("gross", "f", "x" * 100000)])", "w:gz"}});
    std::vector<Case> cases = {
        {"a name leading out", p[0], "leads elsewhere"},
        {"an absolute name", p[1], "absolute"},
        {"a symbolic link", p[2], "not a file or a folder"},
        {"a hard link", p[3], "not a file or a folder"},
        {"no marker", p[4], "not a self-contained install"},
        {"no program", p[5], "no program"},
        {"a program that does not run", p[6], "no program"},
        {"a name twice", p[7], "twice"},
        {"not compressed", p[8], "not a gzip stream"},
        {"cut short", p[9].substr(0, 60), "ends inside"},
        {"too large unpacked", p[10], "more than allowed", small},
    };
    for (auto& c : cases) {
        auto r = replace(c.package, c.limits);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << c.what << ": " << r.error().message;
        EXPECT_TRUE(r.error().is(ErrorKind::invalid)) << c.what << ": " << r.error().text();
        EXPECT_EQ(tree_of(apps_), before) << c.what;
        EXPECT_FALSE(fs::exists(dir_.path() / "boese") || fs::exists("/tmp/boese")) << c.what;
    }
}

TEST_F(InstallFolderTest, OnlyTheUsersOwnSelfContainedInstallIsReplaced) {
    EXPECT_TRUE(desktop::check_replaceable_folder(installed_));
    fs::remove(installed_ / desktop::kInstallMarker);
    auto unmarked = desktop::check_replaceable_folder(installed_);
    ASSERT_FALSE(unmarked);
    EXPECT_NE(unmarked.error().message.find("not a self-contained install"), std::string::npos);
    EXPECT_TRUE(unmarked.error().is(ErrorKind::refused)) << unmarked.error().text();
    test::write_file(installed_ / desktop::kInstallMarker, "");
    if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
    for (const fs::path& foreign : {installed_ / "ALT", installed_}) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        auto refused = desktop::check_replaceable_folder(installed_);
        ASSERT_FALSE(refused) << foreign;
        EXPECT_NE(refused.error().message.find("not yours to replace"), std::string::npos) << refused.error().message;
        EXPECT_FALSE(replace(make_package(dir_.path(), kGoodEntries))) << foreign;
        ASSERT_EQ(::chown(foreign.c_str(), 0, 0), 0);
    }
}

}  // namespace
}  // namespace vn
