// The updater: the background check every six hours, the check and the install behind the desktop
// operations, the release found last, and the rules a package passes before it is written and started.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/json.h"
#include "common/named_lock.h"
#include "common/result.h"
#include "gate/http_client.h"
#include "platform/process.h"
#include "platform/restart.h"
#include "platform/steady_clock.h"

namespace vn {
struct State;
}

namespace vn::desktop {

inline constexpr const char* kRunningVersion = VARNELO_VERSION;  // the project version CMake sets

// The release the last successful check found, with the request settings of that check.
struct PendingUpdate {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // the minisign signature file, decoded from the manifest's base64
    std::optional<std::string> proxy_server;  // the server address the check asked, whose proxy serves the download
};
using PendingUpdateSlot = NamedMutex<std::optional<PendingUpdate>>;

// How the updater reaches the server and the system; start-up fills it, tests replace the parts.
struct UpdaterSetup {
    std::string public_key_file;  // the minisign public-key file (decoded from the configuration's base64)
    std::string running_version = kRunningVersion;
    std::string target;           // the query value "target"
    std::function<std::string()> server_url;
    // The HTTP settings for requests to the server address (user agent, proxy, trust roots); the updater
    // sets the limits. Empty: the gateway's configuration for that address.
    std::function<gate::HttpClientSettings(const std::string& server_url)> client_settings;
    std::chrono::milliseconds request_timeout{60000};  // each whole request, the download included
    std::chrono::seconds stall_limit{30};              // a download that sends nothing this long is refused
    std::shared_ptr<const platform::SteadyClock> clock;  // the stall limit's; empty: the system's steady clock
    std::size_t max_manifest_bytes = 1u << 20;
    std::size_t max_package_bytes = std::size_t(512) << 20;
    // How the verified package is installed: "" a self-contained install (the package, a gzip-compressed
    // tar, replaces the program's folder), "appimage" (it replaces the program's file), "deb" or "rpm"
    // (the system's package installer gets it).
    std::string installer_kind;
    // The installed program, started anew after the install; its folder is the self-contained install.
    std::filesystem::path program;
    // deb and rpm: a private folder (0700) for the verified package, its file name there (the kind's
    // suffix included), and the package installer, run to its end with the package's path last.
    std::function<Result<std::filesystem::path>()> package_folder;
    std::string package_name = "varnelo-mail-update";
    std::shared_ptr<platform::ProcessRunner> runner;
    std::vector<std::string> installer_command;
    std::function<void()> clean_up_before_exit;
    // Ends the program, which then starts the request's program anew with its own arguments.
    std::function<void(platform::RestartRequest request)> restart;
};

// The build's installer kind (VARNELO_INSTALLER_KIND).
std::string build_installer_kind();

// The package's file name for this build's installer kind.
std::string build_package_name();

// The update target of this build: the platform and architecture words and the installer kind's suffix.
std::string build_update_target();

// The check address: the server's scheme, host and port, the path "/api/app/update" and the query; none
// when it cannot be built.
std::optional<std::string> update_check_url(const std::string& server_url, const std::string& channel,
                                            const std::string& target, const std::string& running_version);

asio::awaitable<json> check_for_update(std::shared_ptr<const UpdaterSetup> setup, std::string channel,
                                       std::shared_ptr<PendingUpdateSlot> pending);
asio::awaitable<json> install_update(std::shared_ptr<const UpdaterSetup> setup, std::shared_ptr<PendingUpdateSlot> pending);

struct UpdateLoopOptions {
    // Waits the given time; false ends the loop (tests stop it so). The program's wait always goes on.
    std::function<asio::awaitable<bool>(std::chrono::seconds)> wait;
};
UpdateLoopOptions default_update_loop_options();

// The background check: nothing when updates are off; else first after 60 s, then every 21600 s, while a
// server is configured; a found release queues an "update" event.
asio::awaitable<void> run_update_check_loop(std::shared_ptr<State> state, UpdateLoopOptions options);

}  // namespace vn::desktop
