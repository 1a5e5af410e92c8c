#include "api/events.h"

#include <algorithm>
#include <utility>

#include "state/state.h"

namespace vn {

void push_app_event(State& state, AppEvent event) {
    state.events.with([&](std::vector<AppEvent>& pending) {
        // A page that does not take its events must not grow the list without end. A "changed" event
        // only asks for a reload, which a later one asks for too: those go first.
        if (pending.size() >= kMaxPendingEvents) {
            auto oldest = std::find_if(pending.begin(), pending.end(), [](const AppEvent& e) {
                return e.is_object() && json_string(e, "kind") == "changed";
            });
            pending.erase(oldest != pending.end() ? oldest : pending.begin());
        }
        pending.push_back(std::move(event));
    });
    // Outside the lock: the desktop set waits for the web view, and a producer must not block others then.
    get_desktop_hooks(state)->signal_app_events();
}

std::vector<AppEvent> take_app_events(State& state) {
    std::vector<AppEvent> taken;
    state.events.with([&](std::vector<AppEvent>& pending) { taken.swap(pending); });
    return taken;
}

}  // namespace vn
