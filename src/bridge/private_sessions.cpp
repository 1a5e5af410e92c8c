#include "bridge/private_sessions.h"

#include "state/state.h"

namespace vn::bridge {

std::shared_ptr<PrivateSlot> private_slot(State& state, Account account) {
    std::shared_ptr<PrivateSession> replaced;  // ends after the map's lock is released
    auto sessions = state.private_sessions.lock();
    auto& held = (*sessions)[account.id];
    if (auto slot = std::dynamic_pointer_cast<PrivateSlot>(held)) return slot;
    auto slot = std::make_shared<PrivateSlot>(std::move(account));
    replaced = std::exchange(held, slot);
    return slot;
}

}  // namespace vn::bridge
