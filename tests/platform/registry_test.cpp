/*
 * Exercises the registry in memory and in its JSON file, with the UTF-16 coding both use for text.
 * Handles come from creating or opening a key with an access mask, and the later calls are checked
 * against that mask. The file tests open further registries on the same path, since what counts is
 * what has reached the file and not what one object remembers. They also cover damaged files,
 * changes made from outside and the machine hive, which can only be read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "common/encoding.h"
#include "common/json.h"
#include "common/utf8.h"
#include "platform/registry.h"
#include "registry_bytes.h"
#include "testkit.h"

using namespace vn;
using namespace vn::platform;

namespace {

// Only the permission bits are returned, without the file type. The struct starts zeroed, so a
// failed stat gives mode 0, which none of the expected modes equals.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

}  // namespace

TEST(Utf16, EncodeAndDecode) {
    // "A", "ä", "€" and an astral character (surrogate pair).
    std::string text = "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
    // Two bytes for each unit, the low one first: "€" is U+20AC and becomes AC 20. The last
    // character is U+1F600; less 0x10000 that is 0xF600, whose upper ten bits give D83D and whose
    // lower ten give DE00, stored as 3D D8 00 DE.
    Bytes expected = b({0x41, 0, 0xE4, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE});
    EXPECT_EQ(utf16le_encode(text), expected);
    EXPECT_EQ(utf16le_decode(expected), text);

    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case { Bytes in; std::string out; };
    for (const auto& c : {Case{b({0x41, 0, 0x42}), "A"},                    // last odd byte ignored
                          Case{b({0x00, 0xD8, 0x41, 0}), r + "A"},          // high surrogate without low
                          Case{b({0x41, 0, 0x00, 0xDC}), "A" + r},          // lone low surrogate
                          Case{b({0x00, 0xD8}), r},                         // high surrogate at the end
                          Case{b({0, 0, 0x41, 0}), std::string("\0A", 2)}}) // zeros are kept here
        EXPECT_EQ(utf16le_decode(c.in), c.out);

    // Invalid UTF-8 becomes U+FFFD on the way in.
    EXPECT_EQ(utf16le_encode("a\xFF" "b"), b({0x61, 0, 0xFD, 0xFF, 0x62, 0}));
    // The number of replacements matters. E2 82 is the start of a valid sequence that breaks off,
    // so both bytes become one U+FFFD. ED A0 80 would encode a surrogate, which UTF-8 forbids from
    // its second byte on, so each of the three bytes gets its own.
    EXPECT_EQ(utf8_repaired("\xE2\x82" "x\xED\xA0\x80"), r + "x" + r + r + r);
}

TEST(Utf16, ValueBuilders) {
    // The zero unit at the end belongs to the stored data, so "Hi" takes six bytes and not four.
    EXPECT_EQ(reg_sz("Hi"), (RegValue{REG_SZ, b({'H', 0, 'i', 0, 0, 0})}));
    // Each string has its own zero unit, and one more closes the list: a, 0, b, 0, 0 makes five
    // units or ten bytes.
    EXPECT_EQ(reg_multi_sz({"a", "b"}), (RegValue{REG_MULTI_SZ, b({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})}));
    EXPECT_EQ(reg_dword(0x01020304), (RegValue{REG_DWORD, b({4, 3, 2, 1})}));
    EXPECT_EQ(reg_dword_big_endian(0x01020304), (RegValue{REG_DWORD_BIG_ENDIAN, b({1, 2, 3, 4})}));
}

TEST(MemoryRegistry, KeysAndValues) {
    MemoryRegistry reg;
    EXPECT_EQ(reg.open_key(RegRoot::current_user, "Software\\X", KEY_READ).error().code, reg_error::not_found);

    // Creating a key also creates the missing keys above it; "Software\Varnelo" is opened further
    // down without having been created by name.
    auto key = reg.create_key(RegRoot::current_user, "Software\\Varnelo\\Sub", KEY_ALL_ACCESS);
    ASSERT_TRUE(key);
    ASSERT_TRUE(reg.set_value(*key, "Name", reg_sz("eins")));
    ASSERT_TRUE(reg.set_value(*key, "", reg_dword(7)));
    ASSERT_TRUE(reg.set_value(*key, "NAME", reg_sz("zwei")));  // same value, other case

    // Names of keys and values are found without regard to case; doubled separators are ignored.
    auto read = reg.open_key(RegRoot::current_user, "software\\\\VARNELO\\sub\\", KEY_READ);
    ASSERT_TRUE(read);
    EXPECT_EQ(reg.query_value(*read, "name"), reg_sz("zwei"));
    EXPECT_EQ(reg.query_value(*read, ""), reg_dword(7));
    // Writing "NAME" replaced the data of "Name" but kept the first spelling and its place. The
    // names come in the order in which they were first written, with "" for the default value.
    EXPECT_EQ(reg.value_names(*read), (std::vector<std::string>{"Name", ""}));
    EXPECT_EQ(reg.query_value(*read, "missing").error().code, reg_error::not_found);
    // The handle from before sees the same data, so handles refer to the key and hold no copy of
    // its values.
    EXPECT_EQ(reg.query_value(*key, "Name"), reg_sz("zwei"));

    // The access mask is honoured.
    EXPECT_EQ(reg.set_value(*read, "x", reg_dword(1)).error().code, reg_error::access_denied);
    // A handle opened only for writing may not read. Opening it succeeds, and the refusal comes
    // with the call that lacks the right.
    auto write_only = reg.open_key(RegRoot::current_user, "Software\\Varnelo\\Sub", KEY_SET_VALUE);
    ASSERT_TRUE(write_only);
    EXPECT_EQ(reg.query_value(*write_only, "Name").error().code, reg_error::access_denied);

    // Roots are separate.
    EXPECT_FALSE(reg.open_key(RegRoot::local_machine, "Software\\Varnelo", KEY_READ));

    auto parent = reg.open_key(RegRoot::current_user, "Software\\Varnelo", KEY_READ);
    ASSERT_TRUE(parent);
    EXPECT_EQ(reg.subkey_names(*parent), (std::vector<std::string>{"Sub"}));

    ASSERT_TRUE(reg.delete_value(*key, "name"));
    // Deleting a value twice is an error the second time, so a caller that does not mind must
    // accept not_found.
    EXPECT_EQ(reg.delete_value(*key, "name").error().code, reg_error::not_found);
    // The key goes with everything below it, although "Sub" still exists and a handle to it is
    // open.
    ASSERT_TRUE(reg.delete_key(RegRoot::current_user, "SOFTWARE\\varnelo"));
    EXPECT_FALSE(reg.open_key(RegRoot::current_user, "Software\\Varnelo\\Sub", KEY_READ));
    EXPECT_EQ(reg.query_value(*key, "").error().code, reg_error::not_found);  // key deleted under the handle
    // An empty path means the root itself, which cannot be deleted.
    EXPECT_EQ(reg.delete_key(RegRoot::current_user, "").error().code, reg_error::access_denied);
}

TEST(MemoryRegistry, ReadOnlyMachineHive) {
    // The flag concerns the machine root only: creating the same key there is denied, while below
    // the current user it succeeds.
    MemoryRegistry reg(/*machine_read_only=*/true);
    EXPECT_EQ(reg.create_key(RegRoot::local_machine, "Software\\X", KEY_ALL_ACCESS).error().code,
              reg_error::access_denied);
    EXPECT_TRUE(reg.create_key(RegRoot::current_user, "Software\\X", KEY_ALL_ACCESS));
}

TEST(HiveFile, RoundTripKeepsTypesAndBytes) {
    test::TempDir dir;
    // Neither folder exists yet, so the registry has to create the one for the user hive itself,
    // with the mode checked below.
    auto user = dir / "config" / "com.varnelo.mail" / "registry.json";
    auto machine = dir / "etc" / "registry.json";

    const std::string umlaut = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x93\xA7";
    // A type number without a known meaning must survive unchanged, as must data that does not fit
    // its type.
    const RegValue odd{0x4242, b({0, 1, 2, 0xFF})};
    const RegValue unterminated{REG_SZ, b({'x', 0, 0x3D})};  // odd length, no terminator: kept as stored
    {
        // The block ends this registry before the file is looked at, so the checks that follow see
        // only what was written to disk.
        FileRegistry reg(user, machine);
        auto key = reg.create_key(RegRoot::current_user, "Software\\Classes\\VarneloMail.mailto", KEY_ALL_ACCESS);
        ASSERT_TRUE(key) << key.error().text();
        ASSERT_TRUE(reg.set_value(*key, "", reg_sz(umlaut)));
        ASSERT_TRUE(reg.set_value(*key, "Expand", reg_expand_sz("%APPDATA%\\x")));
        ASSERT_TRUE(reg.set_value(*key, "Multi", reg_multi_sz({"a", umlaut})));
        ASSERT_TRUE(reg.set_value(*key, "Le", reg_dword(0xDEADBEEF)));
        ASSERT_TRUE(reg.set_value(*key, "Be", reg_dword_big_endian(1)));
        ASSERT_TRUE(reg.set_value(*key, "Odd", odd));
        ASSERT_TRUE(reg.set_value(*key, "Raw", unterminated));
        ASSERT_TRUE(reg.create_key(RegRoot::current_user, "Software\\Empty", KEY_ALL_ACCESS));
    }
    // The hive may be read and written by its owner only, and its folder is closed to others as
    // well.
    EXPECT_EQ(mode_of(user), 0600u);
    EXPECT_EQ(mode_of(user.parent_path()), 0700u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(user.parent_path()), {}), 2)
        << "only the hive and its lock file, no temporary file left";

    // The file holds the UTF-16LE bytes as base64 with the numeric type.
    auto doc = parse_json(test::read_file(user));
    ASSERT_TRUE(doc);
    // Without this flag the test would pass when the value is missing from the file, because the
    // checks inside the loops would never run.
    bool found = false;
    for (const auto& k : (*doc)["keys"])
        for (const auto& v : k["values"])
            if (v["name"] == "Expand") {
                found = true;
                // 2 is the number of REG_EXPAND_SZ. The file keeps types as numbers, so one
                // without a name can be stored in the same way.
                EXPECT_EQ(v["type"], 2);
                EXPECT_EQ(base64_decode(v["data"].get<std::string>()), reg_expand_sz("%APPDATA%\\x").data);
            }
    EXPECT_TRUE(found);

    // A new registry has nothing in memory and has to take everything from the file.
    FileRegistry again(user, machine);
    auto key = again.open_key(RegRoot::current_user, "software\\classes\\varnelomail.MAILTO", KEY_READ);
    ASSERT_TRUE(key);
    EXPECT_EQ(again.query_value(*key, ""), reg_sz(umlaut));
    EXPECT_EQ(again.query_value(*key, "Multi"), reg_multi_sz({"a", umlaut}));
    EXPECT_EQ(again.query_value(*key, "Le"), reg_dword(0xDEADBEEF));
    EXPECT_EQ(again.query_value(*key, "Be"), reg_dword_big_endian(1));
    EXPECT_EQ(again.query_value(*key, "Odd"), odd);
    EXPECT_EQ(again.query_value(*key, "Raw"), unterminated);
    // The order of writing survives the file, too.
    EXPECT_EQ(again.value_names(*key),
              (std::vector<std::string>{"", "Expand", "Multi", "Le", "Be", "Odd", "Raw"}));
    // A key without values or subkeys is stored as well and does not vanish on the next start.
    EXPECT_TRUE(again.open_key(RegRoot::current_user, "Software\\Empty", KEY_READ));

    ASSERT_TRUE(again.delete_key(RegRoot::current_user, "Software\\Classes"));
    // Opened while the other registry still exists, so the deletion must have reached the file by
    // the time delete_key() returned.
    EXPECT_FALSE(FileRegistry(user, machine).open_key(RegRoot::current_user, "Software\\Classes", KEY_READ));
}

TEST(HiveFile, MachineHiveIsReadOnly) {
    test::TempDir dir;
    auto machine = dir / "registry.json";
    RegHiveKey root;
    // The fields are name, values and subkeys in that order: "SOFTWARE" has no values and one
    // subkey, "Policies", which holds the value "Flag".
    root.subkeys.push_back({"SOFTWARE", {}, {{"Policies", {{"Flag", reg_dword(1)}}, {}}}});
    test::write_file(machine, hive_to_json(root));
    std::string before = test::read_file(machine);

    FileRegistry reg(dir / "user" / "registry.json", machine);
    auto key = reg.open_key(RegRoot::local_machine, "Software\\Policies", KEY_READ);
    ASSERT_TRUE(key);
    EXPECT_EQ(reg.query_value(*key, "flag"), reg_dword(1));
    // Here the refusal comes when the key is opened, since the mask asks for writing. The caller
    // learns it before the first write.
    EXPECT_EQ(reg.open_key(RegRoot::local_machine, "Software\\Policies", KEY_ALL_ACCESS).error().code,
              reg_error::access_denied);
    EXPECT_EQ(reg.create_key(RegRoot::local_machine, "Software\\New", KEY_ALL_ACCESS).error().code,
              reg_error::access_denied);
    EXPECT_EQ(reg.delete_key(RegRoot::local_machine, "Software").error().code, reg_error::access_denied);
    EXPECT_TRUE(reg.delete_key(RegRoot::local_machine, "Software").error().is(ErrorKind::refused));
    // The refused calls must not touch the file, not even by writing the same content in another
    // layout.
    EXPECT_EQ(test::read_file(machine), before);
    // Missing files are empty hives.
    EXPECT_EQ(reg.open_key(RegRoot::current_user, "Software", KEY_READ).error().code, reg_error::not_found);
}

// Reading treats a damaged hive as empty, so the program can go on. Writing must fail, because
// saving that empty state would destroy what might still be rescued from the file.
TEST(HiveFile, CorruptFileReadsEmptyAndIsNotOverwritten) {
    // The text stops at the value of "keys". Each row that uses it adds the list and the closing
    // brace, so the fault lies in the list and not in the head.
    const std::string valid_head = R"({"format":"com.varnelo.mail/registry","version":1,"keys":)";
    // An empty file counts as damaged, unlike a missing one, which is an empty hive. The type
    // 4294967296 is 2^32, one more than a 32-bit number can hold. Names differing only in case are
    // duplicates, for keys as for values, because lookups could not tell them apart. A key must
    // list its values even if it has none.
    const std::vector<std::string> corrupt = {
        "{not json",
        "",
        R"({"format":"other","version":1,"keys":[]})",
        R"({"format":"com.varnelo.mail/registry","version":2,"keys":[]})",
        valid_head + R"([{"path":"A","values":[{"name":"v","type":1,"data":"!!"}]}]})",      // bad base64
        valid_head + R"([{"path":"A","values":[{"name":"v","type":-1,"data":""}]}]})",       // bad type
        valid_head + R"([{"path":"A","values":[{"name":"v","type":4294967296,"data":""}]}]})",
        valid_head + R"([{"path":"A","values":[]},{"path":"a","values":[]}]})",              // key twice
        valid_head + R"([{"path":"A","values":[{"name":"v","type":1,"data":""},{"name":"V","type":1,"data":""}]}]})",
        valid_head + R"([{"path":"A"}]})",
    };
    for (const auto& text : corrupt) {
        test::TempDir dir;
        auto user = dir / "registry.json";
        test::write_file(user, text);
        FileRegistry reg(user, dir / "machine.json");
        EXPECT_EQ(reg.open_key(RegRoot::current_user, "A", KEY_READ).error().code, reg_error::not_found) << text;
        auto created = reg.create_key(RegRoot::current_user, "B", KEY_ALL_ACCESS);
        ASSERT_FALSE(created) << text;
        EXPECT_EQ(created.error().code, reg_error::corrupt_hive) << text;
        EXPECT_TRUE(created.error().is(ErrorKind::invalid)) << text;
        // The bytes must be the same after the refused write.
        EXPECT_EQ(test::read_file(user), text);
    }
    // A well-formed hive with a listed key is read.
    EXPECT_TRUE(hive_from_json(valid_head + R"([{"path":"A\\B","values":[{"name":"v","type":7,"data":"AAA="}]}]})"));
}

// The hive read once is kept, but never past a change of its file: an edit in place of the same size
// (only its time differs), a replacement, a removal.
TEST(HiveFile, AKeptHiveFollowsEveryChangeOfItsFile) {
    test::TempDir dir;
    auto user = dir / "registry.json", machine = dir / "m.json";
    // Numbers are stored as four bytes, so the texts for 1 and 2 have the same length. The edit in
    // place below depends on that.
    auto hive_with = [](std::uint32_t n) {
        RegHiveKey root;
        root.subkeys.push_back({"K", {{"n", reg_dword(n)}}, {}});
        return hive_to_json(root);
    };
    FileRegistry reg(user, machine);
    // Opens the key afresh on each call and gives nothing if the key or its value is missing, so
    // one call shows the state the registry currently sees.
    auto value = [&]() -> std::optional<RegValue> {
        auto key = reg.open_key(RegRoot::current_user, "K", KEY_READ);
        if (!key) return std::nullopt;
        auto v = reg.query_value(*key, "n");
        return v ? std::optional<RegValue>(*v) : std::nullopt;
    };
    test::write_file(user, hive_with(1));
    EXPECT_EQ(value(), reg_dword(1));
    // The second read finds an unchanged file and has to give the same value as the first.
    EXPECT_EQ(value(), reg_dword(1));
    // In place, same size: the file's time tells the states apart.
    const auto written = std::filesystem::last_write_time(user);
    {
        // Opening with both in and out does not truncate the file, so it stays the same file and
        // is overwritten from its start. A shorter text would leave the end of the old one behind.
        std::ofstream f(user, std::ios::binary | std::ios::in | std::ios::out);
        f << hive_with(2);
    }
    // Both writes can fall within one tick of the file system's clock. Setting the time a second
    // ahead makes the difference certain without waiting.
    std::filesystem::last_write_time(user, written + std::chrono::seconds(1));
    EXPECT_EQ(value(), reg_dword(2));
    // Replaced by another file, as a writer does.
    test::write_file(dir / "next.json", hive_with(3));
    std::filesystem::rename(dir / "next.json", user);
    EXPECT_EQ(value(), reg_dword(3));
    // Written through the registry itself, then gone.
    auto key = reg.create_key(RegRoot::current_user, "K", KEY_ALL_ACCESS);
    // The key already exists in the file, and create_key() then gives a handle to it, through
    // which the value 3 is replaced.
    ASSERT_TRUE(key && reg.set_value(*key, "n", reg_dword(4)));
    EXPECT_EQ(value(), reg_dword(4));
    EXPECT_EQ(FileRegistry(user, machine).open_key(RegRoot::current_user, "K", KEY_READ).has_value(), true);
    std::filesystem::remove(user);
    // Once the file is gone the last known value must not be served any longer; the hive is empty
    // again.
    EXPECT_EQ(value(), std::nullopt);
}

// Both registries hold their handles before either writes a value. The second has to take in "one"
// from the file when it writes "two"; had it saved only its own state, "one" would be lost.
TEST(HiveFile, ChangesFromAnotherInstanceAreKept) {
    test::TempDir dir;
    auto user = dir / "registry.json";
    FileRegistry first(user, dir / "m.json"), second(user, dir / "m.json");
    auto a = first.create_key(RegRoot::current_user, "K", KEY_ALL_ACCESS);
    auto b2 = second.create_key(RegRoot::current_user, "K", KEY_ALL_ACCESS);
    ASSERT_TRUE(a && b2);
    ASSERT_TRUE(first.set_value(*a, "one", reg_dword(1)));
    ASSERT_TRUE(second.set_value(*b2, "two", reg_dword(2)));
    // The first registry is asked, so it also has to notice the change the second one made.
    EXPECT_EQ(first.value_names(*a), (std::vector<std::string>{"one", "two"}));
}
