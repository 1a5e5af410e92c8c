/*
 * Holds what the settings importers share: the JSON form of rules and sources, the size budget for
 * their lists, the reading of files inside a given folder and the conversion of signatures to
 * HTML. scan_outlook_signatures shows the path of a signature: the bytes are read, decoded to
 * UTF-8, cut down to the body content, given their pictures as data URLs and then offered to the
 * budget. One budget may serve several lists, so what one takes is gone for the next.
 */
#include "desktop/import_records.h"

#include <cstdlib>
#include <map>
#include <system_error>

#include "common/ascii.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/form_urlencoded.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "platform/environment.h"
#include "platform/registry.h"

namespace vn::desktop {

namespace fs = std::filesystem;

namespace {

// A value that is not valid UTF-8 is treated like an unset variable, so no path is built from it.
std::optional<fs::path> env_path(const char* name) {
    auto s = platform::read_environment(name);
    if (!s || !utf8_valid(*s)) return std::nullopt;
    return fs::path(*s);
}

// Only s is lowered, so the tail must be given in lower case.
bool ends_with_ci(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && ascii_lowered(s.substr(s.size() - tail.size())) == tail;
}

// 0x80..0x9F of windows-1252; the five unassigned bytes map to their C1 controls.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Every windows-1252 byte is one UTF-16 unit: the text goes through the UTF-16 decoder.
std::string windows1252_decode(std::string_view bytes) {
    std::string units;
    units.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // Only 0x80 to 0x9F need the table; other bytes equal their code point. Byte 0x80 becomes
        // 0x20AC and is written low byte first, as AC 20.
        char16_t u = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : char16_t(b);
        units += char(u & 0xFF);
        units += char(u >> 8);
    }
    return platform::utf16le_decode(as_bytes(units));
}

enum class Unicode { utf8, utf16le, utf16be };

// The length is set only when a mark is found: 3 for UTF-8, 2 for either UTF-16 order. Removing
// the mark is left to the caller.
std::optional<Unicode> byte_order_mark(std::string_view b, std::size_t& length) {
    if (b.starts_with("\xEF\xBB\xBF")) return length = 3, Unicode::utf8;
    if (b.starts_with("\xFF\xFE")) return length = 2, Unicode::utf16le;
    if (b.starts_with("\xFE\xFF")) return length = 2, Unicode::utf16be;
    return std::nullopt;
}

std::string decode_unicode(std::string_view bytes, Unicode kind) {
    // The decoder honours a mark at the start of what it is given, as the one before it did.
    std::size_t mark = 0;
    if (auto inner = byte_order_mark(bytes, mark)) {
        // A second mark overrides the kind the caller found, so the bytes after it are read in the
        // order that this one names.
        kind = *inner;
        bytes.remove_prefix(mark);
    }
    switch (kind) {
        case Unicode::utf8: return utf8_repaired(bytes);
        case Unicode::utf16le: return platform::utf16le_decode(as_bytes(bytes));
        case Unicode::utf16be: {
            // Clearing the lowest bit drops an odd last byte, so 5 bytes become 4 and each byte
            // has a partner to swap with.
            std::string swapped(bytes.substr(0, bytes.size() & ~std::size_t(1)));
            for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
            return platform::utf16le_decode(as_bytes(swapped));
        }
    }
    return {};
}

// A picture reference as written: relative, no scheme, no "..", no root or drive; resolved inside the
// folder by real paths, so a link cannot lead out of it either.
std::optional<fs::path> picture_inside(std::string_view value, const fs::path& folder) {
    if (value.find("://") != std::string_view::npos || value.starts_with("data:") ||
        value.find("..") != std::string_view::npos)
        return std::nullopt;
    std::string rel;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Only "%20" is decoded, and a backslash becomes a slash: "My%20Pics\a.png" gives "My
        // Pics/a.png". The step of 2 and the loop's own step pass the three characters.
        if (value.substr(i, 3) == "%20") {
            rel += ' ';
            i += 2;
        } else {
            rel += value[i] == '\\' ? '/' : value[i];
        }
    }
    // Tested after the backslashes were turned, so "\x.png" counts as rooted too; "C:\x.png" is
    // caught by the colon in second place.
    if (rel.empty() || rel.front() == '/' || (rel.size() >= 2 && rel[1] == ':')) return std::nullopt;
    std::error_code ec;
    fs::path base = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    // The canonical path exists only for something that is there, so a missing picture gives none.
    fs::path target = fs::canonical(base / fs::path(rel), ec);
    if (ec) return std::nullopt;
    // Compared by path component, not by text: for the folder /s/sig, /s/sig/a.png passes and
    // /s/sign/a.png does not. The base must be used up and something must follow it, so the folder
    // itself is refused.
    auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    if (b != base.end() || t == target.end()) return std::nullopt;
    return target;
}

// Goes by the ending of the reference as written, not by the picture's bytes; an ending other than
// .png or .gif counts as JPEG.
std::string picture_type(std::string_view value) {
    std::string lower = ascii_lowered(value);
    if (lower.ends_with(".png")) return "image/png";
    if (lower.ends_with(".gif")) return "image/gif";
    return "image/jpeg";
}

}  // namespace

ImportHome ImportHome::from_environment() { return ImportHome{env_path("APPDATA"), env_path("HOME")}; }

// The one form both the Apple and the Graph conversion give their rules. Partial tells that
// something in the original rule was not taken over.
json import_rule_value(std::string name, bool enabled, bool match_any, json conditions, json actions, bool partial) {
    return json{{"name", std::move(name)},          {"enabled", enabled},
                {"match", match_any ? "any" : "all"}, {"conditions", std::move(conditions)},
                {"actions", std::move(actions)},     {"partial", partial}};
}

namespace {

// The texts an item holds: its JSON text is never shorter, so an item whose texts alone do not fit is
// left out without writing it.
std::size_t import_text_bytes(const json& value) {
    std::size_t n = 0;
    if (value.is_string()) return value.get_ref<const std::string&>().size();
    if (value.is_object())
        for (const auto& [key, member] : value.items()) n += key.size() + import_text_bytes(member);
    if (value.is_array())
        for (const json& element : value) n += import_text_bytes(element);
    // Numbers, booleans and null add nothing, which keeps the sum a lower bound.
    return n;
}

}  // namespace

// An item that does not fit sets cut and uses up nothing, so a smaller one after it may still get
// in. Cut is never set back to false here, so one flag can gather the result of many calls.
void ImportBudget::add(json& list, json item, bool& cut) {
    if (!may_fit(import_text_bytes(item))) {
        cut = true;
        return;
    }
    const std::size_t size = dump_json(item).size() + 1;  // the comma before it
    if (size > left_) {
        cut = true;
        return;
    }
    left_ -= size;
    list.push_back(std::move(item));
}

json import_source(std::string_view app, json signatures, json rules, json categories, bool cut) {
    json source{{"app", app},
                {"signatures", std::move(signatures)},
                {"rules", std::move(rules)},
                {"categories", std::move(categories)}};
    // The member is there only when something was left out; a complete source does not have it.
    if (cut) source["cut"] = true;
    return source;
}

std::string import_item_name(const json& item) { return json_string(item, "name").value_or(""); }

std::string html_body_content(std::string_view text) {
    // Searched in lower case so that tags match in any case. Lowering ASCII keeps the length, so
    // positions found here hold for the original text.
    std::string lower = ascii_lowered(text);
    // A text that is no document at all stays as it is, white space included.
    if (lower.find("<body") == std::string::npos && lower.find("</body>") == std::string::npos)
        return std::string(text);
    std::size_t start = 0;
    if (auto body = lower.find("<body"); body != std::string::npos) {
        if (auto close = lower.find('>', body); close != std::string::npos) start = close + 1;
    }
    // The last closing tag counts, so an earlier one within the content does not cut it short;
    // without one the content runs to the end.
    std::size_t end = lower.rfind("</body>");
    if (end == std::string::npos) end = text.size();
    if (start >= end) return std::string(text);
    return std::string(trim_white_space(text.substr(start, end - start)));
}

std::string folder_name_from_url(std::string_view url) {
    std::string_view s = url;
    if (auto p = s.find("://"); p != std::string_view::npos) {
        s.remove_prefix(p + 3);
        if (auto q = s.find("://"); q != std::string_view::npos) s = s.substr(0, q);
    }
    if (auto p = s.find('/'); p != std::string_view::npos) s.remove_prefix(p + 1);
    if (auto p = s.rfind('/'); p != std::string_view::npos) s.remove_prefix(p + 1);
    // Decoded as a form value whose "+" was written as "%2B": a plus stays a plus, a raw "&" ends it.
    s = s.substr(0, s.find('&'));
    std::string escaped;
    for (char c : s) escaped += c == '+' ? std::string("%2B") : std::string(1, c);
    return utf8_repaired(form_decode(escaped));
}

// The order matters: a mark decides first, then valid UTF-8 is kept, and windows-1252 comes last
// because it accepts every byte. A lone 0xE4 between ASCII letters is not valid UTF-8 and becomes
// "ä".
std::string decode_signature_text(std::string_view bytes) {
    std::size_t mark = 0;
    if (auto kind = byte_order_mark(bytes, mark)) return decode_unicode(bytes.substr(mark), *kind);
    if (utf8_valid(bytes)) return std::string(bytes);
    return windows1252_decode(bytes);
}

std::string inline_signature_pictures(std::string_view html, const fs::path& folder) {
    std::string out;
    out.reserve(html.size());
    // Each picture is read and encoded once, however often it is named; none: it stays as written.
    std::map<std::string, std::optional<std::string>, std::less<>> urls;
    std::size_t inlined = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t attr = html.find("src=\"", pos);
        if (attr == std::string_view::npos) break;
        std::size_t value_start = attr + 5;
        out.append(html.substr(pos, value_start - pos));
        std::size_t close = html.find('"', value_start);
        if (close == std::string_view::npos) {
            // The text up to here was already copied, so moving pos on keeps the append after the
            // loop from writing it twice.
            pos = value_start;
            break;
        }
        std::string_view value = html.substr(value_start, close - value_start);
        auto known = urls.find(value);
        if (known == urls.end()) {
            std::optional<std::string> url;
            if (auto path = picture_inside(value, folder))
                if (auto picture = read_import_file(*path, folder, kInlinePictureLimit)) {
                    url = "data:" + picture_type(value) + ";base64,";
                    base64_append(*url, as_bytes(*picture));
                }
            known = urls.emplace(std::string(value), std::move(url)).first;
        }
        // Every use counts towards the total, a repeated picture too, because each one adds its
        // whole data URL. The subtraction cannot go below zero, since inlined grows only by what
        // passed this test. A picture that does not fit keeps its reference.
        if (known->second && known->second->size() <= kInlineTotalLimit - inlined) {
            out += *known->second;
            inlined += known->second->size();
        } else {
            out.append(value);
        }
        // The closing quote is not copied yet; it goes out with the next piece.
        pos = close;
    }
    out.append(html.substr(pos));
    return out;
}

json scan_outlook_signatures(const fs::path& folder, ImportBudget* budget, bool* cut) {
    ImportBudget own;
    ImportBudget& room = budget ? *budget : own;
    bool left_out = false;
    json out = json::array();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        auto dot = name.rfind('.');
        // The ending must have exactly three characters: "a.htm" gives 5 - 1 - 1 = 3 and passes,
        // while "a.html" gives 4. A file named just ".htm" has no name to show and is skipped
        // next.
        if (dot == std::string::npos || name.size() - dot - 1 != 3 || !ends_with_ci(name, "htm")) continue;
        if (dot == 0) continue;
        auto bytes = read_import_file(it->path(), folder);
        if (!bytes) continue;
        std::string html = inline_signature_pictures(html_body_content(decode_signature_text(*bytes)), folder);
        room.add(out, json{{"name", utf8_repaired(name.substr(0, dot))}, {"html", std::move(html)}}, left_out);
    }
    // The caller's flag is overwritten, not added to, so a caller with several folders must
    // combine the results itself.
    if (cut) *cut = left_out;
    return out;
}

// Every outcome but ok becomes none, so callers skip the file without learning the reason.
std::optional<std::string> read_import_file(const fs::path& path, const fs::path& root, std::size_t limit) {
    FileRead read = read_regular_file_inside(path, root, limit);
    if (read.outcome != FileRead::Outcome::ok) return std::nullopt;
    return std::move(read.bytes);
}

}  // namespace vn::desktop
