// Further app windows for the interface's own "/window/..." pages; every other window request goes to
// the user's browser.
#pragma once
#include <string>

#include "desktop/downloads.h"
#include "platform/shell.h"
#include "shell/navigation_guard.h"

namespace vn::shell {

inline constexpr const char* kFurtherWindowPrefix = "mail-";

// What a window's handlers need: the program and where downloads go.
struct WindowHandlers {
    AppHandle app;
    desktop::DownloadPlace downloads;
};

// The title of an app window for the gateway's current server: its host label unless it is the built-in
// one or no server was chosen yet.
std::string current_window_title(const WindowHandlers& handlers);

// Window "main"'s handler: a page below "/window/" on the UI origin becomes window "mail-N" (N from a
// process-wide counter that never reuses a number); an app page elsewhere is opened on the server in the
// browser, any other URL as it is.
platform::NewWindowDecision handle_new_window(const WindowHandlers& handlers, const std::string& url,
                                              const platform::WindowFeatures& features);
// Further windows open no windows of their own: the URL goes to the browser unchanged.
platform::NewWindowDecision deny_new_window(const WindowHandlers& handlers, const std::string& url);

// The guard, the new-window handler (`handle_new_window` for "main", `deny_new_window` else) and the
// download handler for the window with this label.
void install_window_handlers(platform::Shell& shell, const WindowHandlers& handlers, const std::string& label);

}  // namespace vn::shell
