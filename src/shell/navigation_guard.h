// The navigation guard of every app window: app pages stay, the server's sign-in pages run inside the
// window (with their hints in the fragment), the server's return to its start page hands the session over
// to the gateway, and everything else goes to the user's browser.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/url.h"
#include "desktop/open_external.h"
#include "platform/shell.h"

namespace vn {
struct State;
}

namespace vn::shell {

// What the window handlers need of the program: the shell (whose registry holds the Gate and State), the
// opener of links, and how a short-lived thread is started (tests put in their own to wait for it).
struct AppHandle {
    platform::Shell* shell = nullptr;
    desktop::LauncherPtr launcher;
    std::function<void(std::function<void()>)> spawn_thread;  // empty: a detached std::thread
};

// Same scheme, host and port (a missing port counting as the scheme's default).
bool is_ui_origin(const Url& url, const Url& ui_root);
// "/login", "/einrichten", "/kennwort-vergessen", or one of them followed by "/" and more; case-sensitive.
bool is_login_path(std::string_view path);

// For the path "/login" only: the sign-in hints ("app", "weiteres" or "anderer", "login_hint", "ausgang")
// form-encoded as the fragment. Other paths and failures pass through.
Result<Url> login_url(Result<Url> page, std::string_view app_path, State& state);

// Drops the further-account mark and, when a server to return to was recorded, makes it current again.
void go_back_to_previous_server(State& state);

// Asks the shell to show `target` in the window, after the current handler has answered. Nothing when the
// window does not exist; a failure is dropped.
void redirect_window(const AppHandle& app, const std::string& label, const Url& target);

// True lets the navigation go ahead. Runs on the main thread and never waits for another thread.
bool guard_navigation(const AppHandle& app, const std::string& label, const std::string& url_text);

// The guard for one window, as the shell's navigation handler.
platform::NavigationHandler navigation_guard_for(AppHandle app, std::string label);

}  // namespace vn::shell
