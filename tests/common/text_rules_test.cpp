#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/utf8.h"

namespace vn {
namespace {

// The one UTF-8 rule: what is valid, and what a repair makes of the rest (one U+FFFD for each maximal
// prefix of a sequence that cannot be completed).
TEST(TextRules, Utf8ValidAndRepaired) {
    struct Row {
        std::string in;
        bool valid;
        std::string repaired;
    };
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Row> rows = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                      // U+10FFFF, the last one
        {"eight ascii bytes then \xC3\xA9", true, "eight ascii bytes then \xC3\xA9"},
        {"a\xFF" "b", false, "a" + r + "b"},
        {"a\xE2\x82", false, "a" + r},                                        // truncated sequence: one replacement
        {"\xF0\x9F\x98" "x", false, r + "x"},
        {"\xE2\x82" "x\xED\xA0\x80", false, r + "x" + r + r + r},
        {"\xED\xA0\x80", false, r + r + r},                                   // surrogate
        {"\xC0\xAF", false, r + r},                                           // overlong
        {"\xE0\x80\xAF", false, r + r + r},                                   // overlong, three bytes
        {"\xF4\x90\x80\x80", false, r + r + r + r},                           // above U+10FFFF
        {"\x80", false, r},                                                   // lone continuation byte
        {std::string("nul\0kept", 8), true, std::string("nul\0kept", 8)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(utf8_valid(row.in), row.valid);
        EXPECT_EQ(utf8_repaired(row.in), row.repaired);
        EXPECT_TRUE(utf8_valid(utf8_repaired(row.in)));
        EXPECT_EQ(utf8_repaired(std::string(row.in)), row.repaired);
    }
    // A valid text given up is handed back in its own buffer.
    std::string owned(4096, 'x');
    const char* buffer = owned.data();
    std::string kept = utf8_repaired(std::move(owned));
    EXPECT_EQ(kept.data(), buffer);
}

// Each white-space set trims only its own characters.
TEST(TextRules, Trims) {
    struct Row {
        std::string in, http, space;
    };
    const std::vector<Row> rows = {
        {"", "", ""},
        {"plain", "plain", "plain"},
        {" \t a b \r\n", "a b", "a b"},
        {"\v\f x \f\v", "\v\f x \f\v", "x"},
        {"\r\n\v", "\v", ""},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(ascii_trim(row.in), row.http);
        EXPECT_EQ(ascii_trim_space(row.in), row.space);
    }
}

// What a header value may hold: visible text for what the program reads, a field value for what it sends.
TEST(TextRules, HeaderValues) {
    struct Row {
        std::string value;
        bool visible, field;
    };
    const std::vector<Row> rows = {
        {"", true, true},
        {"text/html; charset=utf-8", true, true},
        {"a\tb", true, true},
        {"caf\xC3\xA9", false, true},
        {"a\rb", false, false},
        {"a\nb", false, false},
        {std::string("a\0b", 3), false, false},
        {"a\x01" "b", false, false},
        {"a\x7F", false, false},
        {"~ !", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(http_visible_value(row.value), row.visible);
        EXPECT_EQ(http_field_value(row.value), row.field);
    }
}

// A field value is judged alike wherever in it a byte stands (values are read several bytes at a time).
TEST(TextRules, FieldValueBytesAtEveryPosition) {
    struct Row {
        char byte;
        bool field;
    };
    const std::vector<Row> rows = {{'\t', true}, {' ', true},  {'~', true},   {'\x80', true}, {'\xFF', true},
                                   {'\0', false}, {'\r', false}, {'\x1F', false}, {'\x7F', false}};
    for (const Row& row : rows)
        for (std::size_t size = 1; size <= 24; ++size)
            for (std::size_t at = 0; at < size; ++at) {
                std::string value(size, 'v');
                value[at] = row.byte;
                SCOPED_TRACE(testing::Message() << int(static_cast<unsigned char>(row.byte)) << " at " << at << " of " << size);
                EXPECT_EQ(http_field_value(value), row.field);
                // A tab before it does not hide a control character that follows.
                if (at > 0 && !row.field) {
                    value[0] = '\t';
                    EXPECT_FALSE(http_field_value(value));
                }
            }
}

}  // namespace
}  // namespace vn
