#include "desktop/downloads.h"

#include <unistd.h>
#include <unicode/utf8.h>

#include <system_error>
#include <vector>

namespace vn::desktop {

namespace {

bool replaced(UChar32 c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // Bidirectional embeddings, overrides and isolates would show the name in another order than its
    // bytes ("invoice\u202Egnp.exe" reads as "invoiceexe.png").
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
    switch (c) {
        case '<': case '>': case ':': case '"': case '|': case '?': case '*': case '/': case '\\': return true;
        default: return false;
    }
}

bool trimmed(UChar32 c) {
    return c == '.' || c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `characters` counts the stem's characters, not its bytes: "COM\u00B9" is as reserved as "COM1".
bool reserved_stem(std::string_view stem, std::size_t characters) {
    std::string upper;
    for (char c : stem) upper += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    for (const char* name : {"CON", "PRN", "AUX", "NUL"})
        if (upper == name) return true;
    if (characters != 4) return false;
    return upper.starts_with("COM") || upper.starts_with("LPT");
}

// The longest file name the folder's file system takes, in bytes.
std::size_t name_limit(const std::filesystem::path& folder) {
    long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return most > 0 ? std::size_t(most) : 255;
}

// The longest prefix of at most `size` bytes that ends on a character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t size) {
    if (size >= text.size()) return text;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    return text.substr(0, size);
}

// stem, suffix and extension within `limit` bytes. The stem is shortened; an extension so long that
// no character of the stem would stay is shortened with it, as part of one name.
std::string fitted_name(std::string_view stem, std::string_view suffix, std::string_view extension, std::size_t limit) {
    if (stem.size() + suffix.size() + extension.size() <= limit)
        return std::string(stem) + std::string(suffix) + std::string(extension);
    const std::size_t fixed = suffix.size() + extension.size();
    if (fixed < limit) {
        std::string_view kept = cut_at_character(stem, limit - fixed);
        if (!kept.empty()) return std::string(kept) + std::string(suffix) + std::string(extension);
    }
    std::string whole = std::string(stem) + std::string(extension);
    return std::string(cut_at_character(whole, limit > suffix.size() ? limit - suffix.size() : 0)) + std::string(suffix);
}

struct Piece {
    UChar32 c;
    std::string bytes;
};

}  // namespace

std::string download_file_name(std::string_view suggested) {
    if (auto cut = suggested.find_last_of("/\\"); cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
    std::vector<Piece> pieces;
    const auto* s = reinterpret_cast<const uint8_t*>(suggested.data());
    int32_t length = static_cast<int32_t>(suggested.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) c = 0xFFFD;
        if (replaced(c)) c = '_';
        std::string bytes;
        char buffer[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, c);
        bytes.assign(buffer, static_cast<size_t>(n));
        pieces.push_back({c, std::move(bytes)});
    }
    size_t begin = 0, end = pieces.size();
    while (begin < end && trimmed(pieces[begin].c)) ++begin;
    while (end > begin && trimmed(pieces[end - 1].c)) --end;
    std::string name;
    for (size_t i = begin; i < end; ++i) name += pieces[i].bytes;
    std::size_t stem_end = begin;
    while (stem_end < end && pieces[stem_end].c != '.') ++stem_end;
    std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    if (name.empty() || reserved_stem(stem, stem_end - begin)) name = kDownloadNamePrefix + name;
    return name;
}

std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder, const std::string& name) {
    auto taken = [](const std::filesystem::path& p) {
        std::error_code ec;
        auto st = std::filesystem::symlink_status(p, ec);
        return !ec && std::filesystem::exists(st);
    };
    // A name the file system cannot take would only make the download fail: it is shortened, keeping
    // its extension.
    const std::size_t limit = name_limit(folder);
    auto dot = name.rfind('.');
    std::string_view stem = std::string_view(name).substr(0, dot);
    std::string_view extension = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    auto path = folder / fitted_name(stem, "", extension, limit);
    if (!taken(path)) return path;
    for (int n = 2; n <= 9999; ++n) {
        auto numbered = folder / fitted_name(stem, " (" + std::to_string(n) + ")", extension, limit);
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

}  // namespace vn::desktop
