/*
 * Compares the assets held by the program with the built UI files on disk, then checks how a
 * requested path finds its asset and which content type it gets. The table itself matches keys
 * exactly; find_asset adds decoding and fallbacks on top and also returns the decoded name. That
 * name and the bytes are what asset_content_type decides from.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/asset_files.h"
#include "shell/asset_table.h"
#include "testkit.h"

namespace vn::shell {
namespace {

namespace fs = std::filesystem;

// The built UI has to be present next to the source folder; the tests that read it compare against
// these files at run time.
fs::path dist() { return test::source_dir() / ".." / "ui" / "dist"; }

TEST(AssetTable, HoldsEveryBuiltFileByExactKey) {
    std::size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(dist())) {
        if (!item.is_regular_file()) continue;
        ++files;
        // Keys start with a slash and use forward slashes on every platform, hence generic_string.
        std::string key = "/" + fs::relative(item.path(), dist()).generic_string();
        SCOPED_TRACE(key);
        auto bytes = lookup_asset(key);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(to_string(*bytes), test::read_file(item.path()));
        // Every lookup decodes anew: two lookups give equal, separate buffers.
        auto again = lookup_asset(key);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *bytes);
        EXPECT_NE(again->data(), bytes->data());
    }
    // The loop showed that every file is in the table; equal counts show that the table holds no
    // further entries.
    EXPECT_EQ(asset_table().entries.size(), files);
    // These names are fixed here, so a UI build that names its script or style file differently
    // needs this list changed too.
    for (const char* key : {"/index.html", "/assets/index-BKR9Z44U.js", "/assets/index-CeR1povK.css", "/icon.svg",
                            "/icon-white.svg", "/logo.svg", "/logo-white.svg", "/apple-touch-icon.png", "/og.png"})
        EXPECT_TRUE(find_asset_entry(key)) << key;
}

TEST(AssetTable, KeysMatchExactly) {
    for (std::string key : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/index.html/", "//index.html",
                            "/assets", "/assets/", "/og.png.sha256"})
        EXPECT_FALSE(find_asset_entry(key)) << key;
    // The name has 11 characters and the length of 12 takes in the NUL, so a comparison that
    // stopped at the NUL would wrongly find the file.
    EXPECT_FALSE(find_asset_entry(std::string("/index.html\0", 12)));
}

TEST(AssetFiles, LookupOrderAndNames) {
    struct Row {
        std::string key;
        std::string found_file;  // ui/dist file whose bytes come back
        std::string name;        // the decoded name the content type is taken from
    };
    // The path is percent-decoded and loses its outer slashes. It is then tried as it stands and
    // with ".html" added, and index.html answers when nothing fits. A "." folder is skipped in the
    // search but stays in the name; a ".." is not followed. A broken escape such as "%zz" stays as
    // written, and a byte that is not UTF-8 becomes the replacement character.
    const std::vector<Row> rows = {
        {"/index.html", "index.html", "index.html"},
        {"/", "index.html", "index.html"},
        {"/icon.svg/", "icon.svg", "icon.svg"},
        {"/index", "index.html", "index"},  // name + ".html"
        {"/assets/../og.png", "index.html", "assets/../og.png"},  // ".." is not resolved
        {"/assets/%2E/index-CeR1povK.css", "assets/index-CeR1povK.css", "assets/./index-CeR1povK.css"},
        {"/caf%C3%A9.png", "index.html", "caf\xC3\xA9.png"},
        {"/%FF.png", "index.html", "\xEF\xBF\xBD.png"},
        {"/%zz.png", "index.html", "%zz.png"},
        {"/50%.png", "index.html", "50%.png"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        auto found = find_asset(row.key);
        ASSERT_TRUE(found);
        EXPECT_EQ(to_string(found->bytes), test::read_file(dist() / row.found_file));
        // The name stays the requested one even when index.html answers: "/%zz.png" returns the
        // bytes of index.html under the name "%zz.png".
        EXPECT_EQ(found->name, row.name);
    }
}

TEST(AssetFiles, ContentTypes) {
    struct Row {
        std::string name;
        std::string bytes;
        std::string type;
    };
    // The order of the checks decides. An .svg name settles the type at once, then the first bytes
    // are looked at, then the last extension, and text/html is left for unknown or missing ones.
    // So PNG bytes named x.js give image/png, but named icon.svg they stay image/svg+xml. Markup
    // is recognised after blanks or a byte order mark and without regard to case. Rows containing
    // NUL bytes give their length, as the literal would otherwise be cut short.
    const std::vector<Row> rows = {
        {"a.tar.xz", std::string("\xFD" "7zXZ\0\0\x04", 8), "application/x-xz"},
        {"a.tar.xz.sha256", "0123abcd  a.tar.xz\n", "text/html"},  // unknown extension
        {"og.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
        {"x.js", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},  // signatures before the extension
        {"icon.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
        {"icon.svg", std::string("\x89PNG\r\n\x1a\n", 8), "image/svg+xml"},  // .svg skips sniffing
        {"feed.rss", "\xEF\xBB\xBF  <?XML version=\"1.0\"?>", "text/xml"},
        {"run.js", "#!/bin/sh\n", "text/x-shellscript"},
        {"page.txt", " \t\r\n<!doctype html><p>", "text/html"},
        {"page.txt", "<pre>hi", "text/plain"},  // "<P" must be followed by a space or ">"
        {"page.txt", "<P>hi", "text/html"},
        {"page.txt", "<!-- x -->", "text/html"},
        {"page.txt", "<abbr>", "text/plain"},
        {"a.js", "export {};", "text/javascript"},
        {"a.mjs", "", "text/javascript"},
        {"a.JS", "export {};", "text/html"},  // extensions compare case-sensitively
        {"a.css", "body{}", "text/css"},
        {"a.less", "", "text/css"},
        {"a.json", "{}", "application/json"},
        {"a.jsonld", "{}", "application/ld+json"},
        {"a.csv", "a,b", "text/csv"},
        {"a.ico", "x", "image/vnd.microsoft.icon"},
        {"a.bin", "x", "application/octet-stream"},
        {"a.rtf", "x", "application/rtf"},
        {"a.mp4", "x", "video/mp4"},
        {"a.txt", "plain", "text/plain"},
        {"noext", "plain", "text/html"},
        {"a.pdf", "%PDF-1.7", "application/pdf"},
        {"a.gif", "GIF89a....", "image/gif"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + " / " + row.bytes);
        EXPECT_EQ(asset_content_type(row.name, as_bytes(row.bytes)), row.type);
    }
}

}  // namespace
}  // namespace vn::shell
