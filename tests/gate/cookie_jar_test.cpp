#include <gtest/gtest.h>

#include "gate/cookie_jar.h"
#include "gate/server_clock.h"

namespace vn::gate {
namespace {

TEST(SetCookie, ReadsValuesAndRemovals) {
    struct Case {
        const char* header;
        std::optional<SetCookieChange> want;
    };
    const Case cases[] = {
        {"sid=abc", SetCookieChange{"sid", "abc"}},
        {" sid = abc ; Path=/; HttpOnly; Secure", SetCookieChange{"sid", "abc"}},
        {"sid=a=b", SetCookieChange{"sid", "a=b"}},
        {"sid=; Path=/", SetCookieChange{"sid", std::nullopt}},
        {"sid=1; Max-Age=0", SetCookieChange{"sid", std::nullopt}},
        {"sid=1; max-age= -5 ", SetCookieChange{"sid", std::nullopt}},
        {"sid=1; max-age = -5", SetCookieChange{"sid", "1"}},
        {"sid=1; Max-Age=-9223372036854775808", SetCookieChange{"sid", std::nullopt}},
        {"sid=1; Max-Age=abc", SetCookieChange{"sid", "1"}},
        {"sid=1; Max-Age=-", SetCookieChange{"sid", "1"}},
        {"sid=1; Max-Age=99999999999999999999", SetCookieChange{"sid", "1"}},
        {"sid=1; Max-Age=-99999999999999999999", SetCookieChange{"sid", "1"}},
        {"sid=1; Max-Age=3600", SetCookieChange{"sid", "1"}},
        {"sid=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", SetCookieChange{"sid", std::nullopt}},
        {"sid=1; expires=Fri, 02 Jan 1970 00:00:00 GMT", SetCookieChange{"sid", "1"}},
        {"sid=1; Domain=x; Path=/; SameSite=Lax", SetCookieChange{"sid", "1"}},
        {"=abc", std::nullopt},
        {"  =abc", std::nullopt},
        {"sidabc", std::nullopt},
        {"sidabc; a=b", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_set_cookie(c.header), c.want) << c.header;
}

TEST(SetCookie, JarFollowsAnswersInOrder) {
    CookieJar jar{{"old", "1"}, {"keep", "k"}};
    EXPECT_TRUE(apply_set_cookies(jar, {"sid=first", "sid=second", "old=; Path=/", "bad\x01=x", "noeq"}));
    EXPECT_EQ(jar, (CookieJar{{"keep", "k"}, {"sid", "second"}}));
    // Removing an absent name is no change; setting the same value still counts as one.
    EXPECT_FALSE(apply_set_cookies(jar, {"gone=; Max-Age=0"}));
    EXPECT_TRUE(apply_set_cookies(jar, {"sid=second"}));
}

TEST(SetCookie, CookieHeaderInByteOrder) {
    EXPECT_EQ(cookie_header({}), "");
    EXPECT_EQ(cookie_header({{"b", "2"}, {"a", "1"}, {"B", "3"}}), "B=3; a=1; b=2");
}

TEST(HeaderText, OnlyVisibleAsciiAndTab) {
    EXPECT_EQ(header_value_text("a b\t~"), "a b\t~");
    EXPECT_EQ(header_value_text(""), "");
    EXPECT_FALSE(header_value_text("a\nb"));
    EXPECT_FALSE(header_value_text("\x7f"));
    EXPECT_FALSE(header_value_text("caf\xc3\xa9"));
}

TEST(ServerClock, ReadsDatesAndOffsets) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> unix_seconds;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sun, 6 Nov 1994 08:49:37 +0000", 784111777},
        {"Sun, 06 Nov 1994 10:49:37 +0200", 784111777},
        {"Sun, 06 Nov 1994 03:49:37 EST", 784111777},
        {"Sun, 06 Nov 1994 08:49 GMT", 784111740},
        {"Tue, 29 Feb 2028 00:00:00 GMT", 1835395200},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun Nov  6 08:49:37 1994", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 +02", std::nullopt},
        {"", std::nullopt},
        {"1700000000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc2822_date(c.text), c.unix_seconds) << c.text;
    EXPECT_EQ(server_clock_offset("Sun, 06 Nov 1994 08:49:37 GMT", 784111700), 77);
    EXPECT_EQ(server_clock_offset("Sun, 06 Nov 1994 08:49:37 GMT", 784111800), -23);
    EXPECT_EQ(server_clock_offset("nonsense", 0), std::nullopt);
}

}  // namespace
}  // namespace vn::gate
