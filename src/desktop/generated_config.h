// The configuration record the shell starts from: names, version, identifier, front-end folder, security
// settings, the updater's settings, package information, the window icon and the permission catalogue with
// its (empty) grants. Every value is fixed at build time; only the icon's size follows the system.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "platform/shell.h"

namespace vn::desktop {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // empty: none
    std::string build;        // empty: none
    bool operator==(const SemanticVersion&) const = default;
};

struct UpdaterSettings {
    // Base64 of a minisign public-key file (its comment line and key line): 152 characters.
    std::string pubkey;
    bool require_signed_version = true;  // the signature must state the version the endpoint announced
    bool allow_plain_http = true;        // packages still need a valid signature
    std::string windows_install_mode = "passive";
    std::vector<std::string> endpoints;  // none: the address is worked out from the configured server
    std::vector<std::string> installer_args;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string description;
    std::string package_name;
};

// One group of the catalogue of page-callable shell commands: every command has "allow-" and "deny-"
// permissions; `defaults` names the group's default set.
struct PermissionGroup {
    std::string name;
    std::vector<std::string> permissions;
    std::vector<std::string> defaults;
};

// What the enabled permission sets resolve to.
struct PermissionGrants {
    std::vector<std::string> allowed_commands;  // "group:command"
    std::vector<std::string> denied_commands;
    std::vector<std::string> scopes;
};

struct GeneratedConfig {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;                     // relative to the shell project's folder
    std::vector<platform::WindowSpec> windows;     // none: start-up and the interface create them
    std::optional<std::string> content_security_policy;      // none: the scheme's index answer carries it
    std::optional<std::string> dev_content_security_policy;  // none
    HeaderPairs extra_headers;            // none
    std::vector<std::string> enabled_permission_sets;
    std::vector<std::string> bundle_icons;
    UpdaterSettings updater;
    PackageInfo package;
    std::optional<platform::RgbaImage> window_icon;  // absent when the icon could not be loaded
    std::vector<PermissionGroup> permission_catalogue;
    PermissionGrants grants;
};

// Window icon size used when the system reports none (0 or less).
inline constexpr int kDefaultLargeIconSize = 32;

Result<SemanticVersion> parse_semantic_version(std::string_view text);

// The updater key as the record holds it. The build setting may be the key line of a minisign public key
// ("RW..." base64 of 42 bytes) or already the Base64 of the whole public-key file; either gives the latter.
Result<std::string> minisign_public_key_file(std::string_view setting);

// Icon pixels from blue-green-red-alpha to red-green-blue-alpha, rows top to bottom. When every alpha is 0,
// the alpha comes from the mask instead: 255 where the mask pixel is clear (0), 0 where it is set. `mask` is
// one byte per pixel, or empty for a clear mask. None when the sizes do not fit.
std::optional<Bytes> icon_pixels_to_rgba(ByteView bgra, ByteView mask, std::uint32_t width, std::uint32_t height);

// Decodes a PNG icon (libpng) to the square size asked for (nearest pixel when it differs); none on failure.
std::optional<platform::RgbaImage> decode_icon_png(ByteView png, int large_icon_size);

// The program's own window icon, a PNG built into the program.
ByteView embedded_window_icon_png();

// The record. `icon_png` defaults to the embedded icon; `large_icon_size` of 0 or less counts as 32.
Result<GeneratedConfig> generated_config(int large_icon_size = kDefaultLargeIconSize,
                                         std::optional<ByteView> icon_png = std::nullopt);

// The body of the thread that builds the record at start; nothing else runs on that thread.
Result<GeneratedConfig> build_generated_config();

// The shell's check of a command that a page invokes: allowed only when granted, so with the record's empty
// grants every command is refused with the permission error ("forbidden").
Status check_page_command(const GeneratedConfig& config, std::string_view group, std::string_view command);

}  // namespace vn::desktop
