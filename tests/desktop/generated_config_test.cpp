/*
 * These tests pin down the built-in desktop configuration and the helpers that produce its parts.
 * The record is compared field by field with fixed values, and its permission catalogue is then
 * replayed against the page command check. Version parsing, updater key wrapping and icon
 * conversion are tested on their own with small tables of input and expected result, where an
 * empty optional means the input must be refused. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "desktop/generated_config.h"
#include "platform/registry_bytes.h"
#include "testkit.h"

using namespace vn;
using namespace vn::desktop;

namespace {

// Pixels lie row by row, four bytes each, with alpha last: (16, 16) in an image 32 wide is byte
// (16 * 32 + 16) * 4 + 3 = 2115. Nothing checks the bounds, so the caller must keep x and y inside
// the image.
std::uint8_t alpha_at(const platform::RgbaImage& img, std::uint32_t x, std::uint32_t y) {
    return img.rgba[(size_t(y) * img.width + x) * 4 + 3];
}

}  // namespace

TEST(GeneratedConfig, RecordAsBuilt) {
    auto c = build_generated_config();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->product_name, "Varnelo Mail");
    EXPECT_EQ(c->main_binary_name, "varnelo-mail");
    EXPECT_EQ(c->version, "1.0.2");
    EXPECT_EQ(c->identifier, "com.varnelo.mail");
    EXPECT_EQ(c->frontend_dist, "../ui/dist");
    EXPECT_TRUE(c->windows.empty());
    EXPECT_FALSE(c->content_security_policy);
    EXPECT_FALSE(c->dev_content_security_policy);
    EXPECT_TRUE(c->extra_headers.empty());
    EXPECT_EQ(c->enabled_permission_sets, std::vector<std::string>{"main"});
    EXPECT_EQ(c->bundle_icons.back(), "icons/icon.ico");
    EXPECT_EQ(c->package.name, "Varnelo Mail");
    EXPECT_EQ(c->package.version, (SemanticVersion{1, 0, 2, "", ""}));
    EXPECT_EQ(c->package.description, "Varnelo Mail fuer Windows, macOS und Linux");
    EXPECT_EQ(c->package.package_name, "varnelo-mail");

    const auto& u = c->updater;
    EXPECT_TRUE(u.require_signed_version);
    EXPECT_TRUE(u.allow_plain_http);
    EXPECT_EQ(u.windows_install_mode, "passive");
    EXPECT_TRUE(u.endpoints.empty());
    EXPECT_TRUE(u.installer_args.empty());
    EXPECT_FALSE(u.accept_invalid_certs);
    EXPECT_FALSE(u.accept_invalid_hostnames);
    // 152 base64 characters stand for 112 to 114 bytes, the size of a whole two-line key file and
    // not of the bare key line.
    EXPECT_EQ(u.pubkey.size(), 152u);
    auto file = base64_decode(u.pubkey);
    ASSERT_TRUE(file);
    std::string text = to_string(*file);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("untrusted comment: minisign public key ", 0), 0u) << text;
    // The newlines on both sides demand that the key fills a line of its own.
    EXPECT_NE(text.find(std::string("\n") + VARNELO_UPDATER_PUBKEY + "\n"), std::string::npos) << text;

    ASSERT_TRUE(c->window_icon);
    EXPECT_EQ(c->window_icon->width, 32u);
    EXPECT_EQ(c->window_icon->height, 32u);
}

TEST(GeneratedConfig, EveryPageCommandIsRefused) {
    auto c = generated_config();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->grants.allowed_commands.empty());
    EXPECT_TRUE(c->grants.denied_commands.empty());
    EXPECT_TRUE(c->grants.scopes.empty());
    ASSERT_EQ(c->permission_catalogue.size(), 13u);
    size_t commands = 0;
    for (const auto& group : c->permission_catalogue) {
        for (const auto& perm : group.permissions) {
            // Entries without the "allow-" prefix name no command to try, and the one exception
            // listed here is left out as well.
            if (perm.rfind("allow-", 0) != 0 || perm == "allow-mailto-tel-http-https") continue;
            ++commands;
            // Dropping the six characters of "allow-" leaves the command, so "allow-check" is
            // tried as "check".
            auto st = check_page_command(*c, group.name, perm.substr(6));
            ASSERT_FALSE(st) << group.name << " " << perm;
            EXPECT_EQ(st.error().code, "forbidden");
        }
    }
    // Guards against an empty pass: if the catalogue's naming changed, the loop would skip
    // everything and still succeed.
    EXPECT_GT(commands, 50u);
    EXPECT_FALSE(check_page_command(*c, "updater", "check"));
    EXPECT_FALSE(check_page_command(*c, "opener", "open-url"));
    EXPECT_FALSE(check_page_command(*c, "unknown", "anything"));

    // The check itself honours grants and denials.
    GeneratedConfig granted = *c;
    // Grants are written "group:command". "updater:check" stands in both lists, so the last
    // expectation shows that a denial beats a grant.
    granted.grants.allowed_commands = {"opener:open-url", "updater:check"};
    granted.grants.denied_commands = {"updater:check"};
    EXPECT_TRUE(check_page_command(granted, "opener", "open-url"));
    EXPECT_FALSE(check_page_command(granted, "updater", "check"));
}

TEST(GeneratedConfig, SemanticVersions) {
    struct Case { const char* text; std::optional<SemanticVersion> v; };
    const Case cases[] = {
        {"1.0.2", SemanticVersion{1, 0, 2, "", ""}},
        {"10.20.30-rc.1+build.5", SemanticVersion{10, 20, 30, "rc.1", "build.5"}},
        {"0.0.0", SemanticVersion{0, 0, 0, "", ""}},
        {"1.0", std::nullopt},
        {"1.0.2.0", std::nullopt},
        {"01.0.2", std::nullopt},
        {"1.0.2-", std::nullopt},
        {"1.0.2-01", std::nullopt},
        {"1.0.2+", std::nullopt},
        {"1.0.x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_semantic_version(c.text);
        EXPECT_EQ(got.has_value(), c.v.has_value()) << c.text;
        // A mismatch is already reported above; both sides must hold a value before they are
        // dereferenced.
        if (got && c.v) {
            EXPECT_EQ(*got, *c.v) << c.text;
        }
    }
}

TEST(GeneratedConfig, UpdaterKeyMatchesRealMinisignFile) {
    test::TempDir dir;
    auto pub = dir / "key.pub";
    // Needs the minisign tool on the path. -W creates the key without a password, which would
    // otherwise be prompted for.
    auto r = test::run_process({"minisign", "-G", "-W", "-p", pub.string(), "-s", (dir / "key.sec").string()});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::string file = test::read_file(pub);
    // The key is the second line, after the comment; the newline that ends it is removed next.
    std::string key_line = file.substr(file.find('\n') + 1);
    key_line.pop_back();

    auto from_line = minisign_public_key_file(key_line);
    ASSERT_TRUE(from_line) << from_line.error().text();
    // Only the key line went in, so the comment line with its key id has to be rebuilt byte for
    // byte.
    EXPECT_EQ(*from_line, base64_encode(std::string_view(file)));
    // minisign writes the key id without leading zeros, so the file is 113 bytes or a little shorter.
    EXPECT_EQ(from_line->size(), (file.size() + 2) / 3 * 4);
    // At 113 bytes the formula gives 115 / 3 = 38 groups, so 152 characters; a file two bytes
    // shorter gives 148.
    EXPECT_LE(file.size(), 113u);
    // The whole file given as the setting stays as it is.
    EXPECT_EQ(minisign_public_key_file(*from_line), *from_line);

    for (const char* bad : {"", "not base64!", "AAAA", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKQUFBQQo="})
        EXPECT_FALSE(minisign_public_key_file(bad)) << bad;
}

TEST(WindowIcon, BgraToRgbaWithMaskRule) {
    struct Case {
        const char* what;
        Bytes bgra;
        // One byte per pixel, 0 for opaque and 1 for transparent; it counts only when every alpha
        // byte is zero.
        Bytes mask;
        std::optional<Bytes> rgba;
    };
    const Case cases[] = {
        {"reordered, alpha kept", b({1, 2, 3, 4, 5, 6, 7, 0}), {}, b({3, 2, 1, 4, 7, 6, 5, 0})},
        {"some alpha: mask ignored", b({1, 2, 3, 0, 5, 6, 7, 9}), b({1, 1}), b({3, 2, 1, 0, 7, 6, 5, 9})},
        {"no alpha: from the mask", b({1, 2, 3, 0, 5, 6, 7, 0}), b({0, 1}), b({3, 2, 1, 255, 7, 6, 5, 0})},
        {"no alpha, no mask: opaque", b({1, 2, 3, 0, 5, 6, 7, 0}), {}, b({3, 2, 1, 255, 7, 6, 5, 255})},
        {"pixel data of the wrong size", b({1, 2, 3, 4}), {}, std::nullopt},
        {"mask of the wrong size", b({1, 2, 3, 0, 5, 6, 7, 0}), b({0}), std::nullopt},
    };
    // Each image is 2 by 1, so 8 pixel bytes are expected, and 2 mask bytes when a mask is given.
    for (const auto& c : cases) EXPECT_EQ(icon_pixels_to_rgba(c.bgra, c.mask, 2, 1), c.rgba) << c.what;
}

TEST(WindowIcon, DecodedFromTheEmbeddedPng) {
    // Zero and negative sizes fall back to a side of 32.
    struct Case { int asked; std::uint32_t side; };
    for (auto c : {Case{32, 32}, Case{0, 32}, Case{-5, 32}, Case{64, 64}, Case{16, 16}}) {
        auto icon = decode_icon_png(embedded_window_icon_png(), c.asked);
        ASSERT_TRUE(icon) << c.asked;
        EXPECT_EQ(icon->width, c.side);
        EXPECT_EQ(icon->height, c.side);
        // Must stop the test on failure, since the alpha lookups below index into this buffer.
        ASSERT_EQ(icon->rgba.size(), size_t(c.side) * c.side * 4);
        // Transparent corner outside the disc, opaque centre.
        EXPECT_EQ(alpha_at(*icon, 0, 0), 0);
        EXPECT_EQ(alpha_at(*icon, c.side / 2, c.side / 2), 255);
    }
    // Colour order: the disc's blue at the edge of the envelope area (R 0x3F, G 0x46, B 0xC0).
    auto icon = decode_icon_png(embedded_window_icon_png(), 32);
    ASSERT_TRUE(icon);
    // Column 16 of row 4 starts at byte (4 * 32 + 16) * 4 = 576. Red and blue differ there, so a
    // swapped order would show.
    const std::uint8_t* px = &icon->rgba[(size_t(4) * 32 + 16) * 4];
    EXPECT_EQ(px[0], 0x3F);
    EXPECT_EQ(px[1], 0x46);
    EXPECT_EQ(px[2], 0xC0);
}

TEST(WindowIcon, BrokenIconLeavesTheRecordWithoutIcon) {
    ByteView png = embedded_window_icon_png();
    Bytes truncated(png.begin(), png.begin() + long(png.size() / 2));
    Bytes corrupted(png.begin(), png.end());
    corrupted[40] ^= 0xFF;  // inside the image data
    for (const Bytes& bad : {Bytes{}, b({1, 2, 3}), truncated, corrupted}) {
        EXPECT_FALSE(decode_icon_png(bad, 32));
        // An undecodable icon costs the record only its icon; building it still succeeds and the
        // other fields stay filled.
        auto c = generated_config(32, ByteView(bad));
        ASSERT_TRUE(c);
        EXPECT_FALSE(c->window_icon);
        EXPECT_EQ(c->identifier, "com.varnelo.mail");
    }
    // The picture here is intact, so the requested size alone causes the refusal.
    EXPECT_FALSE(decode_icon_png(png, 4096)) << "absurd icon sizes are refused";
}
