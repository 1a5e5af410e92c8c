// The one-time setup step that runs on the main thread when the shell's loop starts: data folder,
// policies, offline store, server choice, gateway and State, desktop operations, background tasks, tray,
// window "main" with its close handling, and last the program's own start arguments.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/runtime.h"
#include "gate/gate.h"
#include "platform/desktop_session.h"
#include "platform/env.h"
#include "platform/file_revealer.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "platform/notifier.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "shell/policies.h"

namespace vn {
struct State;
}

namespace vn::shell {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kMainWindowUrl = "https://varnelo-app-ui.localhost/mail";
inline constexpr const char* kSessionFileName = "sitzung.bin";
inline constexpr const char* kNoGpuBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-gpu";

// The facts of the platform that the setup reads; tests replace them.
struct StartupPlatform {
    // The program's one Env, handed down to the gateway, State and the desktop operations; its variables
    // give the data and temporary folders.
    platform::Env env;
    std::shared_ptr<platform::Registry> registry;         // none: the user's and the machine's hive files
    InstallProbe install_probe;
    std::shared_ptr<platform::Notifier> notifier;  // none: the shell's own (Shell::notifier)
    std::shared_ptr<platform::Launcher> launcher;  // none: the shell's own (Shell::launcher)
    std::function<bool()> remote_session = [] { return false; };  // a remote-desktop session; never on Linux
    gate::ClientFactory client_factory;  // none: build_http_client, its limits on env's steady clock
    // The download folder; none: platform::download_folder of `env`.
    std::function<std::optional<std::filesystem::path>()> download_folder;
    std::shared_ptr<platform::FileRevealer> file_revealer;  // none: the shell's own (Shell::file_revealer)
    std::shared_ptr<platform::DesktopSession> desktop_session;  // none: desktop entries, xdg-mime and D-Bus
};

// The steps that other parts of the program do. An empty one is not done at all.
struct StartupDuties {
    std::function<void(Runtime&, std::shared_ptr<State>)> run_update_check_loop;
    std::function<void(Runtime&, std::shared_ptr<State>)> run_push_stream;
    std::function<void(Runtime&, std::shared_ptr<State>)> outbox_flush_loop;
    std::function<Status(const platform::Env&)> register_mail_client;
    std::function<void(platform::Shell&, const std::vector<std::string>&)> classify_launch_arguments;
};

// The duties as the program has them today.
StartupDuties program_duties();

// `args` is the whole command line, program path first. An error is fatal: "Speicher: " and the database's
// error when "offline.db" cannot be opened, or the shell's error when window "main" cannot be created.
// The shell's managed state must hold the Runtime; the generated configuration, when it is there, gives
// the tray its icon.
Status setup_app(platform::Shell& shell, const std::vector<std::string>& args, StartupPlatform platform,
                 StartupDuties duties);
Status setup_app(platform::Shell& shell, const std::vector<std::string>& args);

}  // namespace vn::shell
