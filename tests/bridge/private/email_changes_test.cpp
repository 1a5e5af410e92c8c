// The pure pieces of a private account's Email changes: keywords as IMAP flags and UTC date texts.
#include <gtest/gtest.h>

#include "bridge/private_changes.h"

namespace vn::test {
namespace {

using bridge::keyword_to_imap_flag;
using bridge::keywords_to_flags;

// Checks three pure conversions against fixed expected texts, without a server: one keyword to an
// IMAP flag, a keywords object to a parenthesised flag list, and a time to its UTC text.
TEST(EmailChanges, KeywordsBecomeFlagAtoms) {
    // The match with a system flag is exact, so "$Seen" stays a plain keyword. Characters an atom
    // cannot hold are dropped one by one, while } and [ stay.
    struct Case {
        const char* keyword;
        const char* flag;
    } cases[] = {
        {"$seen", "\\Seen"},         {"$draft", "\\Draft"},       {"$flagged", "\\Flagged"}, {"$answered", "\\Answered"},
        {"$Seen", "$Seen"},          {"$forwarded", "$forwarded"}, {"a b\tc", "abc"},         {"x(y)z{1}%*\"\\]", "xyz1}"},
        {"\xc3\xa4rger", "rger"},    {"\x01\x7f", ""},            {"[ok]", "[ok"},           {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(keyword_to_imap_flag(c.keyword), c.flag) << c.keyword;
}

TEST(EmailChanges, AKeywordsObjectBecomesAFlagList) {
    // A false member is left out, and the flags follow the sorted keywords: $draft before $seen.
    EXPECT_EQ(keywords_to_flags(json{{"$seen", true}, {"$draft", true}, {"$flagged", false}}), "(\\Draft \\Seen)");
    EXPECT_EQ(keywords_to_flags(json::object()), "()");
    // The text "true" and the number 1 are not the boolean true, and a blank keyword leaves no
    // atom.
    EXPECT_EQ(keywords_to_flags(json{{"$seen", "true"}, {"$answered", 1}, {" ", true}}), "()");
    EXPECT_EQ(keywords_to_flags(json::array({"$seen"})), "()");
    EXPECT_EQ(keywords_to_flags(json()), "()");
    EXPECT_EQ(keywords_to_flags(json{{"Eigen", true}, {"$junk", true}}), "($junk Eigen)");
}

TEST(EmailChanges, TimesAreWrittenInUtcWithWholeSeconds) {
    using namespace std::chrono;
    // The 999 ms are cut off, not rounded up to 08:15:01.
    EXPECT_EQ(bridge::format_rfc3339(sys_days{2024y / 5 / 23} + 8h + 15min + 999ms), "2024-05-23T08:15:00Z");
    EXPECT_EQ(bridge::format_rfc3339(sys_days{1970y / 1 / 1}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(bridge::format_rfc3339(sys_days{2028y / 2 / 29} + 23h + 59min + 59s), "2028-02-29T23:59:59Z");
}

}  // namespace
}  // namespace vn::test
