// The queue of application events for the page ("Ereignisse") and the handle of the desktop operations
// ("Schale"), both in State. Neither lock is held while a desktop operation runs.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "state/app_event.h"
#include "state/desktop_hooks.h"

namespace vn {

struct State;

// At most this many events wait; past that the oldest "changed" event goes (the oldest of all when none is).
inline constexpr std::size_t kMaxPendingEvents = 1000;
// Appends the event and then wakes the page (signal_app_events); any thread.
void push_app_event(State& state, AppEvent event);

// Every pending event, oldest first; the queue is empty afterwards.
std::vector<AppEvent> take_app_events(State& state);

}  // namespace vn
