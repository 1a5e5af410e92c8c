/*
 * Turns a requested path into the bytes of a built-in asset and works out a content type from a
 * name and bytes. The lookup decodes the path and tries several candidate names against the asset
 * table, ending at the index page, so an unknown path still gets a page. The type comes from the
 * leading bytes first and from the extension when they say nothing, with SVG names going by
 * extension alone. Both halves keep no state between calls; the caller joins them.
 */
#include "shell/asset_files.h"

#include <array>
#include <cstdint>
#include <utility>

#include "common/url.h"
#include "common/utf8.h"
#include "shell/asset_table.h"

namespace vn::shell {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// "/" and the name's components joined with "/"; "\" separates too, empty and "." components go away.
std::string map_key(std::string_view name) {
    // For example "a\b//./c" gives "/a/b/c", and an empty name gives "/".
    std::string key;
    key.reserve(name.size() + 1);
    std::size_t start = 0;
    // The test is <= because a name may end in a separator: start then equals the size, substr
    // yields an empty part, and the next step ends the loop.
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && name[end] != '/' && name[end] != '\\') ++end;
        std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            key += '/';
            key += part;
        }
        start = end + 1;
    }
    return key.empty() ? std::string("/") : key;
}

// Only the input is folded to upper case, so the prefix must be given in upper case; a lower-case
// letter in it could never match.
bool starts_with_ci(ByteView bytes, std::size_t at, std::string_view prefix) {
    // The first test keeps the subtraction from wrapping below zero when the offset lies past the
    // end.
    if (bytes.size() < at || bytes.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        unsigned char c = bytes[at + i];
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        if (c != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

bool starts_with_at(ByteView bytes, std::size_t at, std::string_view prefix) {
    if (bytes.size() < at || bytes.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (bytes[at + i] != static_cast<unsigned char>(prefix[i])) return false;
    return true;
}

bool sniff_space(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Returns the size when nothing but space is left; the prefix checks take that position and simply
// fail.
std::size_t skip_space(ByteView bytes, std::size_t i) {
    while (i < bytes.size() && sniff_space(bytes[i])) ++i;
    return i;
}

struct Signature {
    std::size_t offset;
    // A view with its own length, since several magics hold zero bytes: read as a C string,
    // "MM\x00*" would shrink to "MM" and match far too much.
    std::string_view magic;
    std::string_view type;
};

using namespace std::string_view_literals;

// Binary formats; each magic is matched at its offset, byte for byte.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"sv},
    Signature{0, "\xFD" "7zXZ\x00"sv, "application/x-xz"sv},
    Signature{0, "GIF87a"sv, "image/gif"sv},
    Signature{0, "GIF89a"sv, "image/gif"sv},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"sv},
    Signature{0, "II*\x00"sv, "image/tiff"sv},
    Signature{0, "MM\x00*"sv, "image/tiff"sv},
    Signature{0, "%PDF-"sv, "application/pdf"sv},
    Signature{0, "PK\x03\x04"sv, "application/zip"sv},
    Signature{0, "\x1F\x8B\x08"sv, "application/gzip"sv},
    Signature{0, "BZh"sv, "application/x-bzip2"sv},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"sv},
    Signature{0, "\x28\xB5\x2F\xFD"sv, "application/zstd"sv},
    Signature{257, "ustar"sv, "application/x-tar"sv},
    Signature{0, "\x7F" "ELF"sv, "application/x-executable"sv},
    Signature{0, "\x00" "asm"sv, "application/wasm"sv},
    Signature{0, "SQLite format 3\x00"sv, "application/vnd.sqlite3"sv},
    Signature{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"sv},
    Signature{0, "wOFF"sv, "font/woff"sv},
    Signature{0, "wOF2"sv, "font/woff2"sv},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"sv},
    Signature{0, "OTTO"sv, "font/otf"sv},
    Signature{0, "OggS"sv, "audio/ogg"sv},
    Signature{0, "fLaC"sv, "audio/x-flac"sv},
    Signature{0, "ID3"sv, "audio/mpeg"sv},
    Signature{0, "\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    Signature{4, "ftyp"sv, "video/mp4"sv},
};

// Upper case for starts_with_ci. Short entries such as "<B" are told from longer tags by the byte
// after them, so the order is free.
constexpr std::array kHtmlStarts{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv, "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

// The comparison is case-sensitive, and a name without a dot is itself taken as the extension:
// "css" gives text/css.
std::string_view extension_type(std::string_view name) {
    std::size_t dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
    struct Row {
        std::string_view ext, type;
    };
    static constexpr Row rows[] = {
        {"css", "text/css"},         {"less", "text/css"},          {"sass", "text/css"},
        {"styl", "text/css"},        {"csv", "text/csv"},           {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},                        {"js", "text/javascript"},
        {"mjs", "text/javascript"},  {"json", "application/json"},  {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},        {"bin", "application/octet-stream"},
        {"rtf", "application/rtf"},  {"svg", "image/svg+xml"},      {"txt", "text/plain"},
    };
    for (const Row& row : rows)
        if (row.ext == ext) return row.type;
    // Page names without an extension, such as "settings" served from "settings.html", end up
    // here.
    return "text/html";
}

}  // namespace

// Empty input or unknown bytes give nullopt, which leaves the choice to the extension.
std::optional<std::string_view> sniff_content_type(ByteView bytes) {
    for (const Signature& sig : kSignatures)
        if (starts_with_at(bytes, sig.offset, sig.magic)) return sig.type;
    // RIFF is a shared container: bytes 4 to 7 hold a length, and the kind follows at 8.
    if (starts_with_at(bytes, 0, "RIFF") && starts_with_at(bytes, 8, "WEBP")) return "image/webp";
    if (starts_with_at(bytes, 0, "RIFF") && starts_with_at(bytes, 8, "WAVE")) return "audio/x-wav";

    std::size_t at = skip_space(bytes, 0);
    for (std::string_view start : kHtmlStarts) {
        if (!starts_with_ci(bytes, at, start)) continue;
        std::size_t next = at + start.size();
        // The tag must end here: "<b>" counts, "<base>" does not, nor does input that stops right
        // after the tag's name.
        if (next < bytes.size() && (bytes[next] == ' ' || bytes[next] == '>')) return "text/html";
    }
    // XML: white space and byte-order marks in any mix before the declaration.
    std::size_t x = 0;
    // Repeats until a round moves nothing. With a UTF-8 mark, a newline and "<?xml", x goes 0, 3,
    // 4, and the third round stays at 4 and stops.
    for (;;) {
        std::size_t before = x;
        x = skip_space(bytes, x);
        if (starts_with_at(bytes, x, "\xEF\xBB\xBF")) x += 3;
        else if (starts_with_at(bytes, x, "\xFF\xFE") || starts_with_at(bytes, x, "\xFE\xFF")) x += 2;
        if (x == before) break;
    }
    if (starts_with_ci(bytes, x, "<?XML")) return "text/xml";
    if (starts_with_at(bytes, 0, "#!")) return "text/x-shellscript";
    return std::nullopt;
}

std::string_view asset_content_type(std::string_view name, ByteView bytes) {
    // An SVG often opens with an XML declaration or a comment, which sniffing would report as
    // text/xml or text/html.
    if (!ends_with(name, ".svg"))
        if (auto sniffed = sniff_content_type(bytes)) return *sniffed;
    return extension_type(name);
}

std::optional<FoundAsset> find_asset(std::string_view key) {
    // Lets "docs/" find the same candidates as "docs".
    if (key.ends_with('/')) key.remove_suffix(1);
    std::string name = percent_decode(key);
    // Percent-decoding can produce bytes that are not valid UTF-8, so the repair has to come after
    // it.
    name = utf8_repaired(name);
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty()) name = "index.html";

    auto load = [](const std::string& candidate) -> std::optional<Bytes> {
        const AssetEntry* entry = find_asset_entry(map_key(candidate));
        if (!entry) return std::nullopt;
        auto bytes = decompress_asset(*entry);
        // Tests the candidate, not the requested name, so "docs" found as "docs.html" is repaired
        // too. Other files may be binary and stay untouched.
        if (bytes && ends_with(candidate, ".html")) {
            std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            if (!utf8_valid(text)) *bytes = to_bytes(utf8_repaired(text));
        }
        return bytes;
    };
    // The name itself, then with ".html", then with "/index.html", then the index page.
    auto bytes = load(name);
    // For "docs" the tries are "docs", "docs.html", "docs/index.html" and "index.html"; a
    // candidate that is found but fails to decompress also moves on to the next.
    if (!bytes) bytes = load(name + ".html");
    if (!bytes) bytes = load(name + "/index.html");
    if (!bytes) bytes = load("index.html");
    if (!bytes) return std::nullopt;
    // The name is the cleaned request, not the candidate that matched: an unknown "x/y" returns
    // the index page's bytes under "x/y".
    return FoundAsset{std::move(*bytes), std::move(name)};
}

}  // namespace vn::shell
