#include "state/desktop_hooks.h"

#include <utility>

#include "state/state.h"

namespace vn {

namespace {
// Free coroutines, so that the pending operation holds no pointer to the hooks object.
asio::awaitable<json> inert_update_check() { co_return json{{"available", false}}; }
asio::awaitable<json> inert_update_install() { co_return json{{"ok", false}}; }
}  // namespace

void InertDesktopHooks::show_toast(Notice) {}
bool InertDesktopHooks::notification_permission() { return true; }
void InertDesktopHooks::set_taskbar_badge(std::uint32_t) {}
void InertDesktopHooks::signal_app_events() {}
bool InertDesktopHooks::is_autostart_enabled() { return false; }
void InertDesktopHooks::set_autostart(bool) {}
bool InertDesktopHooks::is_default_mail_client() { return false; }
void InertDesktopHooks::make_default_mail_client() {}
// Hands on a free coroutine instead of being one itself: a member coroutine's frame would keep
// `this`, which may be gone by the time the operation is awaited.
asio::awaitable<json> InertDesktopHooks::start_update_check(std::string) { return inert_update_check(); }
asio::awaitable<json> InertDesktopHooks::start_update_install() { return inert_update_install(); }
void InertDesktopHooks::spawn_open_external(std::string) {}
void InertDesktopHooks::set_all_window_titles(std::optional<std::string>) {}
void InertDesktopHooks::clear_all_browsing_data() {}

std::shared_ptr<DesktopHooks> get_desktop_hooks(State& state) {
    // The lambda returns by value, so the reference is counted while the lock is held.
    return state.desktop_hooks.with_read([](const std::shared_ptr<DesktopHooks>& hooks) { return hooks; });
}

void install_desktop_hooks(State& state, std::shared_ptr<DesktopHooks> hooks) {
    // Callers that fetched the earlier set keep it alive through their own references.
    state.desktop_hooks.with_write([&](std::shared_ptr<DesktopHooks>& slot) { slot = std::move(hooks); });
}

}  // namespace vn
