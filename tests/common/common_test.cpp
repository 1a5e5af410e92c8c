/*
 * Tests the shared helpers: hex and Base64, SHA-256, JSON reading and writing, named locks, the
 * coroutine run time and lower-casing. The JSON tests lean on comparison: the writers are held
 * against the library's own dump, and the reading without a tree against the reading that builds
 * one, over chosen, generated and randomly damaged texts. The run time tests start coroutines with
 * block_on and record which thread runs what, how results and exceptions come back, and what a
 * dropped task leaves behind. Failures that must end the process run as death tests, in a child
 * process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/fail_fast.h"
#include "common/json.h"
#include "common/named_lock.h"
#include "common/runtime.h"
#include "common/text_case.h"
#include "common/sha256.h"

using namespace vn;

TEST(Encoding, HexIsStrict) {
    EXPECT_EQ(hex_encode(std::string_view("\x01\xab")), "01ab");
    EXPECT_EQ(hex_decode("01AB"), (Bytes{0x01, 0xab}));
    // An odd digit count, a non-hex letter and leading white space each refuse the whole text;
    // nothing is decoded in part.
    for (const char* bad : {"0", "0g", "zz", " 01"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

TEST(Encoding, Base64RoundTripsAndRefusesNonCanonical) {
    struct Case { const char* plain; const char* b64; const char* b64url; };
    // The last case separates the two alphabets: bytes fb ff give the 6-bit values 62, 63 and 60,
    // written "+/8=" in the standard form and "-_8" in the URL form, which carries no padding.
    for (auto c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"}, Case{"foo", "Zm9v", "Zm9v"},
                   Case{"\xfb\xff", "+/8=", "-_8"}}) {
        EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.b64);
        EXPECT_EQ(base64url_encode(std::string_view(c.plain)), c.b64url);
        EXPECT_EQ(base64_decode(c.b64), to_bytes(c.plain));
        EXPECT_EQ(base64url_decode(c.b64url), to_bytes(c.plain));
    }
    // "Zh==" has the right length but is not canonical: "f" needs only the top two bits of the
    // second character, "g" is 100000 and "h" is 100001, so "h" leaves a stray bit set. Accepting
    // it would let two texts stand for the same bytes.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v\n", "Zm 9v", "-_8="}) EXPECT_FALSE(base64_decode(bad)) << bad;
    EXPECT_FALSE(base64url_decode("+/8"));
    EXPECT_FALSE(base64url_decode("Zh"));
}

TEST(Sha256, KnownVector) {
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PartsDigestAsTheirJoinedText) {
    // Longer than SHA-256's 64-byte block, so the parts case also crosses block borders in the
    // middle of a part.
    const std::string long_part(300, 'q');
    struct Case {
        std::vector<std::string> parts;
    };
    for (const auto& c : {Case{{"a", "b", "c"}}, Case{{"", "abc", ""}}, Case{{}}, Case{{long_part, "x", long_part}}}) {
        std::string joined;
        for (const auto& p : c.parts) joined += p;
        // The views point into the strings of the case, which stay alive for the whole loop.
        std::vector<ByteView> views;
        for (const auto& p : c.parts) views.push_back(as_bytes(p));
        std::string by_parts;
        // An initializer list has its length fixed where it is written, so each part count needs
        // its own call; a case with another count fails here instead of going untested.
        switch (views.size()) {
        case 0: by_parts = sha256_hex(std::initializer_list<ByteView>{}); break;
        case 3: by_parts = sha256_hex({views[0], views[1], views[2]}); break;
        default: FAIL();
        }
        EXPECT_EQ(by_parts, sha256_hex(std::string_view(joined))) << joined.size();
    }
    EXPECT_EQ(sha256_hex({as_bytes("ab"), as_bytes("c")}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Json, MembersInByteOrderAndNoThrow) {
    auto v = parse_json(R"({"b":1,"B":2,"a":"x"})");
    ASSERT_TRUE(v);
    // json sorts members by the bytes of their names, so "B" (0x42) comes before "a" (0x61), while
    // ordered_json below keeps the order of insertion.
    EXPECT_EQ(dump_json(*v), R"({"B":2,"a":"x","b":1})");
    ordered_json o = {{"status", 200}, {"headers", json::array()}};
    EXPECT_EQ(dump_json(o), R"({"status":200,"headers":[]})");
    for (const char* bad : {"", "{", "[1,]", "{\"a\":\xff}", "nul"}) EXPECT_FALSE(parse_json(bad)) << bad;
    // Nesting this deep must come back as a refusal, not exhaust the stack.
    EXPECT_FALSE(parse_json(std::string(100000, '[')));
    // The literals are split after \xff because a hex escape would otherwise take the following
    // "b" as one more digit. The invalid byte is written as U+FFFD.
    EXPECT_EQ(dump_json(json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

// The program's own writer must give the library's text exactly, for every kind of value and byte.
TEST(Json, DumpWritesExactlyWhatTheLibraryWrites) {
    // The reference output: no indentation, non-ASCII characters left as they are, invalid UTF-8
    // replaced. Taking the error handler from the argument's own type lets the lambda serve both
    // json and ordered_json.
    auto library = [](const auto& v) { return v.dump(-1, ' ', false, std::decay_t<decltype(v)>::error_handler_t::replace); };
    // The string with a NUL inside needs its length of 10 spelled out, as a plain literal would
    // end at the NUL.
    std::vector<std::string> strings = {"", "plain", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80", "\"quoted\" \\ back/slash",
                                        "\b\f\n\r\t\x01\x1f\x7f", std::string("nul\0inside", 10),
                                        // invalid: a lone continuation, overlong forms, surrogates, past U+10FFFF, cut at the end
                                        "a\x80" "b", "\xc0\x80", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
                                        "\xc3", "ok\xe2\x82", "\xf0\x9f\x98", "\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xff\xfe", "12345678\xc3\xa4" "abcdefg\x80"};
    // Puts each byte value between two ASCII letters; from 0x80 up this is invalid UTF-8, since no
    // sequence can be completed by "y".
    for (int c = 0; c < 256; ++c) strings.push_back("x" + std::string(1, char(c)) + "y");
    // The fixed seed makes a failing string come up again on the next run.
    std::mt19937 random(25);
    for (int n = 0; n < 2000; ++n) {
        std::string s(random() % 40, '\0');
        // About one byte in four is drawn from the full range, the rest from 0x20 to 0x7f, so
        // stretches of plain text alternate with escapes and broken sequences.
        for (auto& c : s) c = char(random() % 4 == 0 ? random() % 256 : 0x20 + random() % 0x60);
        strings.push_back(std::move(s));
    }
    for (const auto& s : strings) {
        ASSERT_EQ(dump_json(json(s)), library(json(s))) << hex_encode(std::string_view(s));
        // The same string is used as a member name too, since names need the same escaping as
        // values.
        json object = {{s, s}, {"n", -7}};
        ASSERT_EQ(dump_json(object), library(object)) << hex_encode(std::string_view(s));
    }
    // Covers both ends of the signed range and the top of the unsigned one, the sign of negative
    // zero, NaN, which JSON cannot express and the library writes as null, and a binary value with
    // a subtype.
    const json values = {nullptr, true, false, 0, -1, INT64_MIN, INT64_MAX, UINT64_MAX, 1.5, -0.0, 1e300, 3.141592653589793,
                         std::nan(""), json::array(), json::object(), json::binary({1, 2, 3}, 7),
                         {{"b", {1, {{"c", json::array({json::object()})}}}}, {"a", "x"}}};
    EXPECT_EQ(dump_json(values), library(values));
    // The second member holds U+2028, which stays unescaped, and the third name is an invalid byte
    // that has to be replaced.
    ordered_json ordered = {{"z", 1}, {"a", {{"y", "\xe2\x80\xa8"}, {"b", nullptr}}}, {"\xff", 2.25}};
    EXPECT_EQ(dump_json(ordered), library(ordered));
}

TEST(Json, DuplicateMembersRefusedWhenAsked) {
    EXPECT_TRUE(parse_json(R"({"a":1,"a":2})"));
    EXPECT_FALSE(parse_json_no_duplicates(R"({"a":1,"a":2})"));
    // The refusal reaches nested objects, while the next line shows that the same name in two
    // sibling objects is no repetition.
    EXPECT_FALSE(parse_json_no_duplicates(R"({"x":{"a":1,"a":2}})"));
    EXPECT_TRUE(parse_json_no_duplicates(R"({"x":{"a":1},"y":{"a":2}})"));
}

// One reading serves the readers that refuse repeated names and those that take the last value.
TEST(Json, OneReadingTellsRepeatedNamesApart) {
    struct Case {
        const char* text;
        bool parsed;
        bool duplicate;
    };
    // Names count per object. In the first text the two "b" belong to different objects and only
    // the outer "a" repeats; in the third the "a" inside, beside and below one another never share
    // an object.
    for (const Case& c : {Case{R"({"a":{"b":1,"c":[{"b":2}]},"a":2})", true, true},
                          Case{R"([{"a":1},{"a":1}])", true, false},
                          Case{R"({"x":[{"a":1,"b":{"a":1}}],"a":1})", true, false},
                          Case{R"({"x":[{"a":1,"a":{}}]})", true, true},
                          Case{R"({"a":1} x)", false, false},
                          Case{"", false, false}}) {
        JsonRead read = read_json(std::string_view(c.text));
        EXPECT_EQ(read.value.has_value(), c.parsed) << c.text;
        EXPECT_EQ(read.duplicate_members, c.duplicate) << c.text;
    }
    EXPECT_EQ(read_json(std::string_view(R"({"a":1,"a":2})")).value, json({{"a", 2}})) << "as parse_json reads it";
    // The brackets balance, so the text is well formed and it is the depth of 300 that gets it
    // refused.
    EXPECT_FALSE(read_json(std::string(300, '[') + std::string(300, ']')).value);
}

// The tree read_json builds is the library's own, for every kind of value and nesting; a name repeated
// in an object of many members is found as in a small one.
TEST(Json, ReadingBuildsTheLibrarysTree) {
    for (const char* text : {"null", "true", "-12", "18446744073709551615", "2.5e-3", R"("a\u00e4\n\"")", "[]", "{}",
                             R"([1,[2,[3,{}]],{"a":[]},"x",null,false])",
                             R"({"a":{"b":{"c":[1,{"d":"e"}]}},"f":[[],[{}]],"g":-0.0,"":1})",
                             R"({"a":[{"a":[{"a":1}]},{"a":2}],"b":{"a":{"a":3}}})"}) {
        JsonRead read = read_json(std::string_view(text));
        ASSERT_TRUE(read.value) << text;
        // Comparing with parse_json ties the two entry points together: they must give equal trees
        // for whatever both accept.
        EXPECT_EQ(*read.value, *parse_json(text)) << text;
        EXPECT_FALSE(read.duplicate_members) << text;
    }
    std::string many = "{";
    // The text ends in a comma, so each reading below adds a last member and the closing brace.
    // With "last" that makes 20000 + 1 members.
    for (int i = 0; i < 20000; ++i) many += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    JsonRead distinct = read_json(many + "\"last\":[]}");
    ASSERT_TRUE(distinct.value);
    EXPECT_EQ(distinct.value->size(), 20001u);
    EXPECT_FALSE(distinct.duplicate_members);
    JsonRead repeated = read_json(many + "\"m17\":\"again\"}");
    ASSERT_TRUE(repeated.value);
    EXPECT_TRUE(repeated.duplicate_members);
    // The later value replaces the number 17, so a repeated name is reported without making the
    // text unreadable.
    EXPECT_EQ(repeated.value->at("m17"), "again");
}

// One rule for what reads: comments, text after the value, invalid UTF-8 and lone surrogates are refused
// by every reader, but the one reading of a request body tells a lone surrogate's escape apart and
// reads it as U+FFFD (the page's own text, cut inside a character); a pair stays the character it names.
TEST(Json, LoneSurrogatesAreToldApart) {
    struct Case {
        std::string text;
        std::optional<std::string> read;  // the string read_json gives, none when it refuses
        bool lone;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<Case> cases{
        {R"("a\ud800")", "a" + fffd, true},
        {R"("\udc00\ud800")", fffd + fffd, true},
        {R"("\ud800\u0041")", fffd + "A", true},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", false},
        {R"("\\ud800")", "\\ud800", false},  // an escaped backslash, then plain text
        {R"("\uD800x")", fffd + "x", true},
        {R"("a" // c)", std::nullopt, false},
        {R"("a" "b")", std::nullopt, false},
        {"\"\xff\"", std::nullopt, false},
        {"\"\xed\xa0\x80\"", std::nullopt, false},  // a surrogate written in UTF-8 is invalid UTF-8
    };
    for (const Case& c : cases) {
        JsonRead read = read_json(std::string_view(c.text));
        ASSERT_EQ(read.value.has_value(), c.read.has_value()) << c.text;
        if (c.read) {
            EXPECT_EQ(read.value->get<std::string>(), *c.read) << c.text;
        }
        EXPECT_EQ(read.lone_surrogates, c.lone) << c.text;
        // The strict readers accept just the texts that read without a lone surrogate, so a
        // replaced character cannot reach their callers unnoticed.
        EXPECT_EQ(parse_json(c.text).has_value(), c.read && !c.lone) << c.text;
        EXPECT_EQ(parse_json_no_duplicates(c.text).has_value(), c.read && !c.lone) << c.text;
    }
}

// The tree a reading builds stays within a multiple of its text: texts of empty containers or tiny
// values, which would cost 16 to 32 times their size, are refused past the floor, while mail of every
// shape reads.
TEST(Json, TreesPastTheirBoundAreRefused) {
    // Joins n copies of an item with commas between the given ends. For 300000 times "{}" in
    // brackets that is 600000 + 299999 + 2 = 900001 bytes of text.
    auto repeated = [](std::string_view open, std::string_view item, std::string_view close, std::size_t n) {
        std::string text(open);
        for (std::size_t i = 0; i < n; ++i) {
            if (i) text += ',';
            text += item;
        }
        return text + std::string(close);
    };
    for (const std::string& hostile : {repeated("[", "{}", "]", 300000), repeated("[", "[]", "]", 300000),
                                       repeated("[", "1", "]", 600000), repeated("{\"calls\":[", "{}", "]}", 300000)}) {
        JsonRead read = read_json(std::string_view(hostile));
        EXPECT_FALSE(read.value) << hostile.size();
        // The flag tells this refusal from a syntax error, which would also leave the value empty.
        EXPECT_TRUE(read.over_bound) << hostile.size();
        EXPECT_FALSE(parse_json(hostile)) << hostile.size();
    }
    const std::string email =
        R"({"id":"M1a2b3c","threadId":"T9f8e7d","mailboxIds":{"inbox":true},"keywords":{"$seen":true},)"
        R"("from":[{"name":"Anna Beispiel","email":"anna@example.org"}],"to":[{"name":null,"email":"b@example.org"}],)"
        R"("subject":"Termin am Montag","receivedAt":"2026-12-01T10:00:00Z","size":4711,"hasAttachment":false,)"
        R"("preview":"Hallo, wie besprochen"})";
    const std::string mailbox =
        R"({"id":"m1","name":"Posteingang","parentId":null,"role":"inbox","sortOrder":1,"totalEmails":5,)"
        R"("unreadEmails":0,"totalThreads":5,"unreadThreads":0,"isSubscribed":true,"myRights":{"mayReadItems":true,)"
        R"("mayAddItems":true,"mayRemoveItems":true,"maySetSeen":true,"maySetKeywords":true,"mayCreateChild":true,)"
        R"("mayRename":true,"mayDelete":false,"maySubmit":true}})";
    for (const std::string& item : {email, mailbox}) {
        // Wraps 5000 copies in a response envelope, so the bound is tested on objects with short
        // names and many small members, the costly end of ordinary content.
        const std::string text = repeated(R"({"methodResponses":[["Email/get",{"list":[)", item, "]},\"0\"]]}", 5000);
        JsonRead read = read_json(std::string_view(text));
        EXPECT_TRUE(read.value) << text.size();
        EXPECT_FALSE(read.over_bound);
    }
    // A reader of texts that are one long string in the main may ask for a closer bound.
    const std::string line = R"({"op":"request","body":")" + std::string(4 << 20, 'A') + R"("})";
    // The second argument tightens the bound. One string of 4194304 characters costs little more
    // than its own text, so it passes even so.
    EXPECT_TRUE(parse_json_no_duplicates(line, 2));
    EXPECT_FALSE(parse_json_no_duplicates(repeated("[", "{}", "]", 300000), 2));
    EXPECT_TRUE(parse_json_no_duplicates(repeated("[", "{}", "]", 1000), 2)) << "the floor holds small texts";
}

// Builds from a reading's values the tree they stand for, to show that a reading without a tree sees
// what read_json's tree holds.
class TreeFromScan : public JsonVisitor {
public:
    // Complete once the outermost value has been closed; until then it is filled in place through
    // the pointers in open_.
    json root;
    void open_object() override { open(json::object()); }
    void open_array() override { open(json::array()); }
    void close_object() override { open_.pop_back(); }
    void close_array() override { open_.pop_back(); }
    // Kept until the value that follows is placed. A nested object may overwrite it, since its own
    // place in the parent has been taken by then.
    void key(std::string_view name) override { name_ = std::string(name); }
    void string(std::string_view text) override { place(std::string(text)); }
    void boolean(bool b) override { place(b); }
    void other() override { place(nullptr); }  // numbers and null alike: the shape is what counts

private:
    // Puts a value where the reading stands: as the root, at the end of the open array, or under
    // the last name in the open object. It returns the address of the stored value so that open()
    // can go on filling it.
    json* place(json v) {
        if (open_.empty()) return &(root = std::move(v));
        json& top = *open_.back();
        if (top.is_array()) return &top.emplace_back(std::move(v));
        // Assigning lets a repeated name take the later value, which is what read_json's tree
        // holds.
        return &(top[name_] = std::move(v));
    }
    void open(json v) { open_.push_back(place(std::move(v))); }
    // The path from the root to the innermost open container. The pointers stay valid because only
    // the last container grows: an array that moves its elements while growing has none of them on
    // this path, as children are popped when they close.
    std::vector<json*> open_;
    std::string name_;
};

// Numbers read as null, as TreeFromScan writes them.
json numbers_as_null(const json& v) {
    if (v.is_number()) return nullptr;
    // Works on a copy and replaces its children one by one, so member names and array order stay
    // as they were.
    json out = v;
    if (v.is_structured())
        for (auto it = out.begin(); it != out.end(); ++it) *it = numbers_as_null(*it);
    return out;
}

// The reading without a tree accepts, refuses, bounds and tells repeated names and lone surrogates
// apart as read_json does, and its values are those of read_json's tree; a reader that reads another
// text from inside a reading gets a reading of its own.
TEST(Json, AReadingWithoutATreeIsTheReadingWithOne) {
    auto repeated = [](std::string_view open, std::string_view item, std::string_view close, std::size_t n) {
        std::string text(open);
        for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::string(item);
        return text + std::string(close);
    };
    std::string many = "{";
    // Each member's value repeats the member's own name one level down, as in "m5":{"m5":1}, which
    // must not count as a repetition. With 300 members the larger objects are covered too.
    for (int i = 0; i < 300; ++i) many += "\"m" + std::to_string(i) + "\":{\"m" + std::to_string(i) + "\":1},";
    // The list mixes readable and refused texts on purpose: numbers beyond a double's range, a
    // byte order mark, text after the value, depths of 256 and 300, and trees past the bound. The
    // expected outcome is whatever read_json says.
    std::vector<std::string> texts{"null", "true", "-12", "1e400", "2.5e-3", R"("a\u00e4\n\"")", "[]", "{}", "",
                                   R"([1,[2,[3,{}]],{"a":[]},"x",null,false])",
                                   R"({"a":{"b":{"c":[1,{"d":"e"}]}},"f":[[],[{}]],"g":-0.0,"":1})",
                                   R"({"a":{"b":1,"c":[{"b":2}]},"a":2})", R"({"x":[{"a":1,"a":{}}]})",
                                   R"([{"a":1},{"a":1}])", R"({"x":{"a":1},"a":{"x":2},"x2":{"x":3}})",
                                   R"({"a":1} x)", R"("a" // c)", "\"\xff\"", "\xEF\xBB\xBF{\"a\":1}",
                                   R"({"k\ud800":"a\ud800","ok":"\ud83d\ude00"})", R"({"a":"\\ud800"})",
                                   std::string(300, '[') + std::string(300, ']'),
                                   std::string(256, '[') + std::string(256, ']'),
                                   many + "\"last\":[]}", many + "\"m17\":\"again\"}", many + "\"x\":{\"m17\":1,\"m17\":2}}",
                                   repeated("[", "{}", "]", 300000), repeated("{\"calls\":[", "[]", "]}", 300000),
                                   repeated("[", "1", "]", 600000), repeated("[", "\"0123456789abcdef\"", "]", 20000)};
    for (const std::string& text : texts) {
        JsonRead read = read_json(std::string_view(text));
        TreeFromScan tree;
        JsonScan scan = scan_json(std::string_view(text), tree);
        // Some of these texts are over a million bytes long, so a failure prints just the
        // beginning.
        const std::string shown = text.substr(0, 60);
        ASSERT_EQ(scan.readable, read.value.has_value()) << shown;
        EXPECT_EQ(scan.duplicate_members, read.duplicate_members) << shown;
        EXPECT_EQ(scan.lone_surrogates, read.lone_surrogates) << shown;
        EXPECT_EQ(scan.over_bound, read.over_bound) << shown;
        // A refused text has no tree to hold the scan's values against, so only the flags are
        // compared for it.
        if (read.value) {
            EXPECT_EQ(tree.root, numbers_as_null(*read.value)) << shown;
        }
    }

    struct Nested : JsonVisitor {
        JsonScan inner;
        bool inside = false;
        void key(std::string_view) override {
            // The inner scan reports to this same visitor. On "a" the flag is set and the inner
            // scan starts; its two "b" and the outer "c" then return at once. Without the flag
            // each key would start another scan without end.
            if (std::exchange(inside, true)) return;
            inner = scan_json(std::string_view(R"({"b":1,"b":2})"), *this);
        }
    } nested;
    JsonScan outer = scan_json(std::string_view(R"({"a":1,"c":2})"), nested);
    EXPECT_TRUE(outer.readable);
    // The repetition of "b" belongs to the inner reading alone. State shared between the two would
    // show up here as a repeated name in the outer one.
    EXPECT_FALSE(outer.duplicate_members);
    EXPECT_TRUE(nested.inner.duplicate_members);
}

// Texts broken and bent at random, byte by byte, read alike with and without a tree.
TEST(Json, AReadingWithoutATreeRefusesWhatTheReadingWithOneRefuses) {
    const std::vector<std::string> seeds{
        R"({"using":["urn:ietf:params:jmap:mail"],"calls":[["Email/get",{"accountId":"a1","ids":["M1"],"fetchHTMLBodyValues":true},"0"]]})",
        R"([-0.5e+3,1E9,0,-12,18446744073709551616,1e308,"a\u00e4\ud83d\ude00\n\"\\\/\b\f\r\t",true,false,null,{},[]])",
        "{\"k\xC3\xA4\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\",\"e\":\"\\uD800\\uDC00\"}"};
    // Mostly characters with a meaning in JSON, plus control bytes and pieces of UTF-8 sequences,
    // so that a single edit often changes the structure or breaks a character.
    const std::string alphabet = "{}[],:\"\\/u0123456789abcdefABCDEF.eE+- \t\n\rtrunlsx\x01\x7f\xc3\xa4\xed\xa0\xef\xbb\xbf\xf4\x90";
    std::mt19937 random(4711);
    int readable = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string text = seeds[round % seeds.size()];
        const int edits = 1 + int(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // The position may be one past the end: an insertion then appends, while erasing and
            // replacing are skipped.
            const std::size_t at = random() % (text.size() + 1);
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0: text.insert(at, 1, c); break;
            case 1: if (at < text.size()) text.erase(at, 1); break;
            default: if (at < text.size()) text[at] = c; break;
            }
        }
        JsonRead read = read_json(std::string_view(text));
        TreeFromScan tree;
        JsonScan scan = scan_json(std::string_view(text), tree);
        ASSERT_EQ(scan.readable, read.value.has_value()) << text;
        ASSERT_EQ(scan.duplicate_members, read.duplicate_members) << text;
        ASSERT_EQ(scan.lone_surrogates, read.lone_surrogates) << text;
        if (read.value) {
            ++readable;
            ASSERT_EQ(tree.root, numbers_as_null(*read.value)) << text;
        }
    }
    // Guards the test itself: if nearly all texts were refused, the comparison of trees above
    // would hardly run.
    EXPECT_GT(readable, 3000) << "the edits leave many texts readable";
}

TEST(Json, BytesAreTheTextDumpWrites) {
    const json value = {{"a", {1, "x\n\xff", nullptr}}, {"b", {{"c", 2.5}}}};
    const std::string text = dump_json(value);
    EXPECT_EQ(to_string(dump_json_bytes(value)), text);
}

// What the writer writes is what dump_json writes for the same values: strings escaped and invalid
// UTF-8 replaced alike, commas only between values, trees and raw text in their places.
TEST(Json, TheWriterWritesWhatDumpWrites) {
    const std::vector<std::string> strings = {"", "plain", "\"q\" \\", "\b\f\n\r\t\x01\x1f\x7f", "a\x80" "b", "\xff\xfe",
                                              "12345678\xc3\xa4" "abcdefg\x80", std::string("nul\0in", 6), "Gr\xc3\xbc\xc3\x9f" "e"};
    for (const auto& s : strings) {
        Bytes text;
        // The writer puts its output into text, which is therefore declared first and outlives it.
        JsonWriter out(text);
        out.open_object().key(s).string(s).key("n").number(18446744073709551615u).close_object();
        // No string in the list equals "n", so the two members stay distinct.
        ordered_json expected = {{s, s}, {"n", 18446744073709551615u}};  // in the order written
        EXPECT_EQ(to_string(text), dump_json(expected)) << hex_encode(std::string_view(s));
    }
    Bytes text;
    JsonWriter out(text);
    const json tree = {{"b", {1, nullptr}}, {"a", 2.5}};
    // The calls name no commas; the writer has to place them itself, also after a container closes
    // and around the tree and the raw text.
    out.open_array().open_object().close_object().open_array().close_array().boolean(true).boolean(false).null();
    out.number(0).value(tree).raw(R"({"x":[1]})").open_array().string("z").close_array().close_array();
    EXPECT_EQ(to_string(text), R"([{},[],true,false,null,0,{"a":2.5,"b":[1,null]},{"x":[1]},["z"]])");
}

// Text written already stands in a tree as it is: dump_json writes it in place, expanding makes it the
// value it reads as (null for text that does not read), and a tree read from text holds none of it.
TEST(Json, SplicedTextIsWrittenInPlaceAndExpandsToItsValue) {
    // The last text is cut off on purpose, to show that it is not checked when it is put into the
    // tree.
    json tree = {{"list", spliced_json(to_bytes(R"([{"id":"a"},{"id":"b"}])"))}, {"n", 1}, {"bad", spliced_json(to_bytes("[1,"))}};
    EXPECT_TRUE(is_spliced_json(tree["list"]));
    // Being a binary value is not enough, with or without a subtype, so ordinary binary data is
    // not taken for spliced text.
    EXPECT_FALSE(is_spliced_json(json::binary({1, 2, 3}, 7)));
    EXPECT_FALSE(is_spliced_json(json::binary({1, 2, 3})));
    // "bad" is copied out byte for byte: its own "[1," is followed by the separating comma, so the
    // result is not valid JSON. Whoever splices text answers for it being well formed.
    EXPECT_EQ(dump_json(tree), R"({"bad":[1,,"list":[{"id":"a"},{"id":"b"}],"n":1})");
    EXPECT_EQ(to_string(dump_json_bytes(tree)), dump_json(tree));
    json nested = json::array({json::array({"Email/get", tree, "g"})});
    // Works in place and through the levels: the spliced members sit in an object inside two
    // arrays.
    expand_spliced_json(nested);
    EXPECT_EQ(nested[0][1]["list"], *parse_json(std::string_view(R"([{"id":"a"},{"id":"b"}])")));
    EXPECT_TRUE(nested[0][1]["bad"].is_null());
    EXPECT_EQ(nested[0][1]["n"], 1);
}

TEST(Json, TypedAccess) {
    auto v = *parse_json(R"({"s":"t","i":5,"b":true,"big":18446744073709551615})");
    EXPECT_EQ(json_string(v, "s"), "t");
    EXPECT_FALSE(json_string(v, "i"));
    EXPECT_EQ(json_int(v, "i"), 5);
    // 18446744073709551615 is above the signed 64-bit maximum, so the accessor gives nothing where
    // a conversion would wrap to -1.
    EXPECT_FALSE(json_int(v, "big"));
    EXPECT_EQ(json_bool(v, "b"), true);
    // A value that is no object has no members, and asking it for one gives nothing instead of
    // throwing.
    EXPECT_FALSE(json_string(json::array(), "s"));
}

TEST(FailFastDeathTest, WritesTextAndAborts) {
    EXPECT_DEATH(fail_fast("Speicher: kaputt"), "Speicher: kaputt");
}

TEST(NamedLockDeathTest, FailingHolderEndsProcessWithLockName) {
    // An exception leaving the holder's function ends the process, so nobody goes on with a value
    // that may be half changed. The lock's name has to appear in the child's error output; the
    // lambda states its return type because it has no return statement.
    EXPECT_DEATH(
        {
            NamedMutex<int> m("Ereignisse");
            m.with([](int&) -> int { throw std::runtime_error("x"); });
        },
        "Ereignisse");
    EXPECT_DEATH(
        {
            NamedSharedMutex<int> m("Schale");
            m.with_write([](int&) -> int { throw std::runtime_error("x"); });
        },
        "Schale");
}

TEST(NamedLock, GuardsValue) {
    NamedSharedMutex<int> m("Server", 1);
    m.with_write([](int& v) { v = 2; });
    EXPECT_EQ(m.with_read([](const int& v) { return v; }), 2);
    // The guard from read() is a temporary, so the shared lock is held up to the end of this
    // statement.
    EXPECT_EQ(*m.read(), 2);
}

TEST(Runtime, RunsBlockingWorkOffTheScheduler) {
    Runtime rt(2, 2);
    auto task = [&]() -> asio::awaitable<int> {
        bool sched = rt.on_scheduler_thread();
        // The work reports -1 if it finds itself on a scheduler thread. Only 41 from the pool,
        // together with a task that did start on the scheduler, adds up to 42.
        int v = co_await run_blocking(rt, [&] { return rt.on_scheduler_thread() ? -1 : 41; });
        co_return sched ? v + 1 : -2;
    };
    EXPECT_EQ(block_on(rt, task()), 42);
}

// Every thread a result passes on its way from the task to the caller of block_on.
struct Passage {
    // Begins with the creating thread. Declaring the moves rules out copies, so the result cannot
    // travel unrecorded.
    std::vector<std::thread::id> threads{std::this_thread::get_id()};
    Passage() = default;
    // The moving thread adds itself to the history it takes over, so each hand-over leaves a
    // trace.
    Passage(Passage&& o) noexcept : threads(std::move(o.threads)) { threads.push_back(std::this_thread::get_id()); }
    Passage& operator=(Passage&& o) noexcept {
        threads = std::move(o.threads);
        threads.push_back(std::this_thread::get_id());
        return *this;
    }
};

TEST(Runtime, AResultReachesTheCallerFromItsLoopAndNoOtherThread) {
    Runtime rt(2, 2);
    std::thread::id loop;
    auto at_once = [&]() -> asio::awaitable<Passage> {
        loop = std::this_thread::get_id();
        co_return Passage{};
    };
    auto after_a_wait = [&]() -> asio::awaitable<Passage> {
        // Noted before the wait, while the Passage is created after it. The check therefore also
        // requires the task to resume on the thread where it began, although there are two
        // scheduler threads.
        loop = std::this_thread::get_id();
        // Even a timer that has already expired completes through the loop, so the task really
        // suspends.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
        co_await t.async_wait(asio::use_awaitable);
        co_return Passage{};
    };
    const auto caller = std::this_thread::get_id();
    auto only_loop_and_caller = [&](const Passage& p) {
        return std::ranges::all_of(p.threads, [&](std::thread::id id) { return id == loop || id == caller; });
    };
    // The task writes loop before it ends and block_on waits for that, so the comparison reads it
    // afterwards.
    EXPECT_TRUE(only_loop_and_caller(block_on(rt, at_once())));
    EXPECT_TRUE(only_loop_and_caller(block_on(rt, after_a_wait())));
}

TEST(Runtime, BlockOnHandsOverResultsAndExceptions) {
    Runtime rt(2, 2);
    int ran = 0;
    auto nothing = [&]() -> asio::awaitable<void> {
        ++ran;
        co_return;
    };
    block_on(rt, nothing());
    EXPECT_EQ(ran, 1);
    // At once and after a wait on the loop: either way the caller gets what the task ended with.
    auto failing = [](bool wait) -> asio::awaitable<int> {
        if (wait) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        throw std::runtime_error(wait ? "after a wait" : "at once");
        co_return 0;
    };
    for (bool wait : {false, true}) {
        try {
            (void)block_on(rt, failing(wait));
            // Reached only if block_on swallowed the exception and returned normally.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), wait ? "after a wait" : "at once");
        }
    }
    auto text = []() -> asio::awaitable<std::string> { co_return std::string(100, 'y'); };
    EXPECT_EQ(block_on(rt, text()), std::string(100, 'y'));
}

TEST(Runtime, ATaskDroppedWithItsRunTimeEndsTheWaitWithABrokenPromise) {
    // Held by pointer so that the run time can be destroyed while the caller still waits on it.
    auto rt = std::make_unique<Runtime>(2, 2);
    std::atomic<bool> started{false};
    auto forever = [&]() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
        // Set from inside the task, so the run time is not torn down before the task has begun.
        started = true;
        co_await t.async_wait(asio::use_awaitable);
        co_return 1;
    };
    std::optional<std::future_errc> got;
    // block_on holds its thread until the task ends, so the wait needs a thread of its own.
    std::thread caller([&] {
        try {
            (void)block_on(*rt, forever());
        } catch (const std::future_error& e) {
            got = std::future_errc(e.code().value());
        }
    });
    while (!started) std::this_thread::yield();
    // The timer would run for 24 hours, so what ends the wait is the destruction of the run time
    // along with the unfinished task.
    rt.reset();
    // The join also makes got, written by the other thread, readable here without a lock.
    caller.join();
    EXPECT_EQ(got, std::future_errc::broken_promise);
}

TEST(Runtime, BlockingWorkOwnsWhatItCaptures) {
    Runtime rt(2, 2);
    auto task = [&]() -> asio::awaitable<std::string> {
        std::string text(100, 'x');
        std::string seen;
        // text is copied into the closure, while seen is a reference into the coroutine's frame,
        // which stays in place because the task awaits the work.
        auto copy = [text, &seen] { seen = text; };
        co_await run_blocking(rt, std::move(copy));
        auto join = [text = std::move(text), &seen] { return text + seen; };
        // join is passed by name and not moved. It yields its own 100 characters and the 100 the
        // first piece of work stored, 200 in all.
        co_return co_await run_blocking(rt, join);
    };
    EXPECT_EQ(block_on(rt, task()), std::string(200, 'x'));
}

namespace vn {
namespace {

// No new thread can start: a user without processes to spare (root is exempt from the limit, so it
// becomes "nobody" first). Only for a death test's child.
void forbid_new_threads() {
    // The group goes first: once the user is no longer root, changing the group would be refused.
    // If either call fails, the limit is left unset.
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) return;
    // Zero for both the soft and the hard limit. Threads already running go on; only creating new
    // ones fails.
    rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_NPROC, &none);
}

TEST(RuntimeDeathTest, ThreadsThatCannotBeCreatedEndWithTheProgramsText) {
    // The blocking pool and the scheduler threads: either failure ends through fail_fast, not terminate.
    EXPECT_DEATH(
        {
            forbid_new_threads();
            Runtime rt(2, 1);
        },
        "Laufzeit: unable to create worker threads: ");
}

}  // namespace
}  // namespace vn

TEST(TextCase, FullLowerCaseAsPythonMapsIt) {
    // Expected bytes from Python's str.lower.
    struct Case {
        const char* text;
        const char* lower_hex;
    };
    for (auto c : {Case{"Ärger ÖL Übel ẞ", "c3a47267657220c3b66c20c3bc62656c20c39f"},
                   Case{"İstanbul", "69cc877374616e62756c"}, Case{"ΟΔΟΣ ΣΑ", "cebfceb4cebfcf8220cf83ceb1"},
                   Case{"ǅ Ⅻ Ａ", "c78620e285bb20efbd81"}, Case{"MiXeD 123", "6d6978656420313233"},
                   Case{"A\xff", "61efbfbd"}})
        EXPECT_EQ(hex_encode(lower_case_full(c.text)), c.lower_hex) << c.text;
    std::string reused = "old content";
    // The two-argument form replaces what the string held and does not append to it.
    lower_case_full("AB", reused);
    EXPECT_EQ(reused, "ab");
}

TEST(Runtime, BlockingWorkFindsThePoolOfTheSchedulingRunTime) {
    Runtime rt(2, 2);
    // The test's own thread belongs to no scheduler, even while a run time exists.
    EXPECT_EQ(Runtime::current(), nullptr);
    auto task = [&]() -> asio::awaitable<int> {
        if (Runtime::current() != &rt) co_return -1;
        // On a pool thread current() is null as well, so the work gives 7 only if it left the
        // scheduler.
        co_return co_await run_blocking_here([&] { return Runtime::current() == nullptr && !rt.on_scheduler_thread() ? 7 : -2; });
    };
    EXPECT_EQ(block_on(rt, task()), 7);
    // On no run time's scheduler the work runs where it is.
    asio::io_context own;
    auto fut = asio::co_spawn(own, run_blocking_here([] { return 3; }), asio::use_future);
    // Nothing else drives this context, so it has to run before get(), which would otherwise wait
    // forever.
    own.run();
    EXPECT_EQ(fut.get(), 3);
}
