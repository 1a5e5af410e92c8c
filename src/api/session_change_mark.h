// One mark in State's session_changes_in_flight for as long as a session change runs: while any mark is
// held the local API answers ordinary requests 409, so none of them sees a half-changed session.
#pragma once
#include "state/state.h"

namespace vn {

class SessionChangeMark {
public:
    explicit SessionChangeMark(State& state, bool active = true) : state_(active ? &state : nullptr) {
        if (state_) state_->session_changes_in_flight.fetch_add(1);
    }
    ~SessionChangeMark() {
        if (state_) state_->session_changes_in_flight.fetch_sub(1);
    }
    SessionChangeMark(const SessionChangeMark&) = delete;
    SessionChangeMark& operator=(const SessionChangeMark&) = delete;

private:
    State* state_;
};

}  // namespace vn
