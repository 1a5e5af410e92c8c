#include "shell/startup.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "api/account_state.h"
#include "api/commands.h"
#include "api/events.h"
#include "api/outbox.h"
#include "api/push_stream.h"
#include "bridge/private_sessions.h"
#include "common/encoding.h"
#include "common/fail_fast.h"
#include "common/files.h"
#include "desktop/desktop_ops.h"
#include "desktop/desktop_setup.h"
#include "desktop/generated_config.h"
#include "desktop/import_commands.h"
#include "desktop/launch.h"
#include "desktop/notifications.h"
#include "desktop/window_title.h"
#include "gate/device_binding.h"
#include "gate/http_client.h"
#include "gate/server_address.h"
#include "platform/file_revealer.h"
#include "secure/keys/user_store.h"
#include "shell/new_window.h"
#include "shell/server_choice.h"
#include "shell/test_waits.h"
#include "shell/tray.h"
#include "shell/window_events.h"
#include "state/state.h"
#include "store/offline_store.h"
#include "store/sealed_settings.h"
#include "store/settings.h"
#include "store/vault.h"

namespace vn::shell {

namespace {

std::shared_ptr<State> managed(platform::Shell& shell) { return shell.state<State>(); }

// The data folder, where there is one. A folder of another user, or one that others may write, is never
// used: its files could be planted.
Result<std::optional<std::filesystem::path>> private_data_folder(const platform::EnvReader& env) {
    auto data_folder = platform::app_data_folder(env);
    if (!data_folder) return std::optional<std::filesystem::path>{};
    if (auto made = platform::create_private_folder(*data_folder); !made) return fail_coded(ErrorKind::store, "Speicher", made.error().message);
    return data_folder;
}

// The policies, with the machine-wide installation switching updates off.
Policies startup_policies(StartupPlatform& platform) {
    if (!platform.registry)
        platform.registry = std::make_shared<platform::FileRegistry>(platform::FileRegistry::default_user_hive(),
                                                                     platform::FileRegistry::default_machine_hive());
    return load_policies(*platform.registry, platform.install_probe);
}

// Without a data folder the offline store lives in this user's own folder below the temporary one, never
// in the shared folder itself.
Result<std::shared_ptr<store::OfflineStore>> open_store(const std::optional<std::filesystem::path>& data_folder,
                                                        const platform::EnvReader& env, const Policies& policies) {
    std::filesystem::path store_folder;
    if (data_folder) {
        store_folder = *data_folder;
    } else {
        auto temp = platform::private_temp_folder(env);
        if (!temp) return fail_coded(ErrorKind::store, "Speicher", temp.error().message);
        store_folder = *temp;
    }
    auto opened = store::open_offline_store(store_folder, policies.cache_max_mb);
    if (!opened) return fail_coded(ErrorKind::store, "Speicher", opened.error().message);
    return *opened;
}

// The vault key is decided once, here, before anything is sealed or opened: a request never waits on the
// keyring's dialog, and a key that would not open what is stored is never replaced by a new one.
void decide_vault_key(const std::shared_ptr<store::OfflineStore>& store, const std::optional<std::filesystem::path>& data_folder) {
    std::optional<std::filesystem::path> session_file;
    if (data_folder) session_file = *data_folder / kSessionFileName;
    auto& vault = store::process_vault();
    vault.set_sealed_samples([weak = std::weak_ptr<store::OfflineStore>(store), session_file] {
        std::vector<Bytes> samples;
        if (auto s = weak.lock()) samples = store::sealed_samples(*s);
        if (session_file) {
            FileRead read = read_regular_file(*session_file, std::size_t(1) << 24);
            if (read.outcome == FileRead::Outcome::ok) samples.push_back(to_bytes(read.bytes));
        }
        return samples;
    });
    vault.load();
}

std::shared_ptr<gate::Gate> open_gateway(const std::optional<std::filesystem::path>& data_folder,
                                         const ServerChoice& choice, const StartupPlatform& platform) {
    gate::GateOptions options;
    if (data_folder) options.session_file = *data_folder / kSessionFileName;
    options.server = choice.url;
    options.configured = choice.known;
    options.client_factory = platform.client_factory;
    std::shared_ptr<gate::Gate> gate = gate::make_gate(std::move(options));
    if (!gate::gate_client(*gate)) fail_fast("HTTP-Client");
    return gate;
}

// A new server wipes what belonged to the old one; a known server is remembered.
std::shared_ptr<State> make_state(const Policies& policies, std::shared_ptr<store::OfflineStore> store,
                                  std::shared_ptr<gate::Gate> gate, const ServerChoice& choice) {
    auto background = store::get_setting(*store, "background");
    auto state = std::make_shared<State>(policies, store);
    state->gate = std::move(gate);
    state->background = !(background && *background == "0");
    if (choice.changed) (void)wipe_for_server_change(*state);
    if (choice.known) store::log_unwritten("server choice", store::set_setting(*store, "server", choice.url.href()));
    return state;
}

// What the desktop operations and the tray reach once start-up is done, through the shell's registry.
desktop::NotificationTargets notification_targets(platform::Shell& shell) {
    desktop::NotificationTargets targets;
    targets.bring_main_window_forward = [&shell] {
        // A notifier may call from its own thread; the main thread does not wait for it.
        shell.run_on_main([&shell] { desktop::bring_main_window_forward(shell); });
    };
    targets.push_app_event = [&shell](json event) {
        if (auto s = managed(shell)) push_app_event(*s, std::move(event));
    };
    return targets;
}

// The desktop operations, with the notifier and launcher the test gave or else the shell's own. The
// launcher chosen, for the rest of start-up.
std::shared_ptr<platform::Launcher> install_desktop_operations(platform::Shell& shell, State& state,
                                                               const StartupPlatform& platform,
                                                               const desktop::NotificationTargets& targets) {
    desktop::DesktopOpsParts parts;
    parts.notifier = platform.notifier ? platform.notifier : shell.notifier();
    parts.notification_action = desktop::make_notification_action_callback(targets);
    parts.launcher = platform.launcher ? platform.launcher : shell.launcher();
    parts.pending_update = std::make_shared<desktop::PendingUpdateSlot>("Update");
    parts.updater = desktop::program_updater_setup(shell, state.gate, platform.env);
    parts.registry = platform.registry;
    parts.session = platform.desktop_session;
    if (!parts.session)
        parts.session = std::make_shared<platform::LinuxDesktopSession>(platform.env, std::make_shared<platform::LinuxProcessRunner>());
    // Showing a notification may wait for the desktop; it runs on the run time's blocking pool.
    if (auto runtime = shell.state<Runtime>()) {
        parts.run_detached = [weak = std::weak_ptr<Runtime>(runtime)](std::function<void()> task) {
            if (auto rt = weak.lock()) asio::post(rt->blocking_pool(), std::move(task));
        };
    }
    auto launcher = parts.launcher;
    install_desktop_hooks(state, std::make_shared<desktop::DesktopOps>(shell, std::move(parts)));
    // The settings import's commands live with the desktop integration, above the command table.
    install_app_commands(desktop::install_import_commands);
    return launcher;
}

// Device settings of older installations were kept without a server in their key; they move to the
// known server's. The old key goes whatever it holds: a value that cannot be unsealed is only not moved.
void move_unkeyed_device_settings(store::OfflineStore& store, gate::Gate& gate) {
    if (store::get_setting(store, "device_key")) {
        auto key = gate::server_setting_key(gate, "device_key");
        // A key that opens but could not be moved stays where it is, for the next start to move.
        bool moved = true;
        if (auto old_key = store::read_sealed_setting(store, "device_key"); old_key && !store::read_sealed_setting(store, key))
            moved = store::log_unwritten("moved device key", store::write_sealed_setting(store, key, *old_key));
        if (moved) store::log_unwritten("old device key's removal", store::delete_setting(store, "device_key"));
    }
    if (auto old_bound = store::get_setting(store, "device_bound")) {
        if (store::log_unwritten("moved device binding",
                                 store::set_setting(store, gate::server_setting_key(gate, "device_bound"), *old_bound)))
            store::log_unwritten("old device binding's removal", store::delete_setting(store, "device_bound"));
    }
}

// Each background task holds its own reference to State.
void start_background_tasks(platform::Shell& shell, const std::shared_ptr<State>& state, const StartupDuties& duties) {
    auto runtime = shell.state<Runtime>();
    if (!runtime) return;
    if (duties.run_update_check_loop) duties.run_update_check_loop(*runtime, state);
    if (duties.run_push_stream) duties.run_push_stream(*runtime, state);
    if (duties.outbox_flush_loop) duties.outbox_flush_loop(*runtime, state);
}

// As the shell's loop ends, requests still waiting for the server or for a private account are cancelled,
// so that they are answered (from the store, or as offline) instead of holding the end up to their time limit.
void cancel_waiting_requests_at_end(platform::Shell& shell, const std::shared_ptr<gate::Gate>& gate,
                                    const std::shared_ptr<State>& state) {
    shell.on_ending([weak = std::weak_ptr<gate::Gate>(gate), weak_state = std::weak_ptr<State>(state)] {
        if (auto g = weak.lock())
            if (auto client = gate::gate_client(*g)) client->close();
        if (auto s = weak_state.lock()) {
            s->ending = true;
            bridge::stop_private_requests(*s);
        }
    });
}

void install_tray(platform::Shell& shell, const desktop::NotificationTargets& targets) {
    std::optional<platform::RgbaImage> icon;
    if (auto config = shell.state<desktop::GeneratedConfig>()) icon = config->window_icon;
    TrayActions tray;
    tray.bring_main_window_forward = targets.bring_main_window_forward;
    tray.push_app_event = targets.push_app_event;
    tray.exit = [&shell](int code) { shell.exit(code); };
    (void)build_tray(shell, icon, std::move(tray));
}

// Window "main" with its handlers: titled by the chosen server unless it is the built-in one, shown or
// kept hidden as `own` asks, and closing to the tray while the program may run in the background.
Status open_main_window(platform::Shell& shell, gate::Gate& gate, const Policies& policies,
                        const StartupPlatform& platform, AppHandle app, const std::vector<std::string>& own) {
    std::optional<std::string> label;
    if (gate.configured) {
        auto url = gate::current_server_url(gate);
        if (!gate::is_default_server(url)) label = gate::server_host_label(url);
    }
    platform::WindowSpec main;
    main.label = kMainWindow;
    main.url = kMainWindowUrl;
    main.title = desktop::window_title(label);
    main.size = {1360, 860};
    main.min_size = platform::Size{420, 600};
    main.visible = true;
    if (policies.disable_gpu || (platform.remote_session && platform.remote_session())) main.browser_args = kNoGpuBrowserArgs;
    if (auto made = shell.create_window(main); !made) return made;

    WindowHandlers handlers{app, desktop::DownloadPlace{platform.download_folder, platform.file_revealer}};
    if (!handlers.downloads.folder) {
        handlers.downloads.folder = [env = platform.env] { return platform::download_folder(env); };
    }
    if (!handlers.downloads.revealer) handlers.downloads.revealer = shell.file_revealer(app.launcher);
    install_window_handlers(shell, handlers, kMainWindow);

    if (!shell.has_window(kMainWindow)) return ok();
    if (std::ranges::find(own, std::string("--minimized")) != own.end()) {
        (void)shell.hide_window(kMainWindow);
    } else {
        (void)shell.focus_window(kMainWindow);
    }
    shell.set_window_event_handler(kMainWindow, [&shell](const platform::WindowEvent& event,
                                                         platform::WindowEventContext& context) {
        auto s = managed(shell);
        handle_window_event(shell, s && s->background.load(), event, context);
    });
    return ok();
}

}  // namespace

StartupDuties program_duties() {
    StartupDuties d;
    d.run_update_check_loop = [](Runtime& runtime, std::shared_ptr<State> state) {
        runtime.spawn(desktop::run_update_check_loop(std::move(state), desktop::default_update_loop_options()));
    };
    d.register_mail_client = [] { return desktop::register_program_as_mail_client(); };
    d.outbox_flush_loop = [](Runtime& runtime, std::shared_ptr<State> state) {
        runtime.spawn(outbox_flush_loop(std::move(state)));
    };
    d.run_push_stream = [](Runtime& runtime, std::shared_ptr<State> state) {
        runtime.spawn(run_push_stream(std::move(state), default_push_stream_options()));
    };
    d.classify_launch_arguments = [](platform::Shell& shell, const std::vector<std::string>& args) {
        desktop::classify_launch_arguments(shell, args);
    };
    return d;
}

Status setup_app(platform::Shell& shell, const std::vector<std::string>& args) {
    StartupDuties duties = program_duties();
    // A test build's driver may step the push stream's waits (nothing in a shipped build).
    if (auto waits = stepped_waits(shell)) {
        duties.run_push_stream = [waits](Runtime& runtime, std::shared_ptr<State> state) {
            PushStreamOptions options = default_push_stream_options();
            options.wait = [waits](std::chrono::seconds delay) { return waits->wait("push", delay); };
            runtime.spawn(run_push_stream(std::move(state), std::move(options)));
        };
    }
    StartupPlatform surroundings;
    surroundings.install_probe.program_replaceable = [] { return desktop::program_replaces_itself(platform::read_environment); };
    return setup_app(shell, args, std::move(surroundings), std::move(duties));
}

Status setup_app(platform::Shell& shell, const std::vector<std::string>& args, StartupPlatform platform,
                 StartupDuties duties) {
    auto data_folder = private_data_folder(platform.env);
    if (!data_folder) return std::unexpected(data_folder.error());
    Policies policies = startup_policies(platform);
    auto opened = open_store(*data_folder, platform.env, policies);
    if (!opened) return std::unexpected(opened.error());
    std::shared_ptr<store::OfflineStore> store = *opened;
    decide_vault_key(store, *data_folder);
    ServerChoice choice = choose_server(policies, store::get_setting(*store, "server"), gate::default_server_url());
    std::shared_ptr<gate::Gate> gate = open_gateway(*data_folder, choice, platform);

    // What an installation into the system's certificate store left when it was killed.
    secure::remove_leftover_key_files();

    auto state = make_state(policies, store, gate, choice);
    desktop::NotificationTargets targets = notification_targets(shell);
    AppHandle app{&shell, install_desktop_operations(shell, *state, platform, targets), {}};

    if (choice.known) move_unkeyed_device_settings(*store, *gate);
    if (gate::is_device_bound(*gate, *store)) gate::set_device_key(*gate, gate::load_or_create_device_key(*gate, *store));

    start_background_tasks(shell, state, duties);
    cancel_waiting_requests_at_end(shell, gate, state);

    // The shell's registry: the gateway, then State.
    shell.manage<gate::Gate>(gate);
    shell.manage<State>(state);

    // Registration as the user's mail program; its failure changes nothing here.
    if (duties.register_mail_client) (void)duties.register_mail_client();

    install_tray(shell, targets);

    // The own arguments: the command line without the program path.
    std::vector<std::string> own(args.empty() ? args.end() : args.begin() + 1, args.end());
    if (auto opened = open_main_window(shell, *gate, policies, platform, app, own); !opened) return opened;

    // The web views must not keep what they held for the old server.
    if (choice.changed) {
        if (auto s = managed(shell)) get_desktop_hooks(*s)->clear_all_browsing_data();
    }

    if (duties.classify_launch_arguments) duties.classify_launch_arguments(shell, own);
    return ok();
}

}  // namespace vn::shell
