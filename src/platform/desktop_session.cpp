#include "platform/desktop_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "common/files.h"
#include "platform/atomic_file.h"

namespace vn::platform {

namespace {

constexpr const char* kMimeTypes = "x-scheme-handler/mailto;message/rfc822;application/vnd.ms-outlook;text/calendar;text/vcard;";
constexpr const char* kLauncherPath = "/com/varnelo/mail/launcher";
constexpr const char* kLauncherInterface = "com.canonical.Unity.LauncherEntry";

std::optional<std::filesystem::path> xdg_folder(const EnvReader& env, const char* var, const char* below_home) {
    if (auto v = env(var); v && !v->empty() && v->front() == '/') return std::filesystem::path(*v);
    if (auto home = env("HOME"); home && !home->empty() && home->front() == '/')
        return std::filesystem::path(*home) / below_home;
    return std::nullopt;
}

// A regular file at the path itself (a link there does not count).
bool is_plain_file(const std::filesystem::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string trim_line_end(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

std::optional<std::string> desktop_exec_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        // %u and the like stay bare: they are field codes, not text.
        if (arg.size() == 2 && arg[0] == '%') {
            line += arg;
            continue;
        }
        // Quoted only when it holds a character the entry rules reserve: xdg-open's generic mode takes the
        // first word as it stands, quotes included, so a plain path must stay plain.
        constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
        const bool plain = !arg.empty() && arg.find_first_of(kReserved) == std::string::npos;
        std::string quoted = plain ? "" : "\"";
        for (char c : arg) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            if (c == '%') quoted += '%';
            quoted += c;
        }
        if (!plain) quoted += '"';
        line += quoted;
    }
    // The key's value is a string first: its backslashes are escaped once more.
    std::string escaped;
    for (char c : line) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

Status write_new_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        int why = errno;
        std::string text = path.string() + ": " + std::strerror(why);
        return why == EEXIST ? fail_coded(ErrorKind::conflict, "exists", std::move(text)) : fail(ErrorKind::io, std::move(text));
    }
    size_t done = 0;
    bool good = true;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            good = false;
            break;
        }
        done += size_t(n);
    }
    good = good && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    good = ::close(fd) == 0 && good;
    if (!good) {
        int saved = errno;
        ::unlink(path.c_str());
        return fail(ErrorKind::io, path.string() + ": " + std::strerror(saved));
    }
    return ok();
}

namespace {
// True when `folder` (no link) holds `name` as a regular file (no link) with exactly `text`.
bool entry_in_place(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const auto path = folder / name;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || std::size_t(st.st_size) != text.size()) return false;
    FileRead read = read_regular_file(path, text.size());
    return read.outcome == FileRead::Outcome::ok && read.bytes == text;
}
}  // namespace

Status write_entry_atomically(const std::filesystem::path& folder, const std::string& name, const std::string& text,
                              unsigned mode) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(ErrorKind::io, folder.string() + ": kein Ordner");
    return write_file_atomically(folder / name, as_bytes(text), AtomicWrite{mode, {}});
}

LinuxDesktopSession::LinuxDesktopSession(EnvReader env, std::shared_ptr<ProcessRunner> runner)
    : env_(std::move(env)), runner_(std::move(runner)) {}

std::optional<std::filesystem::path> LinuxDesktopSession::applications_folder() const {
    auto base = xdg_folder(env_, "XDG_DATA_HOME", ".local/share");
    if (!base) return std::nullopt;
    return *base / "applications";
}

std::optional<std::filesystem::path> LinuxDesktopSession::autostart_folder() const {
    auto base = xdg_folder(env_, "XDG_CONFIG_HOME", ".config");
    if (!base) return std::nullopt;
    return *base / "autostart";
}

namespace {
constexpr std::string_view kEntryHead =
    "[Desktop Entry]\nType=Application\nName=Varnelo Mail\nComment=E-Mail, Kalender und Kontakte\nExec=";
std::string entry_tail() {
    return std::string("\nIcon=com.varnelo.mail\nTerminal=false\nCategories=Network;Email;\nMimeType=") + kMimeTypes +
           "\nStartupNotify=true\n";
}
// The entry as a start writes it, for whichever program: the fixed text with one Exec line.
bool written_by_a_start(const std::string& text) {
    const std::string tail = entry_tail();
    if (!text.starts_with(kEntryHead) || !text.ends_with(tail) || text.size() < kEntryHead.size() + tail.size()) return false;
    std::string_view exec(text.data() + kEntryHead.size(), text.size() - kEntryHead.size() - tail.size());
    return exec.find('\n') == std::string_view::npos;
}
}  // namespace

std::optional<std::filesystem::path> LinuxDesktopSession::installed_entry() const {
    std::string dirs = env_("XDG_DATA_DIRS").value_or("/usr/local/share/:/usr/share/");
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') continue;
        auto path = std::filesystem::path(dir) / "applications" / kDesktopEntryName;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return std::nullopt;
}

Status LinuxDesktopSession::install_mail_entry(const std::string& program) {
    auto folder = applications_folder();
    if (!folder) return fail(ErrorKind::io, "kein Ordner fuer Programmeintraege");
    if (installed_entry()) {
        // An installed program's entry is its package's. One a start of ours wrote earlier (say from a
        // clone) would hide it and go; anything else in the user's folder is the user's and stays.
        const auto own = *folder / kDesktopEntryName;
        FileRead read = is_plain_file(own) ? read_regular_file(own, 65536) : FileRead{};
        if (read.outcome == FileRead::Outcome::ok && written_by_a_start(read.bytes)) {
            ::unlink(own.c_str());
            (void)runner_->run({"update-desktop-database", "-q", folder->string()});
        }
        return ok();
    }
    auto exec = desktop_exec_line({program, "%u"});
    if (!exec) return fail(ErrorKind::io, "Programmpfad nicht darstellbar");
    std::string text = std::string(kEntryHead) + *exec + entry_tail();
    // Every start installs the entry: one that is already in place as it would be written stays, and
    // the desktop's cache needs no update (the tool costs a process start).
    if (entry_in_place(*folder, kDesktopEntryName, text)) return ok();
    if (auto st = write_entry_atomically(*folder, kDesktopEntryName, text); !st) return st;
    // The desktop's cache of handlers; a desktop without the tool reads the entries itself.
    (void)runner_->run({"update-desktop-database", "-q", folder->string()});
    return ok();
}

Status LinuxDesktopSession::make_default_mail_handler() {
    auto r = runner_->run({"xdg-mime", "default", kDesktopEntryName, kMailtoMimeType});
    if (!r) return std::unexpected(r.error());
    if (r->exit_code != 0) return fail_coded(ErrorKind::io, "xdg-mime", "Exit " + std::to_string(r->exit_code));
    return ok();
}

bool LinuxDesktopSession::is_default_mail_handler() {
    auto r = runner_->run({"xdg-mime", "query", "default", kMailtoMimeType});
    return r && r->exit_code == 0 && trim_line_end(r->out) == kDesktopEntryName;
}

bool LinuxDesktopSession::autostart_enabled() {
    auto folder = autostart_folder();
    if (!folder) return false;
    auto path = *folder / kDesktopEntryName;
    if (!is_plain_file(path)) return false;
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > 65536 || ec) return false;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    bool hidden = false;
    char line[1024];
    while (std::fgets(line, sizeof line, f))
        if (std::string l = trim_line_end(line); l == "Hidden=true" || l == "X-GNOME-Autostart-enabled=false") hidden = true;
    std::fclose(f);
    return !hidden;
}

Status LinuxDesktopSession::set_autostart(bool on, const std::string& program) {
    auto folder = autostart_folder();
    if (!folder) return fail(ErrorKind::io, "kein Autostart-Ordner");
    if (!on) {
        if (::unlink((*folder / kDesktopEntryName).c_str()) != 0 && errno != ENOENT)
            return fail(ErrorKind::io, std::strerror(errno));
        return ok();
    }
    // A program path with blanks is written quoted, so that it starts the right program.
    auto exec = desktop_exec_line({program, "--minimized"});
    if (!exec) return fail(ErrorKind::io, "Programmpfad nicht darstellbar");
    // TryExec: once the program is removed, the session skips the entry instead of failing at each login.
    std::string try_exec;
    for (char c : program) try_exec += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::string text = "[Desktop Entry]\nType=Application\nName=Varnelo Mail\nTryExec=" + try_exec + "\nExec=" + *exec +
                       "\nIcon=com.varnelo.mail\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return write_entry_atomically(*folder, kDesktopEntryName, text);
}

LinuxDesktopSession::~LinuxDesktopSession() {
    if (!bus_) return;
    (void)g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    (void)g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

Status LinuxDesktopSession::set_launcher_count(std::uint32_t count) {
    std::lock_guard lock(bus_mutex_);
    GError* error = nullptr;
    // A connection the bus closed (it restarted) is replaced; else the one connection serves every count.
    if (bus_ && g_dbus_connection_is_closed(bus_)) {
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    if (!bus_) {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) {
            std::string why = error ? error->message : "kein Sitzungsbus";
            if (error) g_error_free(error);
            return fail_coded(ErrorKind::network, "dbus", why);
        }
        // A connection of our own, not the process's shared one: its end must not end the program.
        bus_ = g_dbus_connection_new_for_address_sync(
            address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!bus_) {
            std::string why = error ? error->message : "keine Verbindung";
            if (error) g_error_free(error);
            return fail_coded(ErrorKind::network, "dbus", why);
        }
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    std::string uri = std::string("application://") + kDesktopEntryName;
    gboolean sent = g_dbus_connection_emit_signal(bus_, nullptr, kLauncherPath, kLauncherInterface, "Update",
                                                  g_variant_new("(sa{sv})", uri.c_str(), &props), &error);
    if (!sent) {
        Status result = fail_coded(ErrorKind::network, "dbus", error ? error->message : "Signal nicht gesendet");
        if (error) g_error_free(error);
        return result;
    }
    return ok();
}

Status MemoryDesktopSession::install_mail_entry(const std::string&) { return ok(); }
Status MemoryDesktopSession::make_default_mail_handler() {
    std::lock_guard lock(mutex_);
    is_default_ = true;
    return ok();
}
bool MemoryDesktopSession::is_default_mail_handler() {
    std::lock_guard lock(mutex_);
    return is_default_;
}
bool MemoryDesktopSession::autostart_enabled() {
    std::lock_guard lock(mutex_);
    return autostart_;
}
Status MemoryDesktopSession::set_autostart(bool on, const std::string&) {
    std::lock_guard lock(mutex_);
    autostart_ = on;
    return ok();
}
Status MemoryDesktopSession::set_launcher_count(std::uint32_t count) {
    std::lock_guard lock(mutex_);
    counts_.push_back(count);
    return ok();
}
std::vector<std::uint32_t> MemoryDesktopSession::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

}  // namespace vn::platform
