#include "shell/window_events.h"

namespace vn::shell {

void handle_window_event(platform::Shell& shell, bool background, const platform::WindowEvent& event,
                         platform::WindowEventContext& context) {
    if (event.kind != platform::WindowEventKind::close_requested || !background) return;
    if (context.prevent_close) context.prevent_close();
    // Hidden only while a tray icon can bring it back. Without one, nothing would be left to end the
    // program: the close ends it as "Beenden" does (the outbox and the prefetch go on at the next start).
    if (shell.tray_shown()) {
        (void)shell.hide_window(context.label);
    } else {
        shell.exit(0);
    }
}

}  // namespace vn::shell
