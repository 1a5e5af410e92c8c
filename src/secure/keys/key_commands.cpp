/*
 * Registers the handler that moves a call's state and body into certs_system_command and returns
 * its awaitable to the dispatcher.
 */
#include "secure/keys/key_commands.h"

#include "secure/keys/user_store.h"
#include "state/app_commands.h"

namespace vn::secure {

void install_key_commands(AppCommandHandlers& h) {
    h.install(AppRoute::certs_system, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        return certs_system_command(std::move(c.state), std::move(c.body));
    });
}

}  // namespace vn::secure
