#include "platform/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vn::platform {

namespace {

std::optional<std::filesystem::path> absolute_from(const EnvReader& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

std::optional<std::string> read_environment(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> app_data_folder(const EnvReader& env) {
    if (auto data = absolute_from(env, "XDG_DATA_HOME")) return *data / kAppFolderName;
    if (auto home = absolute_from(env, "HOME")) return *home / ".local" / "share" / kAppFolderName;
    return std::nullopt;
}

bool create_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(folder, ec);
}

std::filesystem::path temp_folder(const EnvReader& env) {
    if (auto tmp = absolute_from(env, "TMPDIR")) return *tmp;
    return "/tmp";
}

}  // namespace vn::platform
