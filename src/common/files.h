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

// The same, and only when the opened file's real path (every link resolved, as the open file itself
// names it, so a link swapped in between is caught) lies below `root`'s real path: else `unreadable`.
FileRead read_regular_file_inside(const std::filesystem::path& path, const std::filesystem::path& root,
                                  std::size_t max_bytes);

}  // namespace vn
