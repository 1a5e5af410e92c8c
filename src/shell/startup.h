// The one-time setup step that runs on the main thread when the shell's loop starts.
#pragma once
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/shell.h"

namespace vn::shell {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kMainWindowUrl = "https://varnelo-app-ui.localhost/mail";

// Creates window "main" (hidden when the start arguments hold "--minimized"). An error is fatal.
Status setup_app(platform::Shell& shell, const std::vector<std::string>& args);

}  // namespace vn::shell
