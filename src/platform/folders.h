// Where the program keeps its files: the application data folder and the temporary folder.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vn::platform {

inline constexpr const char* kAppFolderName = "com.varnelo.mail";

using EnvReader = std::function<std::optional<std::string>(const char* name)>;
// getenv, with an empty value counted as unset.
std::optional<std::string> read_environment(const char* name);

// $XDG_DATA_HOME/com.varnelo.mail, or ~/.local/share/com.varnelo.mail when XDG_DATA_HOME is unset or not an
// absolute path; none when neither it nor HOME gives an absolute path.
std::optional<std::filesystem::path> app_data_folder(const EnvReader& env = read_environment);

// Creates the folder with its missing parents; the folder itself is made 0700 when it is new. False when it
// does not exist afterwards.
bool create_private_folder(const std::filesystem::path& folder);

// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_folder(const EnvReader& env = read_environment);

}  // namespace vn::platform
