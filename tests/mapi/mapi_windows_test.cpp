// The Windows builds of varnelo-mapi: the 32-bit DLL's export and import tables, and the 64-bit build
// of the same source loaded by a Windows host program under wine64, whose job the Linux side reads
// like any other.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testkit.h"

namespace fs = std::filesystem;
using vn::test::read_file;
using vn::test::run_process;

namespace {

// One subfolder per architecture lies below this: i686 is read only for its DLL, x86_64 also for
// the host and the recording program.
const fs::path windows_dir = VARNELO_MAPI_WINDOWS_DIR;

// A missing cross build makes both tests fail through ASSERT_TRUE. Only a wine64 that cannot start
// leads to a skip.
bool windows_builds_present() {
#ifdef VARNELO_MAPI_WINDOWS_BUILT
    return true;
#else
    return false;
#endif
}

struct PeTables {
    std::string format;
    std::set<std::string> imports;
    std::set<std::string> exports;
};

// Scans the text of "objdump -p" line by line. A failing objdump is recorded as a test failure but
// still returns tables, so callers compare whatever was parsed.
PeTables read_pe_tables(const std::string& objdump, const fs::path& file) {
    const auto dump = run_process({objdump, "-p", file.string()});
    EXPECT_EQ(dump.exit_code, 0) << dump.out;
    PeTables tables;
    std::istringstream lines(dump.out);
    const std::regex format(R"(file format (\S+))"), import(R"(^\s*DLL Name: (\S+)\s*$)"),
        exported(R"(^\s*\[\s*\d+\] (\S+)\s*$)");
    bool in_exports = false;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, format)) tables.format = m[1];
        if (std::regex_match(line, m, import)) tables.imports.insert(m[1]);
        // Export names count only in the unbroken run of "[ n] name" rows right after this
        // heading. The first line of another shape ends the run, so bracketed rows elsewhere in
        // the dump are not taken for exports.
        if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            in_exports = true;
        } else if (in_exports && std::regex_match(line, m, exported)) {
            tables.exports.insert(m[1]);
        } else if (in_exports) {
            in_exports = false;
        }
    }
    return tables;
}

TEST(MapiWindows, DllsExportTheSixFunctionsAndImportOnlyTheSystem) {
    ASSERT_TRUE(windows_builds_present()) << "the mingw-w64 cross compilers are missing (scripts/setup installs them)";
    const std::set<std::string> six = {"MAPIFreeBuffer",    "MAPILogoff",   "MAPILogon",
                                       "MAPISendDocuments", "MAPISendMail", "MAPISendMailW"};
    const std::set<std::string> system = {"KERNEL32.dll", "msvcrt.dll"};
    struct Build {
        const char* arch;
        const char* objdump;
        const char* format;
    };
    for (const Build& build : {Build{"i686", VARNELO_MAPI_OBJDUMP_I686, "pei-i386"},
                               Build{"x86_64", VARNELO_MAPI_OBJDUMP_X86_64, "pei-x86-64"}}) {
        SCOPED_TRACE(build.arch);
        const PeTables tables = read_pe_tables(build.objdump, windows_dir / build.arch / "varnelo-mapi.dll");
        EXPECT_EQ(tables.format, build.format);
        // Compared as whole sets: an extra export fails as much as a missing one, and so does a
        // name with a stdcall suffix such as "MAPILogon@24".
        EXPECT_EQ(tables.exports, six);
        // Imports need only stay within the system set, so msvcrt.dll may be absent. KERNEL32.dll
        // is required below, which also keeps an empty import list from passing.
        for (const std::string& library : tables.imports) EXPECT_TRUE(system.count(library)) << library;
        EXPECT_TRUE(tables.imports.count("KERNEL32.dll"));
    }
}

// Windows paths of the test's files as wine sees them on drive Z:.
std::string on_drive_z(const fs::path& path) {
    // Takes an absolute path: "/tmp/x/data.bin" becomes "Z:\tmp\x\data.bin". Without the leading
    // slash, Windows would read the result relative to the current folder of Z:.
    std::string out = "Z:" + path.string();
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// Escapes just the backslash and the quote, which is enough for the folder paths compared here;
// control characters would pass through unescaped.
std::string json_escaped(std::string text) {
    std::string out;
    for (char c : text) out += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
    return out;
}

// Works through the environment of the whole test process, so two of these must not be alive at
// once. The prefix is a subfolder of the temporary folder, which leaves room beside it for the
// test's program folders and data files.
class WinePrefix {
public:
    WinePrefix() {
        ::setenv("WINEPREFIX", (dir_.path() / "prefix").c_str(), 1);
        ::setenv("WINEDEBUG", "-all", 1);
        ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);  // no runtime installers on first start
    }
    ~WinePrefix() {
        // Must run before WINEPREFIX is unset, because the variable tells wineserver which prefix
        // to stop. dir_ is destroyed only after this body, so the prefix still exists here.
        run_process({server, "-k"});
        ::unsetenv("WINEPREFIX");
        ::unsetenv("WINEDEBUG");
        ::unsetenv("WINEDLLOVERRIDES");
    }
    const fs::path& path() const { return dir_.path(); }
    // A job path recorded inside wine ("C:\...") as the file in the prefix.
    fs::path on_linux(const std::string& windows_path) const {
        // "C:\a\job.json" becomes "<prefix>/drive_c/a/job.json". Another drive is reported as a
        // failure but still mapped, and a text shorter than three characters makes the second
        // substr throw.
        EXPECT_EQ(windows_path.substr(0, 3), "C:\\");
        std::string rest = windows_path.substr(3);
        std::replace(rest.begin(), rest.end(), '\\', '/');
        return dir_.path() / "prefix" / "drive_c" / rest;
    }

    // Static, so the test can probe for wine before it builds a prefix.
    static constexpr const char* wine = "/usr/lib/wine/wine64";
    static constexpr const char* server = "/usr/lib/wine/wineserver64";

private:
    vn::test::TempDir dir_;
};

// The recorded "--mapi <job>" start of one program folder: the job path inside wine.
std::string recorded_job(const fs::path& folder) {
    const std::string record = read_file(folder / "started.txt");
    const std::string head = "2\n--mapi\n";
    EXPECT_EQ(record.substr(0, head.size()), head) << record;
    // A record no longer than the nine characters of the head holds no path and gives an empty
    // text, which callers assert against. Past this check, the length below cannot underflow; its
    // "- 1" drops the final line end.
    if (record.size() <= head.size()) return {};
    return record.substr(head.size(), record.size() - head.size() - 1);
}

void expect_clock_named_folder(const std::string& job_folder) {
    std::smatch m;
    const std::string name = job_folder.substr(job_folder.rfind('\\') + 1);
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(\d+-(\d+))"))) << name;
    // The system clock counts in 100 ns steps since 1601; the name gives nanoseconds since 1970.
    const auto nanos = std::stoull(m[1]);
    // Holds only while the name is the clock value itself: a folder counted up past a taken one,
    // as from 42-5 to 42-6, would end in other digits.
    EXPECT_EQ(nanos % 100, 0u);
    const auto now = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // The subtraction is unsigned, so a name later than now wraps to a huge number and fails too.
    // The limit is 600 seconds, which also exposes a wrong shift between the two epochs.
    EXPECT_LT(now - nanos, 600'000'000'000ull) << nanos;
}

TEST(MapiWindows, HostProgramUnderWineHandsOverAJob) {
    ASSERT_TRUE(windows_builds_present()) << "the mingw-w64 cross compilers are missing (scripts/setup installs them)";
    // The file check comes first, so a missing wine64 is never run.
    if (!fs::exists(WinePrefix::wine) || run_process({WinePrefix::wine, "--version"}).exit_code != 0)
        GTEST_SKIP() << "wine64 cannot start on this machine";
    WinePrefix wine;
    // One program folder with varnelo-mail.exe, one with only the second name the library looks for.
    const fs::path first = wine.path() / "first", second = wine.path() / "second";
    const fs::path built = windows_dir / "x86_64";
    for (const auto& [folder, program] : {std::pair{first, "varnelo-mail.exe"}, std::pair{second, "Varnelo Mail.exe"}}) {
        fs::create_directory(folder);
        fs::copy_file(built / "varnelo-mapi.dll", folder / "varnelo-mapi.dll");
        fs::copy_file(built / "mapi-host.exe", folder / "mapi-host.exe");
        // The same program is copied under either name. Its "started.txt" is later read from its
        // own folder, which keeps the two starts apart.
        fs::copy_file(built / "varnelo-mail.exe", folder / program);
    }
    const fs::path report = wine.path() / "report.txt", data = wine.path() / "data.bin";
    vn::test::write_file(report, "quarterly\r\n");
    // The explicit length is needed because the data begins with a zero byte; built from the
    // literal alone, the string would be empty.
    vn::test::write_file(data, std::string("\0\x01\xfe\xff", 4));

    // Only the mode and files are passed. Subject, body and recipients come from the host program,
    // so the JSON expected below must change with it.
    const auto ansi = run_process({WinePrefix::wine, (first / "mapi-host.exe").string(), "ansi",
                                   on_drive_z(report), on_drive_z(data)});
    EXPECT_NE(ansi.out.find("result=0"), std::string::npos) << ansi.out;
    const auto wide = run_process({WinePrefix::wine, (second / "mapi-host.exe").string(), "wide", on_drive_z(report)});
    EXPECT_NE(wide.out.find("result=0"), std::string::npos) << wide.out;
    // Returns once every program of the prefix has ended, the started ones included.
    run_process({WinePrefix::server, "-w"});

    const std::string ansi_job = recorded_job(first);
    ASSERT_FALSE(ansi_job.empty());
    const std::string ansi_folder = ansi_job.substr(0, ansi_job.rfind('\\'));
    expect_clock_named_folder(ansi_folder);
    EXPECT_NE(ansi_folder.find("\\varnelo-mail-mapi\\"), std::string::npos) << ansi_folder;
    // An exact text comparison: key order and spacing count, and each backslash of a Windows path
    // appears doubled.
    EXPECT_EQ(read_file(wine.on_linux(ansi_job)),
              "{\"attachments\":[{\"name\":\"report.txt\",\"path\":\"" + json_escaped(ansi_folder + "\\0.bin") +
                  "\"},{\"name\":\"data.bin\",\"path\":\"" + json_escaped(ansi_folder + "\\1.bin") +
                  "\"}],\"bcc\":[\"dora@example.test\"],\"body\":\"Line 1\\r\\nLine \\\"2\\\"\\t\\\\end\","
                  "\"cc\":[\"\\\"Carl C Cross\\\" <carl@example.test>\"],\"subject\":\"Quarterly report\","
                  "\"to\":[\"\\\"Anna Alt\\\" <anna@example.test>\",\"bert@example.test\"]}");
    EXPECT_EQ(read_file(wine.on_linux(ansi_folder + "\\0.bin")), "quarterly\r\n");
    EXPECT_EQ(read_file(wine.on_linux(ansi_folder + "\\1.bin")), std::string("\0\x01\xfe\xff", 4));

    const std::string wide_job = recorded_job(second);
    ASSERT_FALSE(wide_job.empty());
    const std::string wide_folder = wide_job.substr(0, wide_job.rfind('\\'));
    EXPECT_NE(wide_folder, ansi_folder);
    // The emoji in the subject needs a surrogate pair in UTF-16, so this also checks that a pair
    // becomes one four-byte UTF-8 character.
    EXPECT_EQ(read_file(wine.on_linux(wide_job)),
              "{\"attachments\":[{\"name\":\"Bericht \xc3\xa4.txt\",\"path\":\"" + json_escaped(wide_folder + "\\0.bin") +
                  "\"}],\"bcc\":[\"dora@example.test\"],\"body\":\"K\xc3\xb6rper\",\"cc\":[],"
                  "\"subject\":\"Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80\","
                  "\"to\":[\"\\\"J\xc3\xbcrgen\\\" <juergen@example.test>\",\"bert@example.test\"]}");
}

}  // namespace
