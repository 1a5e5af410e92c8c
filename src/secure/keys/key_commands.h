// Installs "/app/certs/system" (an own identity copied to the user's certificate store).
#pragma once

namespace vn {
class AppCommandHandlers;
}

namespace vn::secure {

void install_key_commands(AppCommandHandlers& handlers);

}  // namespace vn::secure
