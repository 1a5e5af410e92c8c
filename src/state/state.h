// State: the local API's shared object, built once at start-up and shared by every request task and
// background task. Each mutable part sits behind its own named lock or is atomic.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/named_lock.h"
#include "common/policies.h"
#include "common/url.h"
#include "gate/gate.h"
#include "platform/env.h"
#include "state/app_event.h"
#include "state/desktop_hooks.h"
#include "store/offline_store.h"

namespace vn {

namespace bridge {
class PrivateSession;
}

// The current server account as the local API knows it: its AccountKey (empty when none) and the
// gateway's session generation recorded when it was set.
struct CurrentAccount {
    std::string key;
    std::uint64_t generation = 0;
};

// The outbox replay in progress, if any: a trigger that comes while one runs is handed its outcome
// (the rows sent) through its waiter instead of starting a second run.
struct OutboxReplayFlight {
    bool running = false;
    std::vector<std::function<void(std::size_t)>> waiters;
};

// The shape of the interface's latest full message fetch: its one email id and the whole request body.
struct PrefetchTemplate {
    std::string id;
    Bytes body;
};

// By AccountKey, "|" and a lower-cased address: the instant before which the server is not asked again
// for that recipient's certificates (on the gateway's monotonic clock). Entries are only added or moved,
// never removed.
using RecipientQueries = std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;

struct State {
    explicit State(Policies policies_, std::shared_ptr<store::OfflineStore> store_)
        : policies(std::move(policies_)), store(std::move(store_)) {}

    const Policies policies;
    const std::shared_ptr<store::OfflineStore> store;
    // The server gateway; set by start-up right after construction and never replaced.
    std::shared_ptr<gate::Gate> gate;
    // The cached sessions of private accounts by account id (the bridge's IMAP sessions derive from
    // bridge::PrivateSession); pruned when accounts go.
    NamedMutex<std::map<std::string, std::shared_ptr<bridge::PrivateSession>>> private_sessions{"Privatsitzungen"};
    // Set once the program ends: no private request starts its work any more.
    std::atomic<bool> private_requests_stopped{false};
    // Set once the program begins to end: long local work (an import scan) answers at once.
    std::atomic<bool> ending{false};
    // The server to return to when adding a session is abandoned.
    NamedMutex<std::optional<Url>> return_server{"Rueckweg"};

    // Separate from the store's own "Konto"; written by activate_account.
    NamedMutex<CurrentAccount> account{"Konto"};
    // The host whose device binding the server revoked.
    NamedMutex<std::optional<std::string>> revoked_host{"Sperre"};
    // The e-mail address offered at the next sign-in.
    NamedMutex<std::optional<std::string>> next_address{"Adresse"};

    std::atomic<bool> online{true};
    std::atomic<bool> background{true};  // off only when the setting "background" is exactly "0"
    std::atomic<bool> revoked{false};
    std::atomic<bool> show_start_after_sign_out{false};
    std::atomic<bool> show_mail_after_sign_out{false};
    std::atomic<bool> further_account{false};
    std::atomic<bool> prefetch_running{false};
    std::atomic<bool> outbox_notice_shown{false};
    // While above 0 the local API answers other requests 409 {"error":"session_changed"}.
    std::atomic<std::uint64_t> session_changes_in_flight{0};

    NamedMutex<OutboxReplayFlight> outbox_replay{"Ausgang"};
    // Replaced by each later qualifying fetch, never cleared.
    NamedMutex<std::optional<PrefetchTemplate>> prefetch_template{"Vorlage"};
    // Start-up's (the gateway's holds the same): the outbox loop's interval and the prefetch's pause wait on
    // its steady clock, the key tools start through its runner.
    platform::Env env;
    NamedMutex<RecipientQueries> recipient_queries{"Abfragen"};

    // Application events waiting for the page, oldest first; held only for an append or the take.
    NamedMutex<std::vector<AppEvent>> events{"Ereignisse"};
    // The desktop operations: the do-nothing set until start-up installs the desktop one. Held only
    // while a reference is copied out.
    NamedSharedMutex<std::shared_ptr<DesktopHooks>> desktop_hooks{"Schale", std::make_shared<InertDesktopHooks>()};
};

}  // namespace vn
