/*
 * Holds one cookie jar for the current server and resting jars for others, and mirrors them into a
 * sealed file. Loading reads, unseals and parses the file, then places the jars for the server
 * chosen at start; saving builds the same structure from the live Gate. Functions that change a
 * running gate's sessions take the cookies lock first, the dormant lock inside it, and keep the
 * cookies lock until the save has run, so the file matches one consistent state.
 */
#include "gate/sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/log.h"
#include "common/json.h"
#include "gate/cookie_jar.h"
#include "gate/client_settings.h"
#include "gate/http_client.h"
#include "platform/atomic_file.h"
#include "store/vault.h"

namespace vn::gate {

namespace {

// 16 MiB (16 * 1048576 bytes), applied to the file as stored, before unsealing.
constexpr std::size_t kMaxSessionFile = std::size_t(16) << 20;

ordered_json jar_json(const CookieJar& jar) {
    ordered_json out = ordered_json::object();
    for (const auto& [name, value] : jar) out[name] = value;
    return out;
}

// A cookie that a server could not have set (a CR or LF in its value, say) is dropped: sent, it would
// fail every request, and no Set-Cookie could ever replace it.
std::optional<CookieJar> read_jar(const json& value) {
    // A wrong JSON type rejects the whole jar, and with it the whole file, while an unacceptable
    // cookie is merely left out.
    if (!value.is_object()) return std::nullopt;
    CookieJar jar;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.value().is_string()) return std::nullopt;
        std::string cookie = it.value().get<std::string>();
        if (acceptable_cookie(it.key(), cookie)) jar.emplace(it.key(), std::move(cookie));
    }
    return jar;
}

std::optional<std::map<std::string, CookieJar>> read_resting(const json& value) {
    if (!value.is_object()) return std::nullopt;
    std::map<std::string, CookieJar> resting;
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto jar = read_jar(it.value());
        // One malformed jar refuses the whole set, so a file is never loaded with some of its
        // servers silently missing.
        if (!jar) return std::nullopt;
        resting.emplace(it.key(), std::move(*jar));
    }
    return resting;
}

std::optional<SavedSession> read_parts(const json& server, const json& cookies, const json* resting) {
    if (!server.is_string()) return std::nullopt;
    SavedSession saved;
    saved.server = server.get<std::string>();
    auto jar = read_jar(cookies);
    if (!jar) return std::nullopt;
    saved.cookies = std::move(*jar);
    // A null pointer means the member was absent and leaves the map empty. A member that is
    // present with the JSON value null is not an object and is refused.
    if (resting) {
        auto r = read_resting(*resting);
        if (!r) return std::nullopt;
        saved.resting = std::move(*r);
    }
    return saved;
}

}  // namespace

std::string saved_session_json(const SavedSession& saved) {
    ordered_json doc = ordered_json::object();
    doc["server"] = saved.server;
    doc["cookies"] = jar_json(saved.cookies);
    ordered_json resting = ordered_json::object();
    for (const auto& [server, jar] : saved.resting) resting[server] = jar_json(jar);
    doc["resting"] = std::move(resting);
    return dump_json(doc);
}

std::optional<SavedSession> parse_saved_session(std::string_view json_text) {
    auto doc = parse_json_no_duplicates(json_text);
    if (!doc) return std::nullopt;
    if (doc->is_array()) {
        // Two elements are a server and its cookies without resting jars, a third adds them; one
        // or four are refused.
        if (doc->size() < 2 || doc->size() > 3) return std::nullopt;
        return read_parts((*doc)[0], (*doc)[1], doc->size() == 3 ? &(*doc)[2] : nullptr);
    }
    if (!doc->is_object()) return std::nullopt;
    auto server = doc->find("server");
    auto cookies = doc->find("cookies");
    auto resting = doc->find("resting");
    if (server == doc->end() || cookies == doc->end()) return std::nullopt;
    return read_parts(*server, *cookies, resting == doc->end() ? nullptr : &*resting);
}

std::optional<SavedSession> read_saved_session(const std::filesystem::path& path) {
    // Anything but a regular file of sensible size (a folder, a pipe, a device) counts as no saved
    // session and is left as it is.
    FileRead read = read_regular_file(path, kMaxSessionFile);
    if (read.outcome != FileRead::Outcome::ok) return std::nullopt;
    // A failed unseal looks to the caller just like a missing file.
    auto plain = store::unseal(to_bytes(read.bytes));
    if (!plain) return std::nullopt;
    return parse_saved_session(to_string(*plain));
}

LoadedSessions place_saved_sessions(SavedSession saved, const std::string& chosen_server) {
    LoadedSessions out;
    out.dormant = std::move(saved.resting);
    if (saved.server == chosen_server) {
        out.current = std::move(saved.cookies);
        // The current server never rests while it is current.
        out.dormant.erase(chosen_server);
        return out;
    }
    // With A saved as current, B resting and B chosen, B's jar is taken out and becomes current,
    // then A's goes to rest. If the chosen server has no resting jar, current stays empty.
    if (auto own = out.dormant.find(chosen_server); own != out.dormant.end()) {
        out.current = std::move(own->second);
        out.dormant.erase(own);
    }
    // Should the saved server have a resting entry too, the jar that was current replaces it.
    if (!saved.cookies.empty()) out.dormant.insert_or_assign(saved.server, std::move(saved.cookies));
    return out;
}

LoadedSessions load_saved_session(const std::optional<std::filesystem::path>& path, const std::string& chosen_server) {
    if (!path) return {};
    auto saved = read_saved_session(*path);
    if (!saved) return {};
    return place_saved_sessions(std::move(*saved), chosen_server);
}

Status write_whole_file(const std::filesystem::path& path, ByteView bytes) {
    return platform::write_file_atomically(path, bytes);
}

Status save_session(Gate& gate, const CookieJar& current) {
    if (!gate.session_file) return ok();
    SavedSession saved;
    // Takes the dormant lock itself, for the length of this copy; callers let go of theirs before
    // they save.
    saved.resting = *gate.dormant.lock();
    saved.server = current_server_text(gate);
    saved.cookies = current;
    // Under a key for this run only the file is kept as it is: it may be sealed under the lasting key.
    auto sealed = store::seal_lasting(as_bytes(saved_session_json(saved)));
    if (!sealed) return std::unexpected(sealed.error());
    return write_whole_file(*gate.session_file, *sealed);
}

void save_session_or_log(Gate& gate, const CookieJar& current) {
    // One flag for the whole process. exchange runs only after a failure, so successful saves do
    // not use up the single log line.
    static std::atomic<bool> logged{false};
    if (auto saved = save_session(gate, current); !saved && !logged.exchange(true))
        log_line("saved session not written: " + saved.error().text());
}

std::vector<Url> list_sessions(Gate& gate) {
    std::vector<Url> out;
    // Both locks are held together so that a switch cannot move a jar between the two reads, which
    // would list a server twice or not at all.
    auto jar = gate.cookies.lock();
    auto dormant = gate.dormant.lock();
    if (!jar->empty()) out.push_back(current_server_url(gate));
    for (const auto& [server, cookies] : *dormant) {
        if (cookies.empty()) continue;
        // A key that does not parse is left out of the list but keeps its jar.
        if (auto url = Url::parse(server)) out.push_back(std::move(*url));
    }
    return out;
}

bool has_session(Gate& gate) { return !gate.cookies.lock()->empty(); }

Status reset_session(Gate& gate) {
    auto jar = gate.cookies.lock();
    gate.generation.fetch_add(1);
    jar->clear();
    // The outcome is kept aside so that the device key is dropped even when the save fails.
    Status saved = save_session(gate, *jar);
    set_device_key(gate, nullptr);
    return saved;
}

Status end_all_sessions(Gate& gate) {
    auto jar = gate.cookies.lock();
    gate.generation.fetch_add(1);
    jar->clear();
    // This lock ends with the statement, before save_session takes it again.
    gate.dormant.lock()->clear();
    Status saved = save_session(gate, *jar);
    set_device_key(gate, nullptr);
    return saved;
}

bool switch_current_server(Gate& gate, const Url& url) {
    auto jar = gate.cookies.lock();
    std::string old_text = current_server_text(gate);
    std::string new_text = url.href();
    if (old_text == new_text) return false;
    gate.generation.fetch_add(1);
    {
        // The block ends this lock before the save below, which needs it.
        auto dormant = gate.dormant.lock();
        CookieJar old = std::move(*jar);
        // A moved-from jar has unspecified content; clearing it makes a server without a dormant
        // jar start empty.
        jar->clear();
        if (!old.empty()) dormant->insert_or_assign(old_text, std::move(old));
        auto next = dormant->find(new_text);
        if (next != dormant->end()) {
            *jar = std::move(next->second);
            // Removed so that the server is not current and dormant at once.
            dormant->erase(next);
        }
    }
    // Built before write access is taken, which then lasts only for the assignment.
    auto client = gate.client_factory(new_text);
    *gate.client.write() = std::move(client);
    *gate.server_url.write() = url;
    gate.configured = true;
    gate.clock_synced = false;
    clear_backoff(gate);
    set_device_key(gate, nullptr);
    // Must follow the change of URL: save_session asks the gate for the current server's text and
    // would otherwise store the new jar under the old server. A failed save does not undo the
    // switch.
    save_session_or_log(gate, *jar);
    return true;
}

void drop_dormant_session(Gate& gate, std::string_view server_text) {
    // Held although the current jar does not change, because the save writes that jar as well.
    auto jar = gate.cookies.lock();
    gate.dormant.lock()->erase(std::string(server_text));
    save_session_or_log(gate, *jar);
}

std::shared_ptr<Gate> make_gate(GateOptions options) {
    auto gate = std::make_shared<Gate>();
    gate->session_file = std::move(options.session_file);
    gate->env = std::move(options.env);
    // The default factory copies env.steady when it is created, so env has to be filled first.
    gate->client_factory = options.client_factory ? std::move(options.client_factory)
                                                  : ClientFactory([clock = gate->env.steady](std::string_view url) {
                                                        return build_http_client(url, default_proxy_sources(), clock);
                                                    });
    // Taken before options.server is moved away; client and saved sessions are both chosen by this
    // text.
    std::string text = options.server.href();
    *gate->client.write() = gate->client_factory(text);
    *gate->server_url.write() = std::move(options.server);
    gate->configured = options.configured;
    auto loaded = load_saved_session(gate->session_file, text);
    *gate->cookies.lock() = std::move(loaded.current);
    *gate->dormant.lock() = std::move(loaded.dormant);
    return gate;
}

}  // namespace vn::gate
