// How start-up equips the desktop operations on this platform: the registry, the desktop session, the
// updater's setup (the built-in key, the build's target and installer), and the registration at each start.
#pragma once
#include <memory>

#include "common/result.h"
#include "desktop/desktop_ops.h"
#include "gate/gate.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "platform/shell.h"

namespace vn::desktop {

// The updater as this build has it: the key of the generated configuration, the server of the gateway, the
// private folder below the temporary one, and the installer command of the build settings.
std::shared_ptr<const UpdaterSetup> program_updater_setup(platform::Shell& shell, std::shared_ptr<gate::Gate> gate,
                                                          const platform::Env& env);

// Whether this install can take an update: a self-contained install (its folder marked and this user's)
// or an AppImage this user may replace; a deb or rpm package goes to the system's installer. A system
// install, another user's folder or a plain copy cannot.
bool program_replaces_itself(const platform::EnvReader& env);

// Registers the program in the user's registry hive and as a desktop entry; the first failure is returned.
Status register_program_as_mail_client(const platform::Env& env);

}  // namespace vn::desktop
