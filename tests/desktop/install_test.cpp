// The install step: `cmake --install` into a DESTDIR holds the program with its desktop module, varnelo-mapi,
// the desktop entry, the icon and the AppStream file, which the desktop's own validators accept; a start
// of a program whose entry is installed writes none in the user's home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e_gateway/program_driver.h"

namespace vn::test {
namespace {

namespace fs = std::filesystem;

// Installs the build into `dest` for `prefix`; returns the tool's output on failure.
ProcessResult install_build(const fs::path& dest, const std::string& prefix) {
    const fs::path build = fs::path(binary_path()).parent_path();
    return run_process({"env", "DESTDIR=" + dest.string(), "cmake", "--install", build.string(), "--prefix", prefix});
}

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string key_line(const std::string& entry, const std::string& key) {
    auto at = entry.find("\n" + key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    return entry.substr(at, entry.find('\n', at) - at);
}

TEST(Install, ADestdirInstallHoldsTheProgramItsEntryIconAndMetainfoAndTheValidatorsAcceptThem) {
    struct Case {
        std::string prefix, exec;
    };
    const Case cases[] = {
        {"/opt/varnelo", "/opt/varnelo/bin/varnelo-mail %u"},
        {"/opt/Varnelo Mail", "\"/opt/Varnelo Mail/bin/varnelo-mail\" %u"},
    };
    for (const auto& c : cases) {
        TempDir dest;
        auto installed = install_build(dest.path(), c.prefix);
        ASSERT_EQ(installed.exit_code, 0) << installed.out;
        const fs::path root = dest.path() / fs::path(c.prefix).relative_path();
        EXPECT_TRUE(is_executable_file(root / "bin" / "varnelo-mail")) << c.prefix;
        EXPECT_TRUE(fs::is_regular_file(root / "bin" / "varnelo-mail-gtk.so")) << c.prefix;
        bool mapi = false;
        for (const auto& e : fs::recursive_directory_iterator(root)) mapi = mapi || e.path().filename() == "libvarnelo-mapi.so";
        EXPECT_TRUE(mapi) << c.prefix;
        EXPECT_TRUE(fs::is_regular_file(root / "share/icons/hicolor/scalable/apps/com.varnelo.mail.svg")) << c.prefix;

        const fs::path entry = root / "share/applications/com.varnelo.mail.desktop";
        const std::string text = read_file(entry);
        EXPECT_EQ(key_line(text, "Exec"), c.exec) << text;
        EXPECT_EQ(key_line(text, "Icon"), "com.varnelo.mail") << text;
        EXPECT_EQ(key_line(text, "MimeType"),
                  "x-scheme-handler/mailto;message/rfc822;application/vnd.ms-outlook;text/calendar;text/vcard;")
            << text;
        auto valid = run_process({"desktop-file-validate", entry.string()});
        EXPECT_EQ(valid.exit_code, 0) << valid.out;
        EXPECT_EQ(valid.out, "") << valid.out;

        const fs::path metainfo = root / "share/metainfo/com.varnelo.mail.metainfo.xml";
        ASSERT_TRUE(fs::is_regular_file(metainfo)) << c.prefix;
        if (run_process({"sh", "-c", "command -v appstreamcli"}).exit_code == 0) {
            auto checked = run_process({"appstreamcli", "validate", "--no-net", metainfo.string()});
            EXPECT_EQ(checked.exit_code, 0) << checked.out;
        }
    }
}

TEST(Install, AStartWritesNoEntryOfItsOwnWhereTheProgramsEntryIsInstalled) {
    TempDir dest;
    auto installed = install_build(dest.path(), "/usr");
    ASSERT_EQ(installed.exit_code, 0) << installed.out;
    ProgramHome home;
    const fs::path own = home.data() / "applications" / "com.varnelo.mail.desktop";
    auto start = [&](std::vector<std::string> extra_env) {
        auto env = home.env();
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        ChildProcess program({binary_path(), "--shell=pipe"}, env);
        ASSERT_TRUE(program.read_until("{\"op\":\"ready\"}"));
        ASSERT_TRUE(program.write_line(R"({"op":"quit"})"));
        while (program.read_line()) {
        }
        EXPECT_EQ(program.wait(), 0);
    };
    // Without an installed entry the start writes its own (a run from a clone registers too).
    start({"XDG_DATA_DIRS=" + (dest / "nothing").string()});
    ASSERT_TRUE(fs::is_regular_file(own));
    // With one, the entry an earlier start wrote goes, and a user's own entry stays.
    start({"XDG_DATA_DIRS=" + (dest / "usr/share").string()});
    EXPECT_FALSE(fs::exists(fs::symlink_status(own)));
    write_file(own, "[Desktop Entry]\nType=Application\nName=Meins\nExec=/bin/true\n");
    start({"XDG_DATA_DIRS=" + (dest / "usr/share").string()});
    EXPECT_EQ(read_file(own), "[Desktop Entry]\nType=Application\nName=Meins\nExec=/bin/true\n");
}

}  // namespace
}  // namespace vn::test
