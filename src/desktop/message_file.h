// The message file reader: ".eml", ".msg", ".ics" and ".vcf" files become one event for the web interface
// ("message", "calendar" or "contacts"), or a short reason why not. The file is only read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/compound_file.h"
#include "mime/mime_message.h"
#include "state/app_event.h"

namespace vn::desktop {

// Larger files give "too_large" unread.
inline constexpr std::size_t kMaxMessageFileBytes = 52428800;

// Reads at most max_bytes + 1 bytes, whatever the file grows to while it is read: the code "too_large" past
// the bound, else an io error with the operating system's text when it cannot be opened or read (also a
// folder).
Result<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t max_bytes);

// A file's content as standard Base64 (with padding) and its size, read within the same bound; the
// content is encoded as it is read, never held whole.
struct Base64File {
    std::string base64;
    std::size_t size = 0;
};
Result<Base64File> read_bounded_file_base64(const std::filesystem::path& path, std::size_t max_bytes);

// An event, or why not: the code "too_large", "unknown" or "unreadable", or an io error as above.
Result<AppEvent> read_message_file(const std::filesystem::path& path);

// The reason a "file_error" event gives the page: the error's code, or the system's text of an io error.
std::string file_error_reason(const Error& error);

// The text of a property of an Outlook item file: the UTF-16LE stream of the tag, else its 8-bit stream
// (UTF-8, or, when that is not valid UTF-8, the file's code page), trailing U+0000 removed; none without
// either stream. `storage` is "" for the root or "/" and a storage name; `tag` four hexadecimal digits.
std::optional<std::string> read_msg_string_property(const CompoundFile& file, std::string_view storage,
                                                    std::string_view tag, std::uint32_t code_page = 0);

// {"name", "email"} of one address, missing parts as "".
json message_file_address(const mime::MimeAddress& address);
// {"name", "type", "size", "base64"} of one attachment part.
json message_file_attachment(const mime::MimePart& part);

}  // namespace vn::desktop
