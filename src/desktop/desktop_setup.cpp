#include "desktop/desktop_setup.h"

#include <string_view>
#include <utility>

#include "common/encoding.h"
#include "platform/registry_read.h"
#include "shell/generated_config.h"

#ifndef VARNELO_UPDATE_INSTALLER
#define VARNELO_UPDATE_INSTALLER "xdg-open"
#endif

namespace vn::desktop {

namespace {

// The build setting is a CMake list, handed over with its items separated by "|".
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        size_t cut = text.find('|');
        if (auto item = text.substr(0, cut); !item.empty()) items.emplace_back(item);
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return items;
}

}  // namespace

std::shared_ptr<const UpdaterSetup> program_updater_setup(platform::Shell& shell, std::shared_ptr<gate::Gate> gate,
                                                          const platform::EnvReader& env) {
    auto setup = std::make_shared<UpdaterSetup>();
    if (auto config = shell.state<shell::GeneratedConfig>())
        if (auto file = base64_decode(config->updater.pubkey)) setup->public_key_file = to_string(*file);
    setup->target = build_update_target();
    setup->server_url = [weak = std::weak_ptr<gate::Gate>(gate)] {
        auto g = weak.lock();
        return g ? gate::current_server_url(*g).href() : std::string();
    };
    setup->package_folder = [env]() -> Result<std::filesystem::path> {
        auto base = platform::private_temp_folder(env);
        if (!base) return std::unexpected(base.error());
        auto folder = *base / "update";
        if (auto made = platform::create_private_folder(folder, platform::FolderUse::in_shared_folder); !made)
            return std::unexpected(made.error());
        return folder;
    };
    setup->package_name = build_package_name();
    setup->runner = std::make_shared<platform::LinuxProcessRunner>();
    setup->installer_command = split_list(VARNELO_UPDATE_INSTALLER);
    setup->exit = [&shell](int code) { shell.run_on_main([&shell, code] { shell.exit(code); }); };
    return setup;
}

Status register_program_as_mail_client() {
    platform::FileRegistry registry(platform::FileRegistry::default_user_hive(), platform::FileRegistry::default_machine_hive());
    Status registered = register_mail_client(registry);
    platform::LinuxDesktopSession session(platform::read_environment, std::make_shared<platform::LinuxProcessRunner>());
    Status entry = session.install_mail_entry(platform::program_path());
    return registered ? entry : registered;
}

}  // namespace vn::desktop
