/*
 * Finds or creates the slot of an account and shuts all slots down on quit. Shutdown sets the stop
 * flag, wakes the running requests through their stop functions, then takes each slot's lock to
 * end its session. Slots are copied out of the map first, so its lock is not held while stopping
 * or waiting.
 */
#include "bridge/private_sessions.h"

#include <future>
#include <vector>

#include "common/runtime.h"
#include "state/state.h"

namespace vn::bridge {

namespace {

std::vector<std::shared_ptr<PrivateSlot>> all_slots(State& state) {
    std::vector<std::shared_ptr<PrivateSlot>> slots;
    auto sessions = state.private_sessions.lock();
    for (auto& [id, held] : *sessions)
        if (auto slot = std::dynamic_pointer_cast<PrivateSlot>(held)) slots.push_back(std::move(slot));
    return slots;
}

// Takes each account's lock in turn (the cancelled requests let go of theirs soon) and ends its session
// on the run time.
asio::awaitable<void> close_sessions(std::vector<std::shared_ptr<PrivateSlot>> slots) {
    for (auto& slot : slots) {
        AsyncLock held = co_await slot->mutex.lock();
        slot->entry.session.reset();
    }
}

}  // namespace

std::shared_ptr<PrivateSlot> private_slot(State& state, Account account) {
    std::shared_ptr<PrivateSession> replaced;  // ends after the map's lock is released
    auto sessions = state.private_sessions.lock();
    // A missing account gets a null entry here, which fails the cast below just as a session of
    // another type does; both are replaced by a new slot.
    auto& held = (*sessions)[account.id];
    if (auto slot = std::dynamic_pointer_cast<PrivateSlot>(held)) return slot;
    auto slot = std::make_shared<PrivateSlot>(std::move(account));
    replaced = std::exchange(held, slot);
    return slot;
}

void stop_private_requests(State& state) {
    // Set before the stop functions are called: a request that installs its own too late for the
    // loop finds the flag when it checks afterwards.
    state.private_requests_stopped = true;
    for (auto& slot : all_slots(state)) {
        std::lock_guard guard(slot->stop_mutex);
        if (slot->stop) slot->stop();
    }
}

bool close_private_sessions(const std::shared_ptr<State>& state, Runtime& runtime, std::chrono::milliseconds limit) {
    stop_private_requests(*state);
    auto done = start_on(runtime, close_sessions(all_slots(*state)));
    return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace vn::bridge
