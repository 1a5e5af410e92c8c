// The real program over its pipe, pointed at a fake Varnelo server: its own runtime, data and
// configuration folders, the fake's CA as its trust root, and, when a test needs the vault's key to last
// from one start to the next, a D-Bus session of its own with gnome-keyring in it.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/json.h"
#include "fakes/varnelo_server.h"
#include "platform/child_process.h"
#include "platform/registry.h"
#include "testkit.h"

namespace vn::test {

// A private session bus (dbus-daemon on a socket in the folder) and gnome-keyring's Secret Service on it,
// unlocked (as a login that unlocks it) or locked, with its keyrings below the folder. Both are children of
// the test and end with it.
class KeyringSession {
public:
    static constexpr const char* kPassword = "pruefung";

    explicit KeyringSession(const std::filesystem::path& root, bool unlocked = true) : root_(root) {
        std::filesystem::create_directories(root_ / "keyring-data");
        std::filesystem::create_directories(root_ / "keyring-run");
        std::filesystem::permissions(root_ / "keyring-run", std::filesystem::perms::owner_all);
        // The keyring's prompts (started by the bus) find no display: each is over at once, as a cancel.
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (root_ / "bus").string(),
                                     "--print-address=1"},
            std::vector<std::string>{"DISPLAY=", "WAYLAND_DISPLAY="});
        auto address = bus_->read_line(std::chrono::seconds(20));
        if (!address || address->empty()) {
            error_ = "dbus-daemon gave no address";
            return;
        }
        address_ = *address;
        // In the foreground it stays our child, so that it ends with the test; it takes the password on
        // its input and serves once its name shows on the bus.
        std::vector<std::string> daemon{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (unlocked) daemon.push_back("--unlock");
        keyring_ = std::make_unique<ChildProcess>(daemon,
            std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + root_.string(),
                                     "XDG_DATA_HOME=" + (root_ / "keyring-data").string(),
                                     "XDG_RUNTIME_DIR=" + (root_ / "keyring-run").string()});
        if (unlocked) keyring_->write(kPassword);
        keyring_->close_input();
        auto waited = run_process({"gdbus", "wait", "--address", address_, "--timeout", "30", "org.freedesktop.secrets"});
        if (waited.exit_code != 0) {
            error_ = "no Secret Service on the bus: " + waited.out;
            return;
        }
        serving_ = true;
    }
    ~KeyringSession() {
        keyring_.reset();  // each child is killed and reaped
        bus_.reset();
    }
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    bool ok() const { return serving_; }
    // Unlocks the login keyring with its password while it runs, the way the keyring's own tests do
    // (its internal interface, over a plain session); the tool's output, empty on success.
    std::string unlock() const {
        const char* script = R"PY(
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
service = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
_, session = service.OpenSession("plain", dbus.String("", variant_level=1), dbus_interface="org.freedesktop.Secret.Service")
secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(sys.argv[2].encode()), "text/plain"))
service.UnlockWithMasterPassword(dbus.ObjectPath("/org/freedesktop/secrets/collection/login"), secret,
                                 dbus_interface="org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
)PY";
        auto r = run_process({"/usr/bin/python3", "-c", script, address_, kPassword});
        return r.exit_code == 0 ? std::string() : "unlock failed: " + r.out;
    }
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

private:
    std::filesystem::path root_;
    std::unique_ptr<ChildProcess> bus_;
    std::string address_;
    std::unique_ptr<ChildProcess> keyring_;
    std::string error_;
    bool serving_ = false;
};

// The folders of one user of the program, and what the program is told through its environment.
struct ProgramHome {
    TempDir root;
    std::string trust_file;       // SSL_CERT_FILE
    std::string bus = "disabled:";  // DBUS_SESSION_BUS_ADDRESS
    std::string host_map;           // VARNELO_TEST_HOST_MAP (read by test builds only)
    std::string clock;              // VARNELO_TEST_CLOCK ("step": the test steps the waits; test builds only)
    std::vector<std::string> more_env;  // further "NAME=value" entries (TMPDIR, PATH …)
    std::string stderr_file;            // when set, the program's standard error is appended to it

    ProgramHome() { std::filesystem::create_directories(root / "run"); }
    std::filesystem::path data() const { return root / "data"; }
    std::filesystem::path app_data() const { return data() / "com.varnelo.mail"; }
    std::filesystem::path session_file() const { return app_data() / "sitzung.bin"; }
    std::vector<std::string> env() const {
        std::vector<std::string> e{"XDG_RUNTIME_DIR=" + (root / "run").string(), "XDG_DATA_HOME=" + data().string(),
                                   "XDG_CONFIG_HOME=" + (root / "config").string(), "HOME=" + root.path().string(),
                                   "DBUS_SESSION_BUS_ADDRESS=" + bus};
        if (!trust_file.empty()) e.push_back("SSL_CERT_FILE=" + trust_file);
        if (!host_map.empty()) e.push_back("VARNELO_TEST_HOST_MAP=" + host_map);
        if (!clock.empty()) e.push_back("VARNELO_TEST_CLOCK=" + clock);
        if (!stderr_file.empty()) e.push_back("VARNELO_TEST_STDERR=" + stderr_file);
        e.insert(e.end(), more_env.begin(), more_env.end());
        return e;
    }
    // The fake's URL as the administrator's fixed server, in the registry stand-in's policy key.
    void set_policy_server(const std::string& url) {
        platform::FileRegistry reg(root / "config" / "com.varnelo.mail" / "registry.json", root / "no-machine-hive.json");
        auto key = reg.create_key(platform::RegRoot::current_user, "SOFTWARE\\Policies\\Varnelo\\Mail",
                                  platform::KEY_ALL_ACCESS);
        ASSERT_TRUE(key);
        ASSERT_TRUE(reg.set_value(*key, "ServerUrl", platform::reg_sz(url)));
    }
    // Takes the administrator's server away again.
    void clear_policies() {
        std::filesystem::remove(root / "config" / "com.varnelo.mail" / "registry.json");
    }
    // Trusts the fake's CA and names it as the administrator's server.
    void serve_from(const FakeVarneloServer& server) {
        trust_file = server.ca_file().string();
        set_policy_server(server.url());
    }
    std::string sql(const std::string& statement) const {
        // The running program may hold the write lock for a moment (its cache writes are batched):
        // the shell waits for it as the program's own connections do.
        auto r = run_process({"sqlite3", "-cmd", ".timeout 10000", (app_data() / "offline.db").string(), statement});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return r.out;
    }
};

// The headers of a request from the program's own page.
inline HeaderPairs page_headers() { return {{"X-Varnelo-App", "1"}, {"Content-Type", "application/json"}}; }

// An answer of the program to a "request" line.
struct PipeAnswer {
    int status = 0;
    HeaderPairs headers;
    std::string body;
};

class PipeProgram {
public:
    // Further start arguments follow the shell option.
    explicit PipeProgram(const ProgramHome& home, const std::vector<std::string>& args = {})
        : child_(program_argv(home, args), home.env()) {
        ready_ = child_.read_until("{\"op\":\"ready\"}", &skipped_).has_value();
    }
    bool ready() const { return ready_; }

    // One request of window "main"'s web view to the program's scheme; waits for its answer (other lines
    // on the way are skipped).
    PipeAnswer request(const std::string& method, const std::string& path, const HeaderPairs& headers,
                       const std::string& body = {}) {
        int id = send_request(method, path, headers, body);
        PipeAnswer answer;
        if (id < 0) {
            ADD_FAILURE() << "the program took no more input";
            return answer;
        }
        auto got = child_.read_until("{\"op\":\"response\",\"id\":" + std::to_string(id) + ",", &skipped_);
        if (!got) {
            ADD_FAILURE() << "no answer to " << method << " " << path;
            return answer;
        }
        return parse_answer(*got);
    }

    // Writes the request line without waiting for its answer; its id, or -1 when the program took no input.
    int send_request(const std::string& method, const std::string& path, const HeaderPairs& headers,
                     const std::string& body = {}) {
        int id = ++next_id_;
        ordered_json list = ordered_json::array();
        for (const auto& [n, v] : headers) list.push_back(ordered_json::array({n, v}));
        ordered_json line;
        line["op"] = "request";
        line["id"] = id;
        line["window"] = "main";
        line["method"] = method;
        line["uri"] = "https://varnelo-app-ui.localhost" + path;
        line["headers"] = list;
        line["body"] = base64_encode(std::string_view(body));
        return child_.write_line(dump_json(line)) ? id : -1;
    }

    // A "response" line as the answer it carries.
    static PipeAnswer parse_answer(const std::string& text) {
        PipeAnswer answer;
        auto parsed = parse_ordered_json(text);
        if (!parsed) {
            ADD_FAILURE() << text;
            return answer;
        }
        answer.status = (*parsed)["status"].get<int>();
        for (const auto& h : (*parsed)["headers"]) answer.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        auto decoded = base64_decode((*parsed)["body"].get<std::string>());
        if (decoded) answer.body = to_string(*decoded);
        return answer;
    }

    ChildProcess& child() { return child_; }

    // The next output line that contains `needle`: the first such line passed over while waiting for
    // something else, else the next one read (the lines on the way are kept for later).
    std::optional<std::string> next_line_with(const std::string& needle) {
        for (auto it = skipped_.begin(); it != skipped_.end(); ++it) {
            if (it->find(needle) == std::string::npos) continue;
            std::string line = std::move(*it);
            skipped_.erase(it);
            return line;
        }
        return child_.read_until(needle, &skipped_);
    }

    // The events the page takes once `after` was written (none: at once): each queued event wakes the
    // page, and the events of one hand-over may be queued one by one after its line, so they are fetched
    // at every wake-up until `count` have come. A wake-up read before `after` costs one fetch more.
    json take_app_events(std::size_t count, const std::string& after = {}) {
        json taken = json::array();
        if (!after.empty() && !next_line_with(after)) {
            ADD_FAILURE() << "no " << after;
            return taken;
        }
        while (taken.size() < count) {
            if (!next_line_with("vn:app-events")) {
                ADD_FAILURE() << "the page was not woken for " << count << " events, it has " << taken.dump();
                break;
            }
            auto fetched = app_events();
            if (!fetched) break;
            for (auto& e : *fetched) taken.push_back(std::move(e));
        }
        return taken;
    }

    // One fetch of the events waiting for the page, as the page makes it; none when it failed.
    std::optional<json> app_events() {
        auto answer = request("POST", "/app/events", page_headers(), "{}");
        EXPECT_EQ(answer.status, 200);
        auto parsed = parse_json(answer.body);
        if (!parsed || !parsed->is_array()) {
            ADD_FAILURE() << answer.body;
            return std::nullopt;
        }
        return std::move(*parsed);
    }

    // Ends the program the way a closed pipe does; its exit code.
    int quit() {
        child_.close_input();
        EXPECT_TRUE(child_.read_until("{\"op\":\"exit\""));
        return child_.wait();
    }

private:
    static std::vector<std::string> program_argv(const ProgramHome& home, const std::vector<std::string>& args) {
        std::vector<std::string> argv{binary_path(), "--shell=pipe"};
        if (!home.stderr_file.empty())
            argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>>\"$VARNELO_TEST_STDERR\""});
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    ChildProcess child_;
    bool ready_ = false;
    int next_id_ = 0;
    std::vector<std::string> skipped_;  // output lines passed over while waiting for others
};

}  // namespace vn::test
