// What the hand-over needs of the operating system: caller texts in the system's narrow encoding, the
// clock and process id that name a job folder, the per-user hand-over folder, file copies and writes,
// the library's own folder and the start of varnelo-mail. One implementation per platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo::mapi {

#ifdef _WIN32
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

// A narrow caller text as UTF-8; a text the conversion rejects (or a null pointer) gives "".
std::string read_ansi_string(const char* text);

std::uint64_t current_process_id();
std::uint64_t nanoseconds_since_1970();  // 0 before 1970

// The per-user hand-over folder, made when missing and checked to be the user's own folder; none when
// it cannot be made or fails the check.
std::optional<NativePath> handover_folder();

// Makes "<pid>-<nanos>" inside the hand-over folder, failing on an existing folder; on a collision the
// next number is tried, so two calls that read one clock value keep their own folders.
std::optional<NativePath> create_job_folder(std::uint64_t pid, std::uint64_t nanos);

NativePath join_path(const NativePath& folder, std::string_view ascii_name);
std::optional<std::string> path_to_utf8(const NativePath& path);

// Copies the caller's file (a UTF-8 path) into a new file; false when it cannot be read or written.
bool copy_caller_file(const std::string& source, const NativePath& target);
// Writes the bytes as the whole file, replacing one of that name.
bool write_whole_file(const NativePath& target, std::string_view bytes);

// The folder of the loaded library file itself.
std::optional<NativePath> own_module_folder();

// Starts varnelo-mail with "--mapi" and the job file, without waiting for it.
bool start_mail_program(const NativePath& job_file);

}  // namespace varnelo::mapi
