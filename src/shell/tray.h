// The tray icon "main" with its three-item menu, and what a menu choice or a click on the icon does.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "platform/shell.h"

namespace vn::shell {

inline constexpr const char* kTrayId = "main";
inline constexpr const char* kTrayTooltip = "Varnelo Mail";

// What the tray's handlers do in the running program; start-up binds them to State and the shell.
struct TrayActions {
    std::function<void()> bring_main_window_forward;
    std::function<void(json)> push_app_event;
    std::function<void(int)> exit;  // ends the event loop with this code
};

// {"attachments":[],"bcc":[],"body":"","cc":[],"kind":"compose","subject":"","to":[]}: every member
// present, never null.
json empty_compose_request();

// Icon "main", tooltip, the items "open", "compose" and "quit" in this order, no menu on a left click, and a
// copy of the window icon when there is one.
platform::TraySpec tray_spec(const std::optional<platform::RgbaImage>& icon);

// "open" brings window "main" forward; "compose" queues one empty compose request and then brings it
// forward; "quit" ends the loop with 0. Ids compare exactly; any other id does nothing.
void handle_tray_menu(const TrayActions& actions, const std::string& item_id);

// Only the release of the left button brings window "main" forward; presses, other buttons and double
// clicks do nothing (the right release opens the menu in the shell).
void handle_tray_click(const TrayActions& actions, const platform::TrayClick& click);

// Creates the tray and installs both handlers. A tray that cannot be made is left out: the program runs
// on without it (false).
bool build_tray(platform::Shell& shell, const std::optional<platform::RgbaImage>& icon, TrayActions actions);

}  // namespace vn::shell
