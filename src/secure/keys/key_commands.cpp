#include "secure/keys/key_commands.h"

#include "secure/keys/key_delivery.h"
#include "state/app_commands.h"

namespace vn::secure {

void install_key_commands(AppCommandHandlers& h) {
    h.install(AppRoute::certs_fetch, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        return certs_fetch_command(std::move(c.state));
    });
}

}  // namespace vn::secure
