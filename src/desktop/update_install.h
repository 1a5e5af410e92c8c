// Installing a verified update package on Linux. A self-contained install (the program's own folder, marked
// by kInstallMarker, the user's to replace) takes a gzip-compressed tar: it is unpacked into a new folder
// beside the installed one, and the two are swapped by one rename. An AppImage is one file, replaced by a
// rename too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/bytes.h"
#include "common/result.h"

namespace vn::desktop {

// The file that marks a folder as the program's own install; a package holds it at its top as well.
inline constexpr const char* kInstallMarker = ".varnelo-mail-install";

struct UnpackLimits {
    std::uint64_t max_bytes = std::uint64_t(2) << 30;  // all files together, unpacked
    std::size_t max_entries = 10000;
    std::size_t max_depth = 32;
};

// Whether the installed files can be replaced by this user: the folder is a self-contained install whose
// folder, parent and every entry are this user's and writable. The failure says why not.
Status check_replaceable_folder(const std::filesystem::path& folder);

// Unpacks the package beside `folder`, swaps it in and removes the old files. The package must hold the
// marker and the program `program_name`, and only plain files and folders with relative names inside it.
// On any failure the installed files stay as they were.
Status replace_install_folder(const std::filesystem::path& folder, ByteView package, const std::string& program_name,
                              const UnpackLimits& limits = {});

// Whether a single installed file (an AppImage) can be replaced by this user.
Status check_replaceable_file(const std::filesystem::path& file);

// Writes the package as a new executable file beside `file` and renames it over it.
Status replace_install_file(const std::filesystem::path& file, ByteView package);

}  // namespace vn::desktop
