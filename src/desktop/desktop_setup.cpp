/*
 * Builds the updater's setup for a Linux install and registers the program as a mail client. Key,
 * target, program path and installer command are worked out once while the setup is filled, but
 * the server address and the package folder are callbacks that look afresh at each call.
 * installed_program serves both the setup and the question whether this install can be updated, so
 * the file that is checked is also the file the updater is given.
 */
#include "desktop/desktop_setup.h"

#include <string_view>
#include <utility>

#include "common/encoding.h"
#include "desktop/generated_config.h"
#include "desktop/update_install.h"
#include "platform/registry_read.h"

#include "platform/restart.h"

#ifndef VARNELO_UPDATE_INSTALLER
#define VARNELO_UPDATE_INSTALLER ""
#endif

namespace vn::desktop {

namespace {

// The build setting is a CMake list, handed over with its items separated by "|".
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        size_t cut = text.find('|');
        // Empty items are dropped: "pkexec||rpm|" gives the two words "pkexec" and "rpm".
        if (auto item = text.substr(0, cut); !item.empty()) items.emplace_back(item);
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return items;
}

// The system's package installer for the kind, asking for the administrator's consent.
std::vector<std::string> package_installer(const std::string& kind) {
    // Words from the build setting win over the kind. Without them, a kind other than deb or rpm
    // gets an empty command.
    auto words = split_list(VARNELO_UPDATE_INSTALLER);
    if (!words.empty()) return words;
    if (kind == "deb") return {"pkexec", "apt-get", "install", "-y"};
    if (kind == "rpm") return {"pkexec", "rpm", "-U"};
    return {};
}

// An AppImage runs from its own mount; the file to replace is the one the user started.
std::filesystem::path installed_program(const std::string& kind, const platform::EnvReader& env) {
    auto appimage = env("APPIMAGE");
    return kind == "appimage" && appimage ? std::filesystem::path(*appimage) : std::filesystem::path(platform::program_path());
}

}  // namespace

bool program_replaces_itself(const platform::EnvReader& env) {
    const std::string kind = build_installer_kind();
    if (kind == "deb" || kind == "rpm") return true;
    const auto program = installed_program(kind, env);
    // An AppImage is a single file, an install without a kind a whole folder, so a different thing
    // is checked. An unknown kind is refused before its folder is looked at.
    if (kind == "appimage") return bool(check_replaceable_file(program));
    return kind.empty() && bool(check_replaceable_folder(program.parent_path()));
}

std::shared_ptr<const UpdaterSetup> program_updater_setup(platform::Shell& shell, std::shared_ptr<gate::Gate> gate,
                                                          const platform::EnvReader& env) {
    auto setup = std::make_shared<UpdaterSetup>();
    if (auto config = shell.state<desktop::GeneratedConfig>())
        if (auto file = base64_decode(config->updater.pubkey)) setup->public_key_file = to_string(*file);
    setup->target = build_update_target();
    // The weak pointer keeps the setup from holding the gateway alive; once that is gone, the
    // address is empty.
    setup->server_url = [weak = std::weak_ptr<gate::Gate>(gate)] {
        auto g = weak.lock();
        return g ? gate::current_server_url(*g).href() : std::string();
    };
    // The reader is copied because this callback outlives the call that received it by reference.
    setup->package_folder = [env]() -> Result<std::filesystem::path> {
        auto base = platform::private_temp_folder(env);
        if (!base) return std::unexpected(base.error());
        auto folder = *base / "update";
        if (auto made = platform::create_private_folder(folder, platform::FolderUse::in_shared_folder); !made)
            return std::unexpected(made.error());
        return folder;
    };
#ifdef VARNELO_TEST_UPDATER_KEY
    // Test builds only: the tests sign packages with a key of their own.
    if (auto line = env("VARNELO_TEST_UPDATER_KEY"))
        if (auto key = desktop::minisign_public_key_file(*line))
            if (auto file = base64_decode(*key)) setup->public_key_file = to_string(*file);
#endif
    setup->installer_kind = build_installer_kind();
    setup->program = installed_program(setup->installer_kind, env);
    setup->package_name = build_package_name();
    setup->runner = std::make_shared<platform::LinuxProcessRunner>();
    setup->installer_command = package_installer(setup->installer_kind);
    // The restart is requested before the exit is handed over, as the program may end at any
    // moment after that. The shell is held by reference and must outlive the setup.
    setup->restart = [&shell](platform::RestartRequest request) {
        platform::request_restart(std::move(request));
        shell.run_on_main([&shell] { shell.exit(0); });
    };
    return setup;
}

Status register_program_as_mail_client() {
    platform::FileRegistry registry(platform::FileRegistry::default_user_hive(), platform::FileRegistry::default_machine_hive());
    Status registered = register_mail_client(registry);
    platform::LinuxDesktopSession session(platform::read_environment, std::make_shared<platform::LinuxProcessRunner>());
    // Runs even when the registry step failed, so one failure does not cost the user both
    // registrations. If both fail, the registry's error is returned.
    Status entry = session.install_mail_entry(platform::program_path());
    return registered ? entry : registered;
}

}  // namespace vn::desktop
