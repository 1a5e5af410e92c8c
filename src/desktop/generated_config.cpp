/*
 * Assembles the shell's start-up record from built-in values and answers whether a page may call a
 * shell command. generated_config first normalises the updater key and parses the version, and a
 * failure of either ends it with an error; the icon is decoded after that, and its failure only
 * leaves the field empty. The permission catalogue merely lists what could be granted, while
 * check_page_command looks at the grants alone, so adding a catalogue entry opens nothing. Apart
 * from the catalogue's table, which is built once and then only read, the functions share no
 * state.
 */
#include "desktop/generated_config.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/encoding.h"

namespace vn::desktop {

namespace {

// 32 x 32 RGBA: a white envelope on a disc of the product's blue.
constexpr std::uint8_t kWindowIconPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x08, 0x06, 0x00, 0x00, 0x00, 0x73, 0x7a, 0x7a,
    0xf4, 0x00, 0x00, 0x01, 0x55, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0x20, 0x11, 0xd8,
    0xbb, 0x1d, 0x90, 0x07, 0x62, 0x7b, 0x20, 0xae, 0x47, 0xc3, 0x20, 0x31, 0x79, 0x06, 0x5a, 0x00,
    0xa8, 0xa5, 0x20, 0x4b, 0xce, 0x03, 0xf1, 0x7f, 0x02, 0xf8, 0x3c, 0x54, 0xad, 0x3c, 0x35, 0x2c,
    0xe6, 0x07, 0xe2, 0x7e, 0x22, 0x2c, 0xc5, 0x85, 0x41, 0x7a, 0xf9, 0xc9, 0xb5, 0x1c, 0x14, 0xa4,
    0xef, 0x29, 0xb0, 0x1c, 0x86, 0x41, 0x66, 0xd8, 0x93, 0x6a, 0x79, 0x3c, 0x15, 0x2c, 0x46, 0xc7,
    0xf1, 0x03, 0x69, 0x39, 0x71, 0x8e, 0x80, 0x06, 0xfb, 0x7f, 0x1a, 0x63, 0x7b, 0x7c, 0x09, 0xee,
    0x3d, 0x1d, 0x1c, 0xf0, 0x1e, 0x6b, 0xc2, 0xa4, 0x30, 0xb5, 0x93, 0x9c, 0x3b, 0xb0, 0xe5, 0xf3,
    0xff, 0x74, 0xc6, 0xf2, 0xc8, 0x0e, 0xa8, 0xc7, 0xa6, 0x88, 0x5a, 0x00, 0x87, 0x03, 0xea, 0x91,
    0x1d, 0x70, 0x9e, 0x90, 0x03, 0x26, 0x4f, 0xbb, 0xfd, 0x3f, 0xbf, 0xe4, 0x3c, 0x51, 0x18, 0xa4,
    0x96, 0x08, 0x07, 0x9c, 0x27, 0x18, 0xfc, 0x20, 0xd0, 0xde, 0x7d, 0xfd, 0xff, 0xed, 0x3b, 0x9f,
    0xe1, 0x6c, 0x42, 0x41, 0x0b, 0x52, 0x03, 0x02, 0x20, 0x3d, 0x30, 0x36, 0xde, 0x68, 0xc0, 0x97,
    0xf5, 0x40, 0x00, 0xe4, 0x23, 0xef, 0xc0, 0xc3, 0xff, 0xb7, 0xef, 0x7c, 0x0e, 0xe6, 0x83, 0x68,
    0x10, 0x1f, 0x5d, 0x2d, 0x36, 0x35, 0x20, 0xbd, 0x04, 0x1c, 0x60, 0x8f, 0x33, 0xfe, 0x91, 0x1d,
    0x80, 0xcd, 0x77, 0xe1, 0xb1, 0xc7, 0xe1, 0xe2, 0x20, 0x36, 0xb6, 0x50, 0x22, 0xc2, 0x01, 0xf5,
    0x24, 0x39, 0x00, 0x84, 0x93, 0x33, 0x4e, 0xff, 0x7f, 0xfe, 0xfc, 0xfb, 0xff, 0xcf, 0x9f, 0x7f,
    0xff, 0xaf, 0xae, 0xbf, 0x0c, 0xc6, 0x20, 0x36, 0x48, 0x0c, 0x24, 0x87, 0xac, 0x96, 0x26, 0x0e,
    0x80, 0x05, 0xf7, 0xf9, 0x0b, 0xef, 0xe1, 0x89, 0x0c, 0xc4, 0xc6, 0x16, 0x2d, 0x34, 0x73, 0x00,
    0x0c, 0xcf, 0x5f, 0x74, 0x1f, 0x8c, 0x71, 0xc9, 0x13, 0xeb, 0x00, 0x7b, 0x72, 0x1d, 0x40, 0x08,
    0x13, 0x9b, 0x08, 0xe5, 0x07, 0xd0, 0x01, 0xf2, 0x04, 0x0b, 0x22, 0x52, 0x0a, 0x20, 0x5c, 0x05,
    0x12, 0xde, 0x82, 0x68, 0xb0, 0x14, 0xc5, 0x03, 0x5b, 0x19, 0x0d, 0x78, 0x75, 0x3c, 0x28, 0x1a,
    0x24, 0x03, 0xde, 0x24, 0x1b, 0x14, 0x8d, 0xd2, 0x41, 0xd1, 0x2c, 0x1f, 0x14, 0x1d, 0x93, 0x41,
    0xd1, 0x35, 0x1b, 0x14, 0x9d, 0x53, 0x7a, 0x74, 0xcf, 0x01, 0x2e, 0xc4, 0x9b, 0x12, 0x28, 0xe6,
    0xf6, 0xe5, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

// Bounds the requested size as well as the PNG's own width and height, so a pixel buffer stays
// within 1024 * 1024 * 4 bytes, which is 4 MiB.
constexpr std::uint32_t kMaxIconSide = 1024;

// The test for empty text is needed because all_of is true for an empty range.
bool numeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); }

std::optional<std::uint64_t> version_number(std::string_view s) {
    // The limit of 19 digits rules out overflow without a check at each step: 9999999999999999999
    // still fits in 64 bits. "0" is accepted, "01" is not.
    if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) n = n * 10 + std::uint64_t(c - '0');
    return n;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of the pre-release without leading zeros.
bool valid_identifiers(std::string_view s, bool pre_release) {
    if (s.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t end = s.find('.', start);
        // After a trailing dot, start equals the text's length, which substr allows and answers
        // with an empty piece. "rc." is therefore refused just like "rc..1".
        std::string_view id = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (id.empty()) return false;
        for (char c : id)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
        // "rc.01" fails here, while "rc.0" and "rc.01a" pass, the latter because a letter makes
        // the identifier non-numeric. Build identifiers such as "007" are exempt.
        if (pre_release && numeric(id) && id.size() > 1 && id[0] == '0') return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// A minisign public key is 42 bytes: the two algorithm letters "Ed", 8 bytes of key id and 32
// bytes of Ed25519 key. The key itself is not checked here.
bool is_minisign_key(ByteView key) { return key.size() == 42 && key[0] == 'E' && key[1] == 'd'; }

struct GroupDef {
    const char* name;
    std::vector<const char*> commands;
    std::vector<const char*> defaults;
};

// The commands of the shell's own facilities that a page could be allowed to call. The program grants none.
const std::vector<GroupDef>& catalogue_groups() {
    // Built at the first call and shared afterwards. The order matters: permission_catalogue
    // relies on the shell's own nine groups coming first.
    static const std::vector<GroupDef> groups = {
        {"application", {"version", "name", "identifier", "default-window-icon", "exit"}, {"version", "name", "identifier"}},
        {"events", {"listen", "unlisten", "emit", "emit-to"}, {"listen", "unlisten", "emit", "emit-to"}},
        {"images", {"from-bytes", "from-path", "rgba", "size"}, {"from-bytes", "rgba", "size"}},
        {"menus", {"create", "append", "remove", "items", "popup", "set-text", "set-enabled"}, {"create", "append", "items", "popup"}},
        {"paths", {"resolve-folder", "join", "normalize", "parent", "file-name", "is-absolute"}, {"join", "normalize", "parent", "file-name", "is-absolute"}},
        {"resources", {"close"}, {"close"}},
        {"tray", {"create", "remove", "set-icon", "set-menu", "set-tooltip", "set-visible"}, {"create", "set-tooltip"}},
        {"webviews", {"create", "navigate", "eval-script", "get-cookies", "delete-cookie", "clear-browsing-data", "set-zoom", "print"}, {"print"}},
        {"windows", {"create", "labels", "show", "hide", "close", "focus", "minimize", "unminimize", "maximize", "set-title",
                     "set-size", "set-min-size", "set-position", "set-icon", "set-badge"}, {"labels"}},
        {"autostart", {"enable", "disable", "is-enabled"}, {"is-enabled"}},
        {"opener", {"open-url", "open-path", "reveal-item"}, {"open-url"}},
        {"updater", {"check", "download", "install", "download-and-install"}, {"check"}},
    };
    return groups;
}

std::vector<PermissionGroup> permission_catalogue() {
    std::vector<PermissionGroup> out;
    // The bundle has no permissions of its own; it only refers to the default sets of other
    // groups, as in "events:default".
    PermissionGroup bundle{"defaults", {}, {}};
    for (const auto& g : catalogue_groups()) {
        PermissionGroup group{g.name, {}, {}};
        for (const char* c : g.commands) {
            group.permissions.push_back(std::string("allow-") + c);
            group.permissions.push_back(std::string("deny-") + c);
        }
        // This permission names kinds of links rather than a command, so it cannot come from the
        // command table and has no "deny-" partner. It is added before the loop over the defaults
        // and so stands ahead of "allow-open-url".
        if (group.name == "opener") {
            group.permissions.push_back("allow-mailto-tel-http-https");
            group.defaults.push_back("allow-mailto-tel-http-https");
        }
        for (const char* c : g.defaults) group.defaults.push_back(std::string("allow-") + c);
        // The bundle holds the defaults of the shell's own nine groups, not those of the facilities.
        if (group.name != "autostart" && group.name != "opener" && group.name != "updater")
            bundle.defaults.push_back(group.name + ":default");
        out.push_back(std::move(group));
    }
    // Position 9 puts the bundle right after "windows" and before "autostart". A new group of the
    // shell's own has to move this number too, and inserting needs at least nine groups in the
    // list.
    out.insert(out.begin() + 9, std::move(bundle));
    return out;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    std::string_view core = text;
    // The build part is cut off first because it may itself contain a hyphen: in "1.2.3+a-b" the
    // hyphen must not start a pre-release. "1.2.3-rc.1+5" gives build "5", then pre-release
    // "rc.1", then the core "1.2.3".
    if (size_t plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return fail_coded(ErrorKind::invalid, "invalid_version", std::string(text));
        core = core.substr(0, plus);
    }
    if (size_t dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(core.substr(dash + 1));
        if (!valid_identifiers(v.pre_release, true)) return fail_coded(ErrorKind::invalid, "invalid_version", std::string(text));
        core = core.substr(0, dash);
    }
    size_t d1 = core.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return fail_coded(ErrorKind::invalid, "invalid_version", std::string(text));
    auto major = version_number(core.substr(0, d1));
    auto minor = version_number(core.substr(d1 + 1, d2 - d1 - 1));
    auto patch = version_number(core.substr(d2 + 1));
    if (!major || !minor || !patch) return fail_coded(ErrorKind::invalid, "invalid_version", std::string(text));
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

Result<std::string> minisign_public_key_file(std::string_view setting) {
    auto decoded = base64_decode(setting);
    if (!decoded) return fail_coded(ErrorKind::invalid, "invalid_key", "Aktualisierungsschluessel ist kein Base64");
    if (is_minisign_key(*decoded)) {
        std::uint64_t key_id = 0;
        // The id is stored with its lowest byte first, so the loop runs from byte 9 down to byte
        // 2. If byte 2 is 0x2A and the other seven are 0, the comment line says "2A", without
        // leading zeros.
        for (int i = 9; i >= 2; --i) key_id = (key_id << 8) | (*decoded)[size_t(i)];
        // 64 bits take at most 16 hexadecimal digits, plus the closing zero.
        char id[17];
        std::snprintf(id, sizeof id, "%llX", static_cast<unsigned long long>(key_id));
        std::string file = "untrusted comment: minisign public key " + std::string(id) + "\n" + std::string(setting) + "\n";
        return base64_encode(std::string_view(file));
    }
    // Already the whole file: a comment line and a key line.
    std::string file = to_string(*decoded);
    size_t nl = file.find('\n');
    if (file.rfind("untrusted comment: ", 0) == 0 && nl != std::string::npos) {
        // Only line ends at the very end are removed. The rest must decode as a single key, and
        // the setting is then returned unchanged, so converting a converted key gives the same
        // text.
        std::string line = file.substr(nl + 1);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        auto key = base64_decode(line);
        if (key && is_minisign_key(*key)) return std::string(setting);
    }
    return fail_coded(ErrorKind::invalid, "invalid_key", "Aktualisierungsschluessel ist kein minisign-Schluessel");
}

std::optional<Bytes> icon_pixels_to_rgba(ByteView bgra, ByteView mask, std::uint32_t width, std::uint32_t height) {
    const size_t pixels = size_t(width) * height;
    // An empty mask is accepted for any size, but a mask that is given must have one byte for each
    // pixel. These checks keep every index below within its buffer.
    if (bgra.size() != pixels * 4 || (!mask.empty() && mask.size() != pixels)) return std::nullopt;
    Bytes out(bgra.size());
    bool any_alpha = false;
    for (size_t i = 0; i < pixels; ++i) {
        out[4 * i] = bgra[4 * i + 2];
        out[4 * i + 1] = bgra[4 * i + 1];
        out[4 * i + 2] = bgra[4 * i];
        out[4 * i + 3] = bgra[4 * i + 3];
        any_alpha = any_alpha || bgra[4 * i + 3] != 0;
    }
    // This can only be decided after the whole image has been seen: a single pixel with alpha
    // above 0 means that the alpha channel is in use and the mask is ignored.
    if (!any_alpha)
        for (size_t i = 0; i < pixels; ++i) out[4 * i + 3] = (!mask.empty() && mask[i] != 0) ? 0 : 255;
    return out;
}

std::optional<platform::RgbaImage> decode_icon_png(ByteView png, int large_icon_size) {
    const std::uint32_t side = std::uint32_t(large_icon_size > 0 ? large_icon_size : kDefaultLargeIconSize);
    if (side > kMaxIconSide) return std::nullopt;

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        png_image_free(&image);
        return std::nullopt;
    }
    // The header has been read but no pixels yet, so an oversized image is turned away before its
    // buffer is allocated. Leaving early means freeing libpng's state by hand.
    if (image.width == 0 || image.height == 0 || image.width > kMaxIconSide || image.height > kMaxIconSide) {
        png_image_free(&image);
        return std::nullopt;
    }
    // Decoded in the order of a system icon's colour bitmap, then reordered by the one rule for icons.
    image.format = PNG_FORMAT_BGRA;
    Bytes bgra(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bgra.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    const std::uint32_t w = image.width, h = image.height;
    // With an empty mask, a PNG whose pixels all have alpha 0 comes out fully opaque.
    auto rgba = icon_pixels_to_rgba(bgra, {}, w, h);
    if (!rgba) return std::nullopt;

    platform::RgbaImage out{side, side, {}};
    if (w == side && h == side) {
        out.rgba = std::move(*rgba);
        return out;
    }
    out.rgba.resize(size_t(side) * side * 4);
    for (std::uint32_t y = 0; y < side; ++y) {
        // Multiplying before dividing keeps the fraction, and 64 bits hold the product. From 128
        // rows to 32, row 31 reads source row 31 * 128 / 32 = 124; since y stays below side, the
        // result stays below h.
        const std::uint32_t sy = std::uint32_t(std::uint64_t(y) * h / side);
        for (std::uint32_t x = 0; x < side; ++x) {
            const std::uint32_t sx = std::uint32_t(std::uint64_t(x) * w / side);
            std::memcpy(&out.rgba[(size_t(y) * side + x) * 4], &(*rgba)[(size_t(sy) * w + sx) * 4], 4);
        }
    }
    return out;
}

ByteView embedded_window_icon_png() { return ByteView(kWindowIconPng, sizeof kWindowIconPng); }

Result<GeneratedConfig> generated_config(int large_icon_size, std::optional<ByteView> icon_png) {
    GeneratedConfig c;
    c.product_name = "Varnelo Mail";
    c.main_binary_name = "varnelo-mail";
    c.version = VARNELO_VERSION;
    c.identifier = "com.varnelo.mail";
    c.frontend_dist = "../ui/dist";
    c.enabled_permission_sets = {"main"};
    c.bundle_icons = {"icons/32.png", "icons/128.png", "icons/256.png", "icons/icon.png", "icons/icon.ico"};

    // Either form of the build setting ends up as the Base64 of the whole key file, which is what
    // the updater's setup decodes again.
    auto key = minisign_public_key_file(VARNELO_UPDATER_PUBKEY);
    if (!key) return std::unexpected(key.error());
    c.updater.pubkey = std::move(*key);

    auto version = parse_semantic_version(c.version);
    if (!version) return std::unexpected(version.error());
    c.package = {"Varnelo Mail", *version, "Varnelo Mail fuer Windows, macOS und Linux", "varnelo-mail"};

    // A failed decode is no error here: the record is still returned, without an icon.
    c.window_icon = decode_icon_png(icon_png ? *icon_png : embedded_window_icon_png(), large_icon_size);
    c.permission_catalogue = permission_catalogue();
    // The set "main" resolves to nothing: no command granted, none denied, no scope.
    c.grants = {};
    return c;
}

Result<GeneratedConfig> build_generated_config() { return generated_config(kDefaultLargeIconSize); }

Status check_page_command(const GeneratedConfig& config, std::string_view group, std::string_view command) {
    std::string id = std::string(group) + ":" + std::string(command);
    const auto& g = config.grants;
    // A denial wins over a grant of the same command, and a command in neither list is refused.
    // Names are compared whole and exactly, as "group:command", without wildcards.
    bool denied = std::find(g.denied_commands.begin(), g.denied_commands.end(), id) != g.denied_commands.end();
    bool allowed = std::find(g.allowed_commands.begin(), g.allowed_commands.end(), id) != g.allowed_commands.end();
    if (allowed && !denied) return ok();
    return fail_coded(ErrorKind::refused, "forbidden", "Befehl nicht erlaubt: " + id);
}

}  // namespace vn::desktop
