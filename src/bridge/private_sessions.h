// The bridge's session slots: one per private account in State::private_sessions, each an account
// entry behind an async lock held for a whole request, so that all requests of one account run one
// after another while requests of different accounts run side by side.
#pragma once
#include <memory>

#include "bridge/imap_session.h"
#include "bridge/private_accounts.h"
#include "common/async_mutex.h"

namespace vn::bridge {

class PrivateSlot final : public PrivateSession {
public:
    explicit PrivateSlot(Account account) { entry.account = std::move(account); }

    AsyncMutex mutex;
    PrivateAccountEntry entry;  // used only while `mutex` is held
};

// The account's slot, created from `account` when there is none (the record is dropped when there is).
// The map's lock is held only for the look-up or insertion, never across an await.
std::shared_ptr<PrivateSlot> private_slot(State& state, Account account);

}  // namespace vn::bridge
