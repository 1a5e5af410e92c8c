// Where the web interface's downloads go: always the user's download folder, under a cleaned-up name
// that stays inside it and never replaces a file that is already there.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_revealer.h"
#include "platform/shell.h"

namespace vn::desktop {

inline constexpr const char* kDownloadNamePrefix = "Anhang-";

// The name part of a suggested destination made safe: only what follows the last "/" or "\", control
// characters, bidirectional controls and <>:"|?* replaced by "_", dots and white space trimmed, reserved
// device stems and empty names prefixed with "Anhang-". Invalid UTF-8 becomes U+FFFD.
std::string download_file_name(std::string_view suggested);

// The folder joined with the name, or with its first free numbered form "stem (N).ext" (N from 2 to
// 9999); none when all of them are taken. A failing existence check counts as free. A name longer than
// the folder's file system takes is shortened before its extension, on a character boundary.
std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder, const std::string& name);

struct DownloadPlace {
    std::function<std::optional<std::filesystem::path>()> folder;  // none: downloads are cancelled
    std::shared_ptr<platform::FileRevealer> revealer;
};

// The shell's download handler: a requested download gets its destination here, or is cancelled; a
// finished one is shown in the file manager.
bool handle_download(const DownloadPlace& place, platform::DownloadEvent& event);

}  // namespace vn::desktop
