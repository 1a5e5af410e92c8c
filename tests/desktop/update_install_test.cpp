// A self-contained install replaced by a package: Python's tarfile and GNU tar write the packages, good and
// hostile (names leading out, links, missing marker or program, a program that does not start, damaged or
// oversized data, long names in pax headers and GNU entries, several gzip members, bytes after them); a
// refused one leaves the installed files and their surroundings as they were.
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
    // The entries are pasted into the script as Python source, so escapes and expressions such as
    // "x" * 100000 are worked out by Python, not here.
    std::string script = "import io, sys, tarfile\nitems = [\n";
    for (std::size_t i = 0; i < items.size(); ++i)
        script += "  (" + std::to_string(i) + ", \"" + items[i].second + "\", " + items[i].first + "),\n";
    // addfile copies as many bytes as the entry's size says, so the size has to be set first. The
    // ustar format keeps long-name headers out of these packages; they have tests of their own.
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
    // The script numbers its files by position, so out[i] is the package made from items[i].
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back(test::read_file(dir / ("paket" + std::to_string(i))));
    return out;
}

// The single-package form, gzip compressed.
std::string make_package(const fs::path& dir, const std::string& entries) { return make_packages(dir, {{entries, "w:gz"}})[0]; }

// Maps each path relative to root to its content, so one comparison shows a file that was added,
// removed or changed. Permissions are not part of it and have to be checked separately.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(e.path(), root).string();
        files[name] = e.is_regular_file() ? test::read_file(e.path()) : std::string("<folder>");
    }
    return files;
}

// The new program: it answers "--version" as the real one does.
const std::string kNewProgram = "#!/bin/sh\necho neu\n";
// A raw string, so the \n reaches Python as an escape and the program's content ends up equal to
// kNewProgram. The "./" entry and the "./" prefixes are what tar writes when it packs a folder as
// ".".
const std::string kGoodEntries =
    R"([("./", "d", ""), ("./varnelo-mail", "x", "#!/bin/sh\necho neu\n"), ("./.varnelo-mail-install", "f", ""), ("./lib/x.so", "f", "bib")])";

// Each test starts from a small old install inside apps_. Packages are written beside apps_, not
// in it, so tree_of(apps_) shows the install and anything an install run leaves next to it, but no
// test material.
class InstallFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(installed_);
        test::write_file(installed_ / "varnelo-mail", "alt");
        test::write_file(installed_ / desktop::kInstallMarker, "");
        // A file the packages do not contain: it tells a folder that was replaced whole from one
        // that was merely written over.
        test::write_file(installed_ / "ALT", "1.0.2");
    }
    // The view points into package without copying it. A temporary passed by the caller is fine,
    // since it lives until the end of the calling expression.
    Status replace(const std::string& package, const desktop::UnpackLimits& limits = {}) {
        return desktop::replace_install_folder(installed_, ByteView(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()),
                                               "varnelo-mail", platform::Env{}, limits);
    }
    // The order of these three matters: apps_ is built from dir_, and installed_ from apps_.
    test::TempDir dir_;
    fs::path apps_ = dir_.path() / "apps";
    fs::path installed_ = apps_ / "varnelo-mail";
};

TEST_F(InstallFolderTest, APackageReplacesTheFolderWhole) {
    ASSERT_TRUE(replace(make_package(dir_.path(), kGoodEntries)));
    // ALT is missing from the expected tree, so old files do not survive, and apps_ holds nothing
    // but the install once the call is done.
    EXPECT_EQ(tree_of(apps_), (std::map<std::string, std::string>{{"varnelo-mail", "<folder>"},
                                                                 {"varnelo-mail/.varnelo-mail-install", ""},
                                                                 {"varnelo-mail/lib", "<folder>"},
                                                                 {"varnelo-mail/lib/x.so", "bib"},
                                                                 {"varnelo-mail/varnelo-mail", kNewProgram}}));
    // The tree does not record modes, so the executable bit from the package is checked here.
    EXPECT_EQ(fs::status(installed_ / "varnelo-mail").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(InstallFolderTest, RefusedPackagesLeaveTheInstallAsItWas) {
    // Taken once and compared after every case, so each refusal also has to leave a sound starting
    // point for the next one.
    const auto before = tree_of(apps_);
    struct Case {
        const char* what;
        std::string package;
        const char* says;
        desktop::UnpackLimits limits = {};
    };
    // Two entries without the list brackets; the packages below add "[" in front and a further
    // entry with "]" behind. Since marker and program are in order, the added entry is what gets
    // the package refused.
    const std::string marker_and_program = R"(("varnelo-mail", "x", "#!/bin/sh\necho neu\n"), (".varnelo-mail-install", "f", ""))";
    desktop::UnpackLimits small;
    // The entry "gross" unpacks to 100000 bytes of one letter and compresses to far less, so the
    // limit of 1000 has to be applied to the unpacked data.
    small.max_bytes = 1000;
    const std::string mp = marker_and_program;
    // The order has to match p[0] to p[12] in the cases below. Entry 6 has the program as kind
    // "f", which gives mode 0644 and so no executable bit. Entry 8 is a good tar without
    // compression, and entry 9 is a good package that the test cuts short.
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
                                          {"[" + mp + R"(, ("gross", "f", "x" * 100000)])", "w:gz"},
                                          {R"([("varnelo-mail", "x", "#!/bin/sh\nexit 3\n"), (".varnelo-mail-install", "f", "")])", "w:gz"},
                                          {R"([("varnelo-mail", "x", "\x7fELF not for here"), (".varnelo-mail-install", "f", "")])", "w:gz"}});
    // Each row names a piece of the expected message, so a package refused for the wrong reason
    // fails too. The 60 bytes kept of p[9] hold a proper gzip start, but the stream breaks off.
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
        {"a program that fails its start", p[11], "does not start"},
        {"a program that cannot be started", p[12], "does not start"},
    };
    for (auto& c : cases) {
        auto r = replace(c.package, c.limits);
        // An ASSERT, because the lines below read the error, and a successful result has none.
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << c.what << ": " << r.error().message;
        // Whatever is wrong with the package itself is reported as invalid. A lock that is held
        // gives conflict, and a folder that may not be replaced gives refused.
        EXPECT_TRUE(r.error().is(ErrorKind::invalid)) << c.what << ": " << r.error().text();
        EXPECT_EQ(tree_of(apps_), before) << c.what;
        // Two steps up from the install folder is dir_, which tree_of(apps_) does not cover, so
        // both places outside are looked at directly.
        EXPECT_FALSE(fs::exists(dir_.path() / "boese") || fs::exists("/tmp/boese")) << c.what;
    }
}

// Packages as the common tools write them: GNU tar's long names (its default format) and pax headers
// (python's default, GNU tar's posix format), a gzip stream of several members. Each holds a file whose
// name is past the 100 bytes of a tar header.
TEST_F(InstallFolderTest, LongNamesAndSeveralGzipMembersInstall) {
    const fs::path stage = dir_.path() / "stage";
    // 246 bytes in all: 60 + 1 + 70 + 1 + 114. The last part alone is longer than 100, so the
    // ustar way of splitting a name at a slash does not help either, and the writers have to use
    // their long-name form. Each part stays below the 255 bytes that common file systems allow.
    const std::string deep = std::string(60, 'a') + "/" + std::string(70, 'b') + "/" + std::string(110, 'c') + ".txt";
    fs::create_directories((stage / deep).parent_path());
    test::write_file(stage / "varnelo-mail", kNewProgram);
    // Files are created without the executable bit, and tar stores the mode it finds; a package
    // whose program cannot be executed is refused.
    fs::permissions(stage / "varnelo-mail", fs::perms::owner_all);
    test::write_file(stage / desktop::kInstallMarker, "");
    test::write_file(stage / deep, "lang");
    struct Made {
        const char* what;
        std::vector<std::string> argv;
    };
    // Each command writes to this one path, so a package is read right after the command that made
    // it.
    const std::string out = (dir_.path() / "p.tar.gz").string();
    // The third argument picks the format: "gnu" gives GNU entries, everything else pax headers.
    // With "members" the tar data is cut at a third of its length, without regard to entries, and
    // an empty member is put between the two pieces. The reader has to carry on after the end of a
    // member, and after one that yields no bytes.
    const std::string py = R"(import gzip, sys, tarfile, io
src, out, how = sys.argv[1], sys.argv[2], sys.argv[3]
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT if how != "gnu" else tarfile.GNU_FORMAT) as t:
    t.add(src, arcname=".")
data = buf.getvalue()
cut = len(data) // 3
open(out, "wb").write(gzip.compress(data[:cut]) + gzip.compress(b"") + gzip.compress(data[cut:]) if how == "members" else gzip.compress(data))
)";
    std::vector<Made> made = {
        {"GNU tar, its own format", {"tar", "--format=gnu", "-czf", out, "-C", stage.string(), "."}},
        {"GNU tar, posix format", {"tar", "--format=posix", "-czf", out, "-C", stage.string(), "."}},
        {"python's tarfile, pax", {"python3", "-c", py, stage.string(), out, "pax"}},
        {"python's tarfile, GNU", {"python3", "-c", py, stage.string(), out, "gnu"}},
        {"three gzip members, one empty", {"python3", "-c", py, stage.string(), out, "members"}},
    };
    // From the second round on, the install being replaced is the one the round before put there,
    // so an installed package also has to be replaceable in turn.
    for (auto& m : made) {
        auto r = test::run_process(m.argv);
        ASSERT_EQ(r.exit_code, 0) << m.what << ": " << r.out;
        auto done = replace(test::read_file(out));
        ASSERT_TRUE(done) << m.what << ": " << done.error().text();
        EXPECT_EQ(test::read_file(installed_ / deep), "lang") << m.what;
        EXPECT_EQ(test::read_file(installed_ / "varnelo-mail"), kNewProgram) << m.what;
    }
}

// Long names carry the same checks as short ones, their headers are bounded, and nothing may follow the
// compressed data.
TEST_F(InstallFolderTest, HostileLongNamesAndTrailingBytesAreRefused) {
    const auto before = tree_of(apps_);
    // Every package starts with a proper program and marker, so what follows is the cause of the
    // refusal. The 120 letters push a name past 100 bytes and into a pax header or GNU entry. The
    // third name goes down one folder and up two, which ends outside. In the fifth the name is
    // acceptable and the 70000-byte comment makes the header itself too large. The last two append
    // bytes to a finished gzip stream.
    const std::string py = R"(import gzip, io, sys, tarfile
def entry(t, name, data=b"x", mode=0o644):
    i = tarfile.TarInfo(name); i.size = len(data); i.mode = mode; t.addfile(i, io.BytesIO(data))
def package(fmt, extra, pax=None):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt, pax_headers=pax or {}) as t:
        entry(t, "varnelo-mail", b"#!/bin/sh\necho neu\n", 0o755); entry(t, ".varnelo-mail-install", b"")
        for name in extra: entry(t, name)
    return gzip.compress(buf.getvalue())
long = "a" * 120
cases = [
    package(tarfile.PAX_FORMAT, ["../../" + long]),
    package(tarfile.GNU_FORMAT, ["/tmp/" + long]),
    package(tarfile.PAX_FORMAT, [long + "/../../boese"]),
    package(tarfile.PAX_FORMAT, ["x" * 5000]),
    package(tarfile.PAX_FORMAT, [long], {"comment": "z" * 70000}),
    package(tarfile.USTAR_FORMAT, []) + b"garbage",
    package(tarfile.USTAR_FORMAT, []) + b"\0" * 64,
]
for n, data in enumerate(cases): open(sys.argv[1] + str(n), "wb").write(data)
)";
    auto r = test::run_process({"python3", "-c", py, (dir_.path() / "h").string()});
    // Without this stop, a failed script would show up below as missing packages.
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // In the order of the script's list, because row i is checked against the file "h" plus i.
    // Zeros are refused like other trailing bytes and are not taken for padding.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"a pax name leading out", "leads elsewhere"},
        {"a GNU long name that is absolute", "absolute"},
        {"a pax name with steps back", "leads elsewhere"},
        {"a name past the bound", "too long"},
        {"a pax header past the bound", "too long"},
        {"bytes after the compressed data", "after its compressed data"},
        {"zeros after the compressed data", "after its compressed data"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto done = replace(test::read_file(dir_.path() / ("h" + std::to_string(i))));
        ASSERT_FALSE(done) << cases[i].first;
        EXPECT_NE(done.error().message.find(cases[i].second), std::string::npos) << cases[i].first << ": " << done.error().message;
        EXPECT_EQ(tree_of(apps_), before) << cases[i].first;
        EXPECT_FALSE(fs::exists(dir_.path() / "boese")) << cases[i].first;
    }
}

// One install at a time: while one holds the lock on the folder beside the install, another is refused
// and touches nothing; the swap keeps the old files in the staging folder until they are put back or
// the new program, once started, removes them.
TEST_F(InstallFolderTest, OneInstallAtATimeAndTheOldFilesComeBack) {
    const auto before = tree_of(apps_);
    const std::string package = make_package(dir_.path(), kGoodEntries);
    // A view into package, which therefore has to stay alive and unchanged while bytes is in use.
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
    {
        // Taken on the parent folder, since the install folder itself is swapped. The lock object
        // lives to the end of this block, so both attempts below meet a lock that is held.
        auto held = desktop::InstallLock::take(apps_);
        ASSERT_TRUE(held);
        auto refused = replace(package);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(ErrorKind::conflict)) << refused.error().text();
        EXPECT_NE(refused.error().message.find("under way"), std::string::npos) << refused.error().message;
        // Equal to the tree from before the lock was taken: neither the lock nor the refused
        // attempt shows up as an entry in apps_.
        EXPECT_EQ(tree_of(apps_), before);
        EXPECT_FALSE(desktop::InstallLock::take(apps_)) << "a second holder in the same process is refused too";
    }

    auto staging = desktop::make_staging_folder(installed_);
    ASSERT_TRUE(staging);
    // This form takes the staging folder from the caller and returns an object that can undo the
    // swap. The form used by replace leaves no staging folder behind.
    auto replaced = desktop::replace_install_folder(installed_, bytes, "varnelo-mail", *staging, platform::Env{});
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(test::read_file(installed_ / "varnelo-mail"), kNewProgram);
    // The old install sits in the folder "tree" inside the staging folder, complete with the file
    // the new package lacks.
    EXPECT_EQ(test::read_file(*staging / "tree" / "ALT"), "1.0.2") << "the old files wait beside";
    ASSERT_TRUE(replaced->put_back());
    auto back = tree_of(apps_);
    // The staging folder is still there after put_back and is removed later by
    // discard_previous_install, so it is left out of the comparison. The prefix matches the folder
    // and all paths below it, since they start with its name. erase returns the next iterator,
    // which keeps the loop valid.
    for (auto it = back.begin(); it != back.end();) it = it->first.starts_with(".varnelo-mail-update-") ? back.erase(it) : std::next(it);
    EXPECT_EQ(back, before);

    // The started program removes only a staging folder beside its own install.
    const fs::path program = installed_ / "varnelo-mail";
    // Has the name of a staging folder but lies one level above apps_, so the name alone must not
    // be enough.
    const fs::path elsewhere = dir_.path() / ".varnelo-mail-update-fremd";
    fs::create_directories(elsewhere);
    // Three names that must have no effect: the right name in the wrong place, the right place
    // with the wrong name, and no name at all.
    for (const std::string& named : {elsewhere.string(), (apps_ / "anderes").string(), std::string()})
        desktop::discard_previous_install(program, named);
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(*staging));
    // The same call with the real staging folder, which passes on both name and place.
    desktop::discard_previous_install(program, staging->string());
    EXPECT_FALSE(fs::exists(*staging));
    // No filter is needed this time: with the staging folder gone, the tree is exactly the old
    // install again.
    EXPECT_EQ(tree_of(apps_), before);
}

TEST_F(InstallFolderTest, OnlyTheUsersOwnSelfContainedInstallIsReplaced) {
    // The unchanged fixture passes first, so each refusal below comes from the one thing that was
    // altered.
    EXPECT_TRUE(desktop::check_replaceable_folder(installed_));
    fs::remove(installed_ / desktop::kInstallMarker);
    auto unmarked = desktop::check_replaceable_folder(installed_);
    ASSERT_FALSE(unmarked);
    EXPECT_NE(unmarked.error().message.find("not a self-contained install"), std::string::npos);
    EXPECT_TRUE(unmarked.error().is(ErrorKind::refused)) << unmarked.error().text();
    // Puts the marker back, so that ownership is the sole reason for the refusals that follow.
    test::write_file(installed_ / desktop::kInstallMarker, "");
    // Changing a file's owner needs root. GTEST_SKIP returns from the test here, and the marker
    // checks above have already run.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
    // First a single file inside the install, then the folder itself: either one belonging to
    // someone else is enough for a refusal.
    for (const fs::path& foreign : {installed_ / "ALT", installed_}) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        auto refused = desktop::check_replaceable_folder(installed_);
        ASSERT_FALSE(refused) << foreign;
        EXPECT_NE(refused.error().message.find("not yours to replace"), std::string::npos) << refused.error().message;
        // replace is given a good package and still refuses, so the ownership rule also holds for
        // callers that do not ask check_replaceable_folder first.
        EXPECT_FALSE(replace(make_package(dir_.path(), kGoodEntries))) << foreign;
        // Hands the path back to root, the user running the test at this point, so the next round
        // has one foreign path and not two.
        ASSERT_EQ(::chown(foreign.c_str(), 0, 0), 0);
    }
}

}  // namespace
}  // namespace vn
