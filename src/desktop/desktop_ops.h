// The desktop set of DesktopHooks that start-up installs in State: notifications through the platform's
// notifier, the wake-up of the page, links in the browser, window titles and the web views' browsing data.
// The badge, start with the desktop session, the default mail program and the updates still answer as the
// do-nothing set does: their parts are not built yet.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/named_lock.h"
#include "platform/launcher.h"
#include "platform/notifier.h"
#include "platform/shell.h"
#include "shell/notifications.h"
#include "state/desktop_hooks.h"

namespace vn::desktop {

inline constexpr const char* kWakeUpScript = "window.dispatchEvent(new Event('vn:app-events'))";

// What an update check found, for the install that follows it; the updater fills it.
struct PendingUpdate {
    std::string version;
};
using PendingUpdateSlot = NamedMutex<std::optional<PendingUpdate>>;

struct DesktopOpsParts {
    std::shared_ptr<platform::Notifier> notifier;          // none: notices are dropped
    shell::NotificationActionCallbackPtr notification_action;  // each toast's click ends here
    std::shared_ptr<platform::Launcher> launcher;          // the opener of links; required to open one
    std::shared_ptr<PendingUpdateSlot> pending_update;
    // Runs a slow platform call (showing a notification) away from the caller's thread. Empty: on the
    // caller's thread.
    std::function<void(std::function<void()>)> run_detached;
};

// Every operation may be called on any thread and reports no failure. Window and web-view requests run on
// the shell's main thread: directly when called there, else handed to it without waiting (the caller may be
// a run-time worker that must not wait for the main thread) — except the clearing of browsing data, whose
// caller relies on it being done when the call returns.
// The shell must outlive the operations; start-up keeps them in State, which the shell's registry holds.
class DesktopOps final : public DesktopHooks {
public:
    DesktopOps(platform::Shell& shell, DesktopOpsParts parts);

    void show_toast(Notice notice) override;
    bool notification_permission() override;
    void set_taskbar_badge(std::uint32_t count) override;
    void signal_app_events() override;
    bool is_autostart_enabled() override;
    void set_autostart(bool on) override;
    bool is_default_mail_client() override;
    void make_default_mail_client() override;
    asio::awaitable<json> start_update_check(std::string channel) override;
    asio::awaitable<json> start_update_install() override;
    void spawn_open_external(std::string url) override;
    void set_all_window_titles(std::optional<std::string> label) override;
    void clear_all_browsing_data() override;

    const std::shared_ptr<PendingUpdateSlot>& pending_update() const { return parts_.pending_update; }

private:
    platform::Shell& shell_;
    DesktopOpsParts parts_;
    InertDesktopHooks inert_;  // the slots whose parts come later
};

}  // namespace vn::desktop
