// The bridge's session slots: one per private account in State::private_sessions, each an account
// entry behind an async lock held for a whole request, so that all requests of one account run one
// after another while requests of different accounts run side by side.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "bridge/imap_session.h"
#include "bridge/private_accounts.h"
#include "common/async_mutex.h"

namespace vn {
class Runtime;
}

namespace vn::bridge {

class PrivateSlot final : public PrivateSession {
public:
    explicit PrivateSlot(Account account) { entry.account = std::move(account); }

    AsyncMutex mutex;
    PrivateAccountEntry entry;  // used only while `mutex` is held

    // Stops the request that holds `mutex`, when one runs; set and cleared by that request.
    std::mutex stop_mutex;
    std::function<void()> stop;
};

// The text of the failure a private request gets when the program ends while it waits.
inline constexpr const char* kProgramEnding = "Programm wird beendet";

// The account's slot, created from `account` when there is none (the record is dropped when there is).
// The map's lock is held only for the look-up or insertion, never across an await.
std::shared_ptr<PrivateSlot> private_slot(State& state, Account account);

// On quit: no private request starts its work any more, and those at work are cancelled, so that each
// is answered at once (as a request the server could not answer) instead of after its time limit.
void stop_private_requests(State& state);

// Stops the private requests and closes every account's IMAP session while the run time's loops still
// run: a session or a lock left to the loops' end would be torn down into loops already gone. Waits at
// most `limit` for the requests to let go of their accounts; returns whether all sessions were closed.
// Called from a thread that is not one of the run time's.
bool close_private_sessions(const std::shared_ptr<State>& state, Runtime& runtime, std::chrono::milliseconds limit);

}  // namespace vn::bridge
