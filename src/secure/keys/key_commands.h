// Installs "/app/certs/fetch" (keys delivered by the server) and "/app/certs/system" (the own
// certificate copied to the user's certificate store).
#pragma once

namespace vn {
class AppCommandHandlers;
}

namespace vn::secure {

void install_key_commands(AppCommandHandlers& handlers);

}  // namespace vn::secure
