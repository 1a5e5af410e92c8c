// JMAP filter conditions as IMAP SEARCH keys: quoting, keywords, dates and members IMAP cannot express.
#include <gtest/gtest.h>

#include "bridge/private_email_query.h"

namespace vn::bridge {
namespace {

// Turns single filter conditions into IMAP SEARCH keys and checks three outcomes: a key text, no
// value when no message can match, and an error for a bad date. The text starts with ALL, so a
// condition with nothing usable in it restricts nothing.
TEST(SearchKeys, ConditionsBecomeKeysInTheirFixedOrder) {
    // OR takes exactly two keys, so the four fields of "text" need three of them in front. Times
    // of day are dropped from dates, as SEARCH compares whole days.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"j({"inMailbox": "b1"})j", "ALL"},
        {R"j("not an object")j", "ALL"},
        {R"j({"text": "Mai"})j", R"j(ALL OR OR OR FROM "Mai" TO "Mai" SUBJECT "Mai" BODY "Mai")j"},
        {R"j({"from": "a\"b\\c\nd\u0085e", "subject": "Grüße"})j", "ALL FROM \"a\\\"b\\\\cde\" SUBJECT \"Grüße\""},
        {R"j({"notKeyword": "$seen", "hasAttachment": true})j", "ALL UNSEEN HEADER Content-Type multipart/mixed"},
        {R"j({"hasKeyword": "$Seen", "hasAttachment": false})j", "ALL KEYWORD $Seen"},
        {R"j({"hasKeyword": "$flagged", "notKeyword": "Mein(Wort)"})j", "ALL FLAGGED NOT KEYWORD MeinWort"},
        {R"j({"after": "2024-01-05T10:30:00Z", "before": "2024-02-01T00:00:00.250Z"})j", "ALL SINCE 5-Jan-2024 BEFORE 1-Feb-2024"},
        {R"j({"bcc": "x", "minSize": 5, "from": 7})j", "ALL"},
        // A keyword without an IMAP atom: on no message when asked for, on every message when excluded.
        {R"j({"hasKeyword": "\u00e4()", "from": "x"})j", std::nullopt},
        {R"j({"notKeyword": "(*)"})j", "ALL"},
    };
    for (const auto& [filter, expected] : cases) {
        auto keys = search_keys(*parse_json(filter));
        ASSERT_TRUE(keys) << filter;
        EXPECT_EQ(*keys, expected) << filter;
    }
}

TEST(SearchKeys, DatesMustBeUtcDates) {
    // Shape, calendar and zone must all fit, and nothing may follow the Z, so no line break
    // reaches the command.
    for (const char* bad : {"gestern", "2024-1-05T10:30:00Z", "12024-01-05T10:30:00Z", "2024-02-30T10:30:00Z",
                            "2024-01-05T10:30:00+01:00", "2024-01-05", "2024-01-05T10:30:00Z\r\nA1 LOGOUT", "+024-01-05T10:30:00Z"}) {
        auto keys = search_keys(json{{"after", bad}});
        ASSERT_FALSE(keys) << bad;
        EXPECT_EQ(keys.error().type, "invalidArguments");
        EXPECT_FALSE(imap_search_date(bad)) << bad;
    }
    // The year keeps its leading zero.
    EXPECT_EQ(imap_search_date("0999-12-31T23:59:59Z"), "31-Dec-0999");
}

}  // namespace
}  // namespace vn::bridge
