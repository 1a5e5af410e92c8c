// The desktop commands of the dispatcher: notes, badge, status, events, notifications, settings, links
// and updates. Their handlers end in State, the store's settings or a desktop operation.
#pragma once
#include <string>
#include <string_view>

#include "api/commands.h"

namespace vn {

// "vorab" stays, every other text becomes "stabil".
std::string normalize_update_channel(std::string_view channel);
// The channel in use: the policy's when it fixes one, else the stored setting "channel".
std::string update_channel(State& state);

void install_desktop_commands(AppCommandHandlers& handlers);

}  // namespace vn
