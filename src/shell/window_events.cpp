#include "shell/window_events.h"

namespace vn::shell {

void handle_window_event(platform::Shell& shell, bool background, const platform::WindowEvent& event,
                         platform::WindowEventContext& context) {
    if (event.kind != platform::WindowEventKind::close_requested || !background) return;
    if (context.prevent_close) context.prevent_close();
    // Hidden only while a tray icon can bring it back; else it goes to the task bar.
    if (shell.tray_shown()) {
        (void)shell.hide_window(context.label);
    } else {
        (void)shell.minimize_window(context.label);
    }
}

}  // namespace vn::shell
