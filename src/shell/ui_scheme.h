// The "varnelo-app-ui" scheme: serves the embedded web front end and hands "/api/", "/app/" and
// "/branding/" requests to the local API.
#pragma once
#include "platform/shell.h"

namespace vn::shell {

inline constexpr const char* kUiScheme = "varnelo-app-ui";

// The scheme handler: returns at once and answers through the responder from a task on the run time
// (found in the shell's managed state).
void spawn_ui_request(platform::Shell& shell, platform::SchemeRequest request, platform::SchemeResponder respond);

}  // namespace vn::shell
