#include "shell/window_events.h"

namespace vn::shell {

void handle_window_event(platform::Shell& shell, bool background, const platform::WindowEvent& event,
                         platform::WindowEventContext& context) {
    if (event.kind != platform::WindowEventKind::close_requested || !background) return;
    if (context.prevent_close) context.prevent_close();
    (void)shell.hide_window(context.label);
}

}  // namespace vn::shell
