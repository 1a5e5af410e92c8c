// The sessions the gateway holds (the current server's cookies and those of dormant servers), the switch
// of the current server, and the saved-session file "sitzung.bin" that keeps them across restarts.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "common/url.h"
#include "gate/cookie_jar.h"
#include "gate/gate.h"

namespace vn::gate {

inline constexpr const char* kSessionFileName = "sitzung.bin";

// The content of "sitzung.bin" before sealing.
struct SavedSession {
    std::string server;                         // the current server URL text
    CookieJar cookies;                          // the current server's cookies
    std::map<std::string, CookieJar> resting;   // dormant servers' cookies by URL text
    bool operator==(const SavedSession&) const = default;
};

// {"server":…,"cookies":{…},"resting":{…}}, compact, in this member order.
std::string saved_session_json(const SavedSession& saved);
// The reader: "server" and "cookies" required, "resting" optional, other members skipped, a member given
// twice refused; the three values may also come as an array in that order.
std::optional<SavedSession> parse_saved_session(std::string_view json_text);

// Reads, unseals and parses the file; none on any failure.
std::optional<SavedSession> read_saved_session(const std::filesystem::path& path);

// The sessions a new gateway starts with.
struct LoadedSessions {
    CookieJar current;
    std::map<std::string, CookieJar> dormant;
    bool operator==(const LoadedSessions&) const = default;
};

// Where saved sessions go for the server chosen at start-up (its URL text): the saved current jar when the
// saved server is that one; otherwise the chosen server's resting jar becomes current and the saved
// current jar, when not empty, rests under the saved server.
LoadedSessions place_saved_sessions(SavedSession saved, const std::string& chosen_server);

// Reads "sitzung.bin" for the chosen server; no path, an unreadable, unopenable or malformed file all
// mean no saved sessions (both empty). Never fails and never changes the file.
LoadedSessions load_saved_session(const std::optional<std::filesystem::path>& path, const std::string& chosen_server);

// Replaces the file atomically: a temporary file in the same folder (0600), fsync, rename, fsync of the
// folder. A crash leaves either the old file or the new one.
Status write_whole_file(const std::filesystem::path& path, ByteView bytes);

// Writes "sitzung.bin" with the given current jar; the caller holds "Sitzung". Does nothing (ok) without a
// file path. While the vault runs on a key for this run only nothing is written and the refusal
// ("vault_ephemeral") is the outcome: the file may be sealed under the lasting key that a later start gets
// back. Callers that answer a request report a failure in their answer.
[[nodiscard]] Status save_session(Gate& gate, const CookieJar& current);
// The same for callers that answer nothing: the first failure of the run is logged.
void save_session_or_log(Gate& gate, const CookieJar& current);

// Servers holding a session: the current one when its jar is not empty, then every dormant server with a
// non-empty jar whose key reads as a URL, in key order.
std::vector<Url> list_sessions(Gate& gate);
// True when the current jar is not empty.
bool has_session(Gate& gate);
// Ends every session, the current one and every dormant one, in one hold of "Sitzung": raises the
// generation, empties both, saves, drops the device key. The outcome is the save's.
Status end_all_sessions(Gate& gate);
// Ends the current server's session: raises the generation, empties the jar, saves, drops the device key.
// The outcome is the save's.
Status reset_session(Gate& gate);

// The gateway's half of a server switch, all under "Sitzung": the current jar rests under the old server
// (when not empty), the new server's dormant jar becomes current, a new client, the new URL, configured,
// clock not synced, no back-off, no device key, and the sessions saved. Nothing changes (false) when the
// URL is the current one.
bool switch_current_server(Gate& gate, const Url& url);

// Removes a dormant server's jar and saves the sessions.
void drop_dormant_session(Gate& gate, std::string_view server_text);

}  // namespace vn::gate
