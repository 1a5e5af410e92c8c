/*
 * Checks how registry values of given types and raw bytes turn into numbers, text or errors, and
 * how paths are compared with folders. The value tables build a fresh in-memory registry for each
 * row, write the value with full access and read it back through a handle opened for reading only.
 * Failures are told apart by their error code, so a wrong type, wrong data and a missing name stay
 * distinct. The path tests at the end use no registry.
 */
#include <gtest/gtest.h>

#include "platform/registry_read.h"
#include "registry_bytes.h"

using namespace vn;
using namespace vn::platform;

namespace {

// A registry with one value "v" of the given type and data below HKCU\K.
struct OneValue {
    // The registry is declared before the key opened from it, so the key is destroyed first.
    MemoryRegistry reg;
    RegKey key;
    // The value is written through one handle and read through another with KEY_READ, which shows
    // that the read helpers need no further rights. A constructor cannot use ASSERT, which returns
    // from the function, so a failed set-up is recorded with EXPECT.
    explicit OneValue(RegValue value) {
        auto k = reg.create_key(RegRoot::current_user, "K", KEY_ALL_ACCESS);
        EXPECT_TRUE(k && reg.set_value(*k, "v", std::move(value)));
        key = *reg_open_key(reg, RegRoot::current_user, "K", KEY_READ);
    }
};

}  // namespace

TEST(RegistryRead, Dword) {
    // Either number or error is set in a row; the loop takes an empty number to mean that the read
    // must fail with that code.
    struct Case { RegValue value; std::optional<std::uint32_t> number; const char* error; };
    // The type is judged as well as the length. REG_BINARY with the four bytes of a good number is
    // a wrong type, while REG_DWORD with two or five bytes is the right type with bad data. For
    // big-endian the bytes 12 34 56 78 are read in their order and give 0x12345678.
    const Case cases[] = {
        {reg_dword(1), 1, nullptr},
        {reg_dword(0x12345678), 0x12345678, nullptr},
        {reg_dword_big_endian(1), 1, nullptr},
        {{REG_DWORD_BIG_ENDIAN, b({0x12, 0x34, 0x56, 0x78})}, 0x12345678, nullptr},  // byte-swapped
        {{REG_DWORD, b({1, 0})}, std::nullopt, reg_error::invalid_data},
        {{REG_DWORD, b({1, 0, 0, 0, 0})}, std::nullopt, reg_error::invalid_data},
        {{REG_DWORD_BIG_ENDIAN, {}}, std::nullopt, reg_error::invalid_data},
        {reg_sz("1"), std::nullopt, reg_error::bad_file_type},
        {{REG_QWORD, b({1, 0, 0, 0, 0, 0, 0, 0})}, std::nullopt, reg_error::bad_file_type},
        {{REG_BINARY, b({1, 0, 0, 0})}, std::nullopt, reg_error::bad_file_type},
        {{99, b({1, 0, 0, 0})}, std::nullopt, reg_error::bad_file_type},
    };
    for (const auto& c : cases) {
        OneValue r(c.value);
        auto got = reg_read_dword(r.key, "v");
        if (c.number) {
            ASSERT_TRUE(got) << c.value.type;
            EXPECT_EQ(*got, *c.number);
        } else {
            ASSERT_FALSE(got) << c.value.type;
            EXPECT_EQ(got.error().code, c.error) << c.value.type;
            EXPECT_TRUE(got.error().is(ErrorKind::invalid)) << c.value.type;
        }
    }
    OneValue r(reg_dword(1));
    // A name that does not exist has a code of its own, so a caller can treat an absent value
    // differently from a damaged one.
    EXPECT_EQ(reg_read_dword(r.key, "other").error().code, reg_error::not_found);
}

TEST(RegistryRead, String) {
    // U+FFFD in UTF-8, which stands in for a unit that is not valid UTF-16.
    const std::string r = "\xEF\xBF\xBD";
    struct Case { RegValue value; std::optional<std::string> text; };
    // Zeros at the end are dropped and others kept in REG_SZ: the units a, 0, b, 0 give three
    // characters, which is why that text is built with its length. REG_MULTI_SZ turns the zeros
    // between its strings into line feeds. Empty data is an empty text and no error. The bytes 00
    // D8 are the unit 0xD800, a high surrogate, and 'a' cannot complete it, so it is replaced and
    // 'a' is kept.
    const Case cases[] = {
        {reg_sz("https://mail.example"), "https://mail.example"},
        {reg_sz("  blanks kept "), "  blanks kept "},
        {reg_expand_sz("%APPDATA%\\x"), "%APPDATA%\\x"},  // not expanded
        {reg_multi_sz({"eins", "zwei", ""}), "eins\nzwei"},  // joined, no trailing line feed
        {{REG_MULTI_SZ, b({'a', 0, 0, 0, 'b', 0})}, "a\nb"},  // without terminators
        {{REG_SZ, b({'a', 0, 0, 0, 'b', 0, 0, 0})}, std::string("a\0b", 3)},  // inner zero kept in REG_SZ
        {{REG_SZ, b({'a', 0, 0, 0, 0, 0})}, "a"},  // several trailing zeros
        {{REG_SZ, b({'a', 0, 'b'})}, "a"},       // last odd byte ignored
        {{REG_SZ, b({0x00, 0xD8, 'a', 0, 0, 0})}, r + "a"},  // invalid unit replaced
        {{REG_SZ, {}}, ""},
        {reg_dword(1), std::nullopt},
        {{REG_BINARY, b({'a', 0})}, std::nullopt},
        {{12, b({'a', 0})}, std::nullopt},
    };
    for (const auto& c : cases) {
        OneValue one(c.value);
        auto got = reg_read_string(one.key, "v");
        if (c.text) {
            ASSERT_TRUE(got) << c.value.type;
            EXPECT_EQ(*got, *c.text);
        } else {
            ASSERT_FALSE(got) << c.value.type;
            EXPECT_EQ(got.error().code, reg_error::bad_file_type);
        }
    }
}

// Follows a handle through opening, reading and release, including the release of an open that
// failed.
TEST(RegistryRead, QueryOpenWriteRelease) {
    MemoryRegistry reg;
    EXPECT_EQ(reg_open_key(reg, RegRoot::local_machine, "Nope", KEY_READ).error().code, reg_error::not_found);
    release_reg_key(reg_open_key(reg, RegRoot::local_machine, "Nope", KEY_READ));  // drops the error

    ASSERT_TRUE(write_user_reg_string(reg, "Software\\Clients\\Mail\\Varnelo Mail", "", "Varnelo Mail"));
    // The key was written with capitals and is opened in lower case below the current user's root.
    // The empty value name stands for the key's default value.
    auto key = reg_open_user_key(reg, "software\\clients\\mail\\varnelo mail", KEY_READ);
    ASSERT_TRUE(key);
    EXPECT_EQ(reg_read_string(*key, ""), "Varnelo Mail");
    EXPECT_EQ(reg_query_value(*key, ""), reg_sz("Varnelo Mail"));
    release_reg_key(std::move(key));

    // Types 11 and 12 lie on the two sides of the limit: 12 is refused even when raw data is asked
    // for, while 11 comes back with its type and bytes unchanged.
    OneValue big({12, b({1})});
    EXPECT_EQ(reg_query_value(big.key, "v").error().code, reg_error::bad_file_type);
    OneValue kept({11, b({1})});
    EXPECT_EQ(reg_query_value(kept.key, "v"), (RegValue{11, b({1})}));
}

TEST(RegistryRead, IsBelowFolder) {
    struct Case { const char* path; const char* folder; bool below; };
    // A match has to end at a separator, so "C:\Program" does not hold "C:\Program Files\x.exe",
    // nor does "C:\Program Files" hold "C:\Program FilesX\a.exe". Blanks, quotes and separators at
    // the end of the folder are removed first, and a folder with nothing left, such as "/" or a
    // pair of quotes, holds no path. The folder itself counts as below only when the path ends in
    // a separator.
    const Case cases[] = {
        {"C:\\Program Files\\Varnelo Mail\\varnelo-mail.exe", "C:\\Program Files", true},
        {"C:\\Program Files\\Varnelo Mail\\varnelo-mail.exe", "C:\\Program Files\\", true},
        {"c:\\program files\\varnelo mail\\varnelo-mail.exe", "\"C:\\PROGRAM FILES\\\"", true},
        {"C:\\Program Files\\x.exe", "  \"C:\\Program Files\"  ", true},
        {"C:\\Program Files\\x.exe", "C:\\Program Files\\\\\\", true},
        {"C:\\Program Files\\x.exe", "C:\\Program", false},  // only the first word of the folder
        {"C:\\Program Files", "C:\\Program Files", false},    // the folder itself
        {"C:\\Program Files\\", "C:\\Program Files", true},
        {"C:\\Program FilesX\\a.exe", "C:\\Program Files", false},
        {"C:\\x.exe", "", false},
        {"C:\\x.exe", "   ", false},
        {"C:\\x.exe", "\"\"", false},
        {"C:\\x.exe", "\\", false},
        {"", "C:\\Program Files", false},
        // Linux paths use "/".
        {"/opt/varnelo-mail/varnelo-mail", "/opt/varnelo-mail", true},
        {"/opt/varnelo-mail/varnelo-mail", "/opt/varnelo-mail/", true},
        {"/OPT/Varnelo-Mail/bin/varnelo-mail", "/opt/varnelo-mail", true},
        {"/opt/varnelo-mailer/varnelo-mail", "/opt/varnelo-mail", false},
        {"/usr/bin/varnelo-mail", "/", false},
        {"/home/u/\xC3\x84RGER/varnelo-mail", "/home/u/\xC3\xA4rger", true},  // lower case beyond ASCII
        {"/opt/x/varnelo-mail", "\t/opt/x\xE2\x80\x83", true},  // Unicode white space trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(is_below_folder(c.path, c.folder), c.below) << c.path << " | " << c.folder;
}

TEST(RegistryRead, ProgramPath) {
    std::string path = program_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // The path must be that of the running test program, so this name has to follow if the test
    // binary is renamed.
    EXPECT_NE(path.find("test_platform"), std::string::npos) << path;
}
