// Close to tray: while running in the background is allowed, a request to close window "main" hides it
// instead, and the program goes on with its tray icon.
#pragma once
#include "platform/shell.h"

namespace vn::shell {

// The handler of window "main"'s events. `background` is State's flag as it stands at this moment. Only a
// close request with the flag on is changed: the close is prevented and the window hidden (a failing hide
// is ignored; the close stays prevented) while a tray icon is shown to bring it back; with none shown the
// program ends with 0, as the tray's "Beenden" ends it. Everything else takes the shell's own course.
void handle_window_event(platform::Shell& shell, bool background, const platform::WindowEvent& event,
                         platform::WindowEventContext& context);

}  // namespace vn::shell
