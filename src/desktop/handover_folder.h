// Where varnelo-mapi leaves its hand-over jobs, and the only place job files and their attachment copies
// are read from. The rule is shared with the library (docs/handover-folder.md): a folder of this user's
// own, $XDG_RUNTIME_DIR/varnelo-mail-mapi when XDG_RUNTIME_DIR is an absolute path, else
// <temporary folder>/varnelo-mail-mapi-<uid> ($TMPDIR when absolute, else /tmp).
#pragma once
#include <filesystem>

#include "common/result.h"
#include "platform/folders.h"

namespace vn::desktop {

std::filesystem::path handover_folder(const platform::EnvReader& env = platform::read_environment);

// The folder, made 0700 when missing, and refused unless lstat finds a folder (not a link) of this user
// that no one else may write: another user could have planted jobs in it.
Result<std::filesystem::path> open_handover_folder(const platform::EnvReader& env = platform::read_environment);

}  // namespace vn::desktop
