// The desktop set of DesktopHooks that start-up installs in State: notifications through the platform's
// notifier, the unread count on the window and the launcher entry, the wake-up of the page, start with the
// desktop session, the default mail program, the updater, links in the browser, window titles and the web
// views' browsing data.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/named_lock.h"
#include "desktop/notifications.h"
#include "desktop/registration.h"
#include "desktop/updater.h"
#include "platform/desktop_session.h"
#include "platform/launcher.h"
#include "platform/notifier.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "state/desktop_hooks.h"

namespace vn::desktop {

inline constexpr const char* kWakeUpScript = "window.dispatchEvent(new Event('vn:app-events'))";

inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The unread-count badge: 20 x 20 RGBA, a disc with the digit (9 and a plus sign from 10 on). Count 0 gives
// the fully transparent image.
platform::RgbaImage badge_image(std::uint32_t count);

// Quotes the program part (up to and including ".exe") of an unquoted start-with-session value in the
// current user's and the machine's Run key; quoted values and values without ".exe" stay as they are.
void repair_run_values(platform::Registry& registry);

struct DesktopOpsParts {
    std::shared_ptr<platform::Notifier> notifier;          // none: notices are dropped
    desktop::NotificationActionCallbackPtr notification_action;  // each toast's click ends here
    std::shared_ptr<platform::Launcher> launcher;          // the opener of links; required to open one
    std::shared_ptr<PendingUpdateSlot> pending_update;
    std::shared_ptr<const UpdaterSetup> updater;             // none: the checks answer as the do-nothing set
    std::shared_ptr<platform::Registry> registry;            // none: no registration or Run repair
    std::shared_ptr<platform::DesktopSession> session;       // none: no desktop entries, launcher count
    RegistrationFacts registration = program_registration_facts();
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
    std::string program() const;
    InertDesktopHooks inert_;  // the update slots without an updater
};

}  // namespace vn::desktop
