// The server gateway: the one connection to the user's server. It holds which server is current, the
// session cookies (current and dormant), the HTTP client, the device key that signs proofs, the clock
// offset to the server and the back-off after a failed connection. Built once at start-up, shared by
// every request task and background task.
//
// Lock order: "Sitzung" before "Ruhend", "Server", "Client" and "Geraet"; nothing takes "Sitzung" while
// holding one of the others, and no lock is held across an await. Every raise of `generation` happens
// under "Sitzung".
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_lock.h"
#include "common/result.h"
#include "common/url.h"
#include "gate/cookie_jar.h"
#include "platform/clock.h"
#include "platform/steady_clock.h"

namespace vn::gate {

class HttpClient;
class DeviceKey;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Builds the HTTP client for a server URL text; build_http_client unless a test puts in its own.
using ClientFactory = std::function<std::shared_ptr<HttpClient>(std::string_view server_url)>;

// How long a server that refused a connection or timed out is held back.
inline constexpr std::chrono::seconds kBackoff{20};

struct Gate {
    // Fixed at start-up; none: sessions are not saved.
    std::optional<std::filesystem::path> session_file;
    // The current server; its text (href) keys settings, dormant sessions and comparisons.
    NamedSharedMutex<Url> server_url{"Server"};
    // The shared client for the current server, replaced when the server changes.
    NamedSharedMutex<std::shared_ptr<HttpClient>> client{"Client"};
    // The current server's cookies.
    NamedMutex<CookieJar> cookies{"Sitzung"};
    // The cookies of other servers, by server URL text.
    NamedMutex<std::map<std::string, CookieJar>> dormant{"Ruhend"};
    // The key that signs DPoP proofs for the current server, when it is loaded.
    NamedSharedMutex<std::shared_ptr<const DeviceKey>> dpop_key{"Geraet"};
    // Server time minus local time, whole seconds.
    std::atomic<std::int64_t> clock_offset{0};
    // Raised (under "Sitzung") by every change of the current session; only rises.
    std::atomic<std::uint64_t> generation{0};
    // On the monotonic clock: until when the server counts as unreachable.
    NamedMutex<std::optional<std::chrono::steady_clock::time_point>> unreachable_until{"Erreichbar"};
    // A server was chosen (policy, stored setting or the user); off while the built-in default stands in.
    std::atomic<bool> configured{false};
    // The server's clock was read for the current server.
    std::atomic<bool> clock_synced{false};

    // Injected so that tests control time and trust.
    MonotonicClock monotonic_now = [] { return platform::system_steady_clock()->now(); };
    ClientFactory client_factory;
};

// What start-up knows when it builds the gateway.
struct GateOptions {
    std::optional<std::filesystem::path> session_file;
    Url server;
    bool configured = false;
    ClientFactory client_factory;  // empty: build_http_client
    MonotonicClock monotonic_now;  // empty: the steady clock
};

// Builds the gateway: the client for the server and the sessions saved in `session_file` (a missing,
// unopenable or malformed file means none).
std::shared_ptr<Gate> make_gate(GateOptions options);

// A copy of the current server URL (read lock "Server").
Url current_server_url(Gate& gate);
// Its text form, as settings and dormant sessions use it.
std::string current_server_text(Gate& gate);
// The current client (read lock "Client").
std::shared_ptr<HttpClient> gate_client(Gate& gate);
// Raises the generation under "Sitzung"; yields the new value.
std::uint64_t next_session_generation(Gate& gate);

// True while now lies before `unreachable_until`.
bool server_in_backoff(Gate& gate);
// Connection failures and time-outs hold the server back for 20 s; yields the error unchanged.
Error note_transport_error(Gate& gate, const Error& error);
void clear_backoff(Gate& gate);

// prefix, ":" and the current server URL text ("device_key:https://mail.example/").
std::string server_setting_key(Gate& gate, std::string_view prefix);
// Replaces the key that signs proofs (write lock "Geraet"); none clears it.
void set_device_key(Gate& gate, std::shared_ptr<const DeviceKey> key);
std::shared_ptr<const DeviceKey> current_device_key(Gate& gate);
// Puts the key in only while the session is still `generation` (checked under "Sitzung"), so that a key
// loaded for one server never signs for the next; true when it went in.
bool set_device_key_for_generation(Gate& gate, std::shared_ptr<const DeviceKey> key, std::uint64_t generation);

}  // namespace vn::gate
