// The install step: `cmake --install` into a DESTDIR holds the program with its desktop module, varnelo-mapi,
// the desktop entry, the icon and the AppStream file, which the desktop's own validators accept; a start
// of a program whose entry is installed writes none in the user's home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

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
        // A private module, no program: below lib/varnelo-mail/, where the installed program finds it (without
        // a display it gets as far as the display: the module was loaded).
        EXPECT_FALSE(fs::exists(root / "bin" / "varnelo-mail-gtk.so")) << c.prefix;
        EXPECT_TRUE(fs::is_regular_file(root / "lib" / "varnelo-mail" / "varnelo-mail-gtk.so")) << c.prefix;
        {
            TempDir home;
            fs::create_directories(home / "run");
            fs::permissions(home / "run", fs::perms::owner_all);
            auto started = run_process({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "ASAN_OPTIONS=detect_leaks=0:intercept_tls_get_addr=0",
                                        "XDG_RUNTIME_DIR=" + (home / "run").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string(), "HOME=" + home.path().string(),
                                        "DBUS_SESSION_BUS_ADDRESS=disabled:", (root / "bin" / "varnelo-mail").string(), "--shell=gtk"});
            EXPECT_EQ(started.exit_code, 1) << started.out;
            EXPECT_NE(started.out.find("keine Anzeige"), std::string::npos) << c.prefix << ": " << started.out;
        }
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
        // The release's own date, kept beside the version, not the day of the build.
        EXPECT_NE(read_file(metainfo).find("<release version=\"" VARNELO_VERSION "\" date=\"" VARNELO_TEST_RELEASE_DATE "\"/>"),
                  std::string::npos)
            << read_file(metainfo);
        // A staged install leaves the desktop's caches to the package that carries it.
        EXPECT_FALSE(fs::exists(root / "share/applications/mimeinfo.cache")) << c.prefix;
        EXPECT_FALSE(fs::exists(root / "share/icons/hicolor/icon-theme.cache")) << c.prefix;
        if (run_process({"sh", "-c", "command -v appstreamcli"}).exit_code == 0) {
            auto checked = run_process({"appstreamcli", "validate", "--no-net", metainfo.string()});
            EXPECT_EQ(checked.exit_code, 0) << checked.out;
        }
    }
}

// An install into the system (no DESTDIR) refreshes the desktop's caches as a package's triggers do: GIO
// names the program for "mailto" at once, also where an older cache of the folder knew nothing of it, and
// the icon cache holds its icon.
TEST(Install, AnInstallWithoutDestdirRefreshesTheHandlerAndIconCachesSoGioFindsTheProgram) {
    TempDir prefix;
    const fs::path applications = prefix / "share" / "applications", hicolor = prefix / "share" / "icons" / "hicolor";
    fs::create_directories(applications);
    fs::create_directories(hicolor);
    // What another program's install left: caches that know only it.
    write_file(applications / "other.desktop", "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=text/x-other;\n");
    auto stale = run_process({"update-desktop-database", applications.string()});
    ASSERT_EQ(stale.exit_code, 0) << stale.out;
    ASSERT_EQ(read_file(applications / "mimeinfo.cache").find("com.varnelo.mail"), std::string::npos);

    const fs::path build = fs::path(binary_path()).parent_path();
    auto installed = run_process({"env", "-u", "DESTDIR", "cmake", "--install", build.string(), "--prefix", prefix.path().string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.out;

    const std::string cache = read_file(applications / "mimeinfo.cache");
    EXPECT_NE(cache.find("x-scheme-handler/mailto=com.varnelo.mail.desktop;"), std::string::npos) << cache;
    EXPECT_NE(cache.find("message/rfc822=com.varnelo.mail.desktop;"), std::string::npos) << cache;
    ASSERT_TRUE(fs::is_regular_file(hicolor / "icon-theme.cache"));
    EXPECT_NE(read_file(hicolor / "icon-theme.cache").find("com.varnelo.mail"), std::string::npos);

    // GIO, as a desktop asks it, with this prefix as the system's data and a home of its own.
    TempDir home;
    auto gio = run_process({"env", "XDG_DATA_DIRS=" + (prefix / "share").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                            "XDG_CONFIG_HOME=" + (home / "config").string(), "HOME=" + home.path().string(),
                            "XDG_CONFIG_DIRS=" + (home / "etc").string(), "GIO_USE_VFS=local", "gio", "mime", "x-scheme-handler/mailto"});
    EXPECT_EQ(gio.exit_code, 0) << gio.out;
    EXPECT_NE(gio.out.find("com.varnelo.mail.desktop"), std::string::npos) << gio.out;
}

// What the README lists for removing everything the program wrote, done in a home where a start wrote its
// entry and the user made it the mail program: afterwards neither the handler cache nor xdg-mime names it.
TEST(Install, TheReadmesRemovalListLeavesNothingThatNamesTheProgram) {
    const std::string refresh = "update-desktop-database ~/.local/share/applications";
    ASSERT_NE(read_file(source_dir().parent_path() / "README.md").find(refresh), std::string::npos) << "the README's last step";
    TempDir home;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    // The default folders, as the README names them.
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + (home / "run").string(), "HOME=" + home.path().string(),
                                 "XDG_DATA_DIRS=" + (home / "nothing").string(), "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_CURRENT_DESKTOP", "DISPLAY", "WAYLAND_DISPLAY"})
        env.insert(env.begin(), std::string("-u") + name);
    auto tool = [&](std::vector<std::string> argv) {
        std::vector<std::string> line{"env"};
        line.insert(line.end(), env.begin(), env.end());
        line.insert(line.end(), argv.begin(), argv.end());
        return run_process(line);
    };
    {
        std::vector<std::string> line{"env"};
        line.insert(line.end(), env.begin(), env.end());
        line.push_back(binary_path());
        line.push_back("--shell=pipe");
        ChildProcess program(line);
        ASSERT_TRUE(program.read_until("{\"op\":\"ready\"}"));
        ASSERT_TRUE(program.write_line(R"({"op":"quit"})"));
        while (program.read_line()) {
        }
        EXPECT_EQ(program.wait(), 0);
    }
    const fs::path applications = home / ".local/share/applications";
    ASSERT_TRUE(fs::is_regular_file(applications / "com.varnelo.mail.desktop"));
    ASSERT_EQ(tool({"xdg-mime", "default", "com.varnelo.mail.desktop", "x-scheme-handler/mailto"}).exit_code, 0);
    ASSERT_NE(read_file(applications / "mimeinfo.cache").find("com.varnelo.mail.desktop"), std::string::npos);

    // The list: the autostart entry, the desktop entry, the lines of mimeapps.list, the three folders.
    fs::remove(home / ".config/autostart/com.varnelo.mail.desktop");
    fs::remove(applications / "com.varnelo.mail.desktop");
    std::istringstream lines(read_file(home / ".config/mimeapps.list"));
    std::string kept;
    for (std::string l; std::getline(lines, l);)
        if (l.find("com.varnelo.mail.desktop") == std::string::npos) kept += l + "\n";
    write_file(home / ".config/mimeapps.list", kept);
    for (const char* folder : {".local/share/com.varnelo.mail", ".config/com.varnelo.mail", ".cache/com.varnelo.mail"})
        fs::remove_all(home / folder);
    // Without the last step the cache still names the removed entry.
    EXPECT_NE(read_file(applications / "mimeinfo.cache").find("com.varnelo.mail.desktop"), std::string::npos);
    auto refreshed = tool({"sh", "-c", refresh});
    ASSERT_EQ(refreshed.exit_code, 0) << refreshed.out;

    EXPECT_EQ(read_file(applications / "mimeinfo.cache").find("com.varnelo.mail"), std::string::npos)
        << read_file(applications / "mimeinfo.cache");
    auto query = tool({"xdg-mime", "query", "default", "x-scheme-handler/mailto"});
    EXPECT_EQ(query.out.find("com.varnelo.mail"), std::string::npos) << query.out;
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
