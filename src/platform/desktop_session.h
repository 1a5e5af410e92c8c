// What the desktop session offers a mail program: a desktop entry naming it as the handler of "mailto:" and
// of message files, the user's choice of default handler (xdg-mime), an autostart entry for the session
// start, and the count on the launcher entry (the D-Bus signal docks and panels show). Backends:
// LinuxDesktopSession and MemoryDesktopSession (tests).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// GIO's connection type, declared at file scope so that it names the same type with or without GIO.
struct _GDBusConnection;
#include "platform/folders.h"
#include "platform/process.h"

namespace vn::platform {

inline constexpr const char* kDesktopEntryName = "com.varnelo.mail.desktop";
inline constexpr const char* kMailtoMimeType = "x-scheme-handler/mailto";

class DesktopSession {
public:
    virtual ~DesktopSession() = default;
    // Writes the program's desktop entry (atomically, never through a link), unless an installed program's
    // entry of the same name is there.
    virtual Status install_mail_entry(const std::string& program) = 0;
    virtual Status make_default_mail_handler() = 0;
    virtual bool is_default_mail_handler() = 0;
    virtual bool autostart_enabled() = 0;
    // On: writes the autostart entry starting the program with "--minimized"; off: removes it.
    virtual Status set_autostart(bool on, const std::string& program) = 0;
    // 0 hides the count.
    virtual Status set_launcher_count(std::uint32_t count) = 0;
};

// The text of an Exec key that starts `program` with `args`: an argument holding a character the
// desktop-entry rules reserve is quoted and escaped by them, any other stands bare. None for an argument holding a control character, which no entry can carry.
std::optional<std::string> desktop_exec_line(const std::vector<std::string>& argv);

// Creates `path` as a new file (never an existing one, never through a link) with `mode`, writes `data`
// and syncs it; a file that cannot be written whole is removed again. An existing name fails with "exists".
Status write_new_file(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Writes `text` as `folder`/`name`: a new file in the same folder, then renamed over the name, so that a
// reader sees the old or the new entry and a link at the name is replaced, not followed. The folder is
// created when missing and must be a real folder, not a link.
Status write_entry_atomically(const std::filesystem::path& folder, const std::string& name, const std::string& text,
                              unsigned mode = 0644);

class LinuxDesktopSession final : public DesktopSession {
public:
    LinuxDesktopSession(EnvReader env, std::shared_ptr<ProcessRunner> runner);
    ~LinuxDesktopSession() override;
    LinuxDesktopSession(const LinuxDesktopSession&) = delete;
    LinuxDesktopSession& operator=(const LinuxDesktopSession&) = delete;

    Status install_mail_entry(const std::string& program) override;
    Status make_default_mail_handler() override;
    bool is_default_mail_handler() override;
    bool autostart_enabled() override;
    Status set_autostart(bool on, const std::string& program) override;
    Status set_launcher_count(std::uint32_t count) override;

    // $XDG_DATA_HOME/applications and $XDG_CONFIG_HOME/autostart (absolute values only, else below HOME).
    std::optional<std::filesystem::path> applications_folder() const;
    std::optional<std::filesystem::path> autostart_folder() const;
    // The entry of an installed program: applications/com.varnelo.mail.desktop in a folder of
    // $XDG_DATA_DIRS (by default /usr/local/share and /usr/share).
    std::optional<std::filesystem::path> installed_entry() const;

private:
    EnvReader env_;
    std::shared_ptr<ProcessRunner> runner_;
    // The session-bus connection the launcher count goes out on, kept for the session's life: a launcher
    // drops the count of a sender that leaves the bus.
    std::mutex bus_mutex_;
    ::_GDBusConnection* bus_ = nullptr;
};

class MemoryDesktopSession final : public DesktopSession {
public:
    Status install_mail_entry(const std::string& program) override;
    Status make_default_mail_handler() override;
    bool is_default_mail_handler() override;
    bool autostart_enabled() override;
    Status set_autostart(bool on, const std::string& program) override;
    Status set_launcher_count(std::uint32_t count) override;

    std::vector<std::uint32_t> counts() const;

private:
    mutable std::mutex mutex_;
    bool is_default_ = false;
    bool autostart_ = false;
    std::vector<std::uint32_t> counts_;
};

}  // namespace vn::platform
