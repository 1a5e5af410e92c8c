/*
 * Turns the file name suggested for a download into one that can be stored, picks a path that is
 * not taken yet, and reacts once the download has ended. handle_download serves both events: a
 * request runs through download_file_name and then free_download_path, and the resulting path is
 * written back into the event. A finished download is only shown to the user. Nothing is kept
 * between the two calls; the finished event brings its own path.
 */
#include "shell/downloads.h"

#include <unicode/utf8.h>

#include <array>
#include <system_error>

#include <vector>

namespace vn::shell {

namespace {

bool replaced(UChar32 c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '<': case '>': case ':': case '"': case '|': case '?': case '*': case '/': case '\\': return true;
        default: return false;
    }
}

bool trimmed(UChar32 c) {
    return c == '.' || c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Only ASCII letters are raised, so "nul" and "Nul" both match. The three-letter names must match
// whole, while a four-byte stem beginning with COM or LPT counts whatever its last byte is: "com1"
// and "come" alike.
bool reserved_stem(std::string_view stem) {
    std::string upper;
    for (char c : stem) upper += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    for (const char* name : {"CON", "PRN", "AUX", "NUL"})
        if (upper == name) return true;
    if (upper.size() != 4) return false;
    return upper.starts_with("COM") || upper.starts_with("LPT");
}

// Keeps each code point beside its encoded bytes, so that trimming can test whole characters and
// the name can still be joined from bytes.
struct Piece {
    UChar32 c;
    std::string bytes;
};

}  // namespace

std::string download_file_name(std::string_view suggested) {
    // Only the part after the last slash or backslash is used, so a suggested "..\x\a.txt" cannot
    // choose a folder.
    if (auto cut = suggested.find_last_of("/\\"); cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
    std::vector<Piece> pieces;
    const auto* s = reinterpret_cast<const uint8_t*>(suggested.data());
    int32_t length = static_cast<int32_t>(suggested.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT gives a negative value for an ill-formed sequence; it becomes U+FFFD, which
        // keeps the result valid UTF-8.
        if (c < 0) c = 0xFFFD;
        if (replaced(c)) c = '_';
        std::string bytes;
        char buffer[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, c);
        bytes.assign(buffer, static_cast<size_t>(n));
        pieces.push_back({c, std::move(bytes)});
    }
    // Trimming follows replacement, so a control character at an edge is already "_" and stays. "
    // a<b.txt. " ends as "a_b.txt", and "..." ends empty.
    size_t begin = 0, end = pieces.size();
    while (begin < end && trimmed(pieces[begin].c)) ++begin;
    while (end > begin && trimmed(pieces[end - 1].c)) --end;
    std::string name;
    for (size_t i = begin; i < end; ++i) name += pieces[i].bytes;
    // The stem ends at the first dot: "nul.tar.gz" has the stem "nul" and gets the prefix, as does
    // an empty name.
    std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    if (name.empty() || reserved_stem(stem)) name = kDownloadNamePrefix + name;
    return name;
}

std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder, const std::string& name) {
    auto taken = [](const std::filesystem::path& p) {
        // symlink_status does not follow links, so a link whose target is gone still counts as
        // taken.
        std::error_code ec;
        auto st = std::filesystem::symlink_status(p, ec);
        return !ec && std::filesystem::exists(st);
    };
    auto path = folder / name;
    if (!taken(path)) return path;
    // The number goes before the last dot only: "a.tar.gz" becomes "a.tar (2).gz", and a name
    // without a dot gets it at the end.
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    for (int n = 2; n <= 9999; ++n) {
        auto numbered = folder / (stem + " (" + std::to_string(n) + ")" + extension);
        if (!taken(numbered)) return numbered;
    }
    return std::nullopt;  // never written over an existing file
}

bool handle_download(const DownloadPlace& place, platform::DownloadEvent& event) {
    if (auto* requested = std::get_if<platform::DownloadRequested>(&event)) {
        auto folder = place.folder ? place.folder() : std::nullopt;
        if (!folder) return false;
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
        // The error of create_directories is not looked at; what decides is whether a folder is
        // there afterwards.
        if (!std::filesystem::is_directory(*folder, ec)) return false;
        auto path = free_download_path(*folder, download_file_name(requested->destination));
        if (!path) return false;
        requested->destination = path->string();
        return true;
    }
    auto& finished = std::get<platform::DownloadFinished>(event);
    if (!finished.success || !place.revealer) return true;
    if (!finished.path.empty()) {
        (void)place.revealer->show_file(finished.path);
    } else if (auto folder = place.folder ? place.folder() : std::nullopt) {
        (void)place.revealer->open_folder(*folder);
    }
    return true;
}

}  // namespace vn::shell
