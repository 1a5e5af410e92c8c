#include "desktop/desktop_ops.h"

#include <utility>

#include "shell/open_external.h"
#include "shell/window_title.h"

namespace vn::desktop {

DesktopOps::DesktopOps(platform::Shell& shell, DesktopOpsParts parts) : shell_(shell), parts_(std::move(parts)) {}

void DesktopOps::show_toast(Notice notice) {
    if (!parts_.notifier) return;
    // The task owns what it needs: the notifier, a counted reference to the callback and the notice.
    auto task = [notifier = parts_.notifier, callback = parts_.notification_action, notice = std::move(notice)]() mutable {
        shell::show_toast(*notifier, std::move(callback), std::move(notice));
    };
    if (parts_.run_detached) {
        parts_.run_detached(std::move(task));
    } else {
        task();
    }
}

bool DesktopOps::notification_permission() { return true; }

void DesktopOps::set_taskbar_badge(std::uint32_t count) { inert_.set_taskbar_badge(count); }

void DesktopOps::signal_app_events() {
    platform::Shell& shell = shell_;
    shell.run_on_main([&shell] {
        // No window "main" yet or any more: the events wait for the page's next fetch.
        if (shell.has_window("main")) (void)shell.eval_script("main", kWakeUpScript);
    });
}

bool DesktopOps::is_autostart_enabled() { return inert_.is_autostart_enabled(); }
void DesktopOps::set_autostart(bool on) { inert_.set_autostart(on); }
bool DesktopOps::is_default_mail_client() { return inert_.is_default_mail_client(); }
void DesktopOps::make_default_mail_client() { inert_.make_default_mail_client(); }
asio::awaitable<json> DesktopOps::start_update_check(std::string channel) { return inert_.start_update_check(std::move(channel)); }
asio::awaitable<json> DesktopOps::start_update_install() { return inert_.start_update_install(); }

void DesktopOps::spawn_open_external(std::string url) { shell::spawn_open_external(parts_.launcher, url); }

void DesktopOps::set_all_window_titles(std::optional<std::string> label) {
    platform::Shell& shell = shell_;
    shell.run_on_main([&shell, title = shell::window_title(label)] {
        for (auto& window : shell.window_labels()) (void)shell.set_window_title(window, title);
    });
}

void DesktopOps::clear_all_browsing_data() {
    platform::Shell& shell = shell_;
    shell.call_on_main([&shell] {
        for (auto& window : shell.window_labels()) (void)shell.clear_browsing_data(window);
    });
}

}  // namespace vn::desktop
