// Reading a file that may be hostile: opened without blocking (a named pipe does not hang us), taken only
// when it is a regular file (not a folder, device or pipe), and read up to a size limit.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

namespace vn {

struct FileRead {
    enum class Outcome { ok, missing, not_regular, too_large, unreadable };
    Outcome outcome = Outcome::missing;
    std::string bytes;  // the whole file when ok
};

FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vn
