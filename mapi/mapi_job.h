// The hand-over job of a Simple MAPI send call, independent of the platform: the request in memory,
// the caller's texts turned into UTF-8, the recipients as the composer takes them and the bytes of
// "job.json".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo::mapi {

struct MapiRecipient {
    std::string name;     // UTF-8
    std::string address;  // UTF-8
    std::uint32_t recipient_class = 0;
};

struct MapiAttachment {
    std::string path;  // the caller's file, UTF-8
    std::string name;  // the caller's display name, possibly empty
};

struct MapiRequest {
    std::string subject;
    std::string body;
    std::vector<MapiRecipient> recipients;  // in the caller's order
    std::vector<MapiAttachment> files;      // in the caller's order
};

// UTF-16 code units up to the terminating zero (none for a null pointer) as UTF-8; an unpaired
// surrogate becomes U+FFFD.
template <typename Unit>
std::string read_wide_string(const Unit* text);
std::string utf16_to_utf8(const std::uint16_t* units, std::size_t count);
std::u16string utf8_to_utf16(std::string_view text);
bool is_valid_utf8(std::string_view text);

std::string trim_text(std::string_view text);  // Unicode white space at both ends
std::optional<std::string> format_recipient(const MapiRecipient& recipient);
std::vector<std::string> collect_recipients(const std::vector<MapiRecipient>& recipients, std::uint32_t wanted_class);
std::string json_string(std::string_view text);
std::string recipients_to_json(const std::vector<std::string>& formatted);
std::string display_name(const MapiAttachment& file);

// "job.json": copy_paths[i] is the path of the i-th file's copy as UTF-8 text.
std::string job_json(const MapiRequest& request, const std::vector<std::string>& copy_paths);

// Pieces between delimiters; empty pieces are kept, and an empty list is one empty piece.
std::vector<std::string> split_at_delimiter(std::string_view list, std::string_view delimiter);
// The delimiter of a document list: the first character of the text, ";" when it is empty.
std::string document_delimiter(std::string_view delimiter_text);
std::vector<MapiAttachment> collect_documents(std::string_view paths, std::string_view names,
                                              std::string_view delimiter);

template <typename Unit>
std::string read_wide_string(const Unit* text) {
    static_assert(sizeof(Unit) == 2, "wide texts are UTF-16");
    if (text == nullptr) return {};
    std::vector<std::uint16_t> units;
    for (const Unit* p = text; *p != 0; ++p) units.push_back(static_cast<std::uint16_t>(*p));
    return utf16_to_utf8(units.data(), units.size());
}

}  // namespace varnelo::mapi
