// Making another server the current one, with everything that follows the gateway's switch: the
// active account, the device key, the stored "server" setting and the window titles.
#pragma once
#include "common/url.h"
#include "state/state.h"

namespace vn {

// Runs to its end on the calling thread. The current session rests under the old server and the new
// server's resting session (if any) becomes current; with the current server nothing in the gateway
// changes, but the active account is still cleared and the setting written. Ordinary requests get 409
// while it runs.
void use_server(State& state, const Url& url);

}  // namespace vn
