#include <gtest/gtest.h>

#include "common/url.h"

using vn::Url;

TEST(Url, CanonicalSerialisation) {
    struct Case { const char* in; const char* href; const char* origin; };
    const Case cases[] = {
        {"https://Example.COM", "https://example.com/", "https://example.com"},
        {"HTTPS://example.com:443/a", "https://example.com/a", "https://example.com"},
        {"http://example.com:80/", "http://example.com/", "http://example.com"},
        {"https://example.com:8443", "https://example.com:8443/", "https://example.com:8443"},
        {"  https://a.example/b c?d e#f g\n", "https://a.example/b%20c?d%20e#f%20g", "https://a.example"},
        {"https://a.example/x/./y/../z", "https://a.example/x/z", "https://a.example"},
        {"https://a.example/x/%2e%2E/y", "https://a.example/y", "https://a.example"},
        {"https://a.example/..", "https://a.example/", "https://a.example"},
        {"https:\\\\a.example\\p\\q", "https://a.example/p/q", "https://a.example"},
        {"https:///a.example/", "https://a.example/", "https://a.example"},
        {"https://user:pa ss@a.example/", "https://user:pa%20ss@a.example/", "https://a.example"},
        {"https://a.example/?q='x'", "https://a.example/?q=%27x%27", "https://a.example"},
        {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/", "https://xn--bcher-kva.example"},
        {"https://0x7f.1/", "https://127.0.0.1/", "https://127.0.0.1"},
        {"https://[0:0:0:0:0:0:0:1]:8080/", "https://[::1]:8080/", "https://[::1]:8080"},
        {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", "https://[2001:db8::1:0:0:1]"},
        {"https://a.example/%7Efoo", "https://a.example/%7Efoo", "https://a.example"},
        {"mailto:a@b.example?subject=Hi%20there", "mailto:a@b.example?subject=Hi%20there", "null"},
        {"javascript:alert(1)", "javascript:alert(1)", "null"},
        {"about:blank", "about:blank", "null"},
        {"https://varnelo-app-ui.localhost/mail", "https://varnelo-app-ui.localhost/mail", "https://varnelo-app-ui.localhost"},
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.in);
        ASSERT_TRUE(u) << c.in;
        EXPECT_EQ(u->href(), c.href) << c.in;
        EXPECT_EQ(u->origin(), c.origin) << c.in;
    }
}

TEST(Url, Refusals) {
    for (const char* bad : {"", "example.com", "https://", "https://a b/", "https://a.example:99999/",
                            "https://a.example:8o/", "https://[::1/", "https://256.0.0.1.2.3/", "https://1.2.3.256/",
                            "https://a<b/", "https://xn--a.example/", "https://%00/", "http://@/x", "//x"}) {
        EXPECT_FALSE(Url::parse(bad)) << bad;
    }
}

TEST(Url, Parts) {
    auto u = *Url::parse("https://a.example:8443/p/q?x=1#frag");
    EXPECT_EQ(u.scheme(), "https");
    EXPECT_EQ(u.host(), "a.example");
    EXPECT_EQ(u.port(), 8443);
    EXPECT_EQ(u.path(), "/p/q");
    EXPECT_EQ(u.query(), "x=1");
    EXPECT_EQ(u.fragment(), "frag");
    EXPECT_EQ(u.path_and_query(), "/p/q?x=1");
    EXPECT_EQ(Url::parse("https://a.example")->port_or_default(), 443);
    auto e = *Url::parse("https://a.example/?");
    EXPECT_EQ(e.query(), "");
    EXPECT_EQ(e.href(), "https://a.example/?");
}

TEST(Url, RelativeResolution) {
    auto base = *Url::parse("https://a.example/x/y?q#f");
    struct Case { const char* in; const char* href; };
    for (auto c : {Case{"z", "https://a.example/x/z"}, Case{"/z", "https://a.example/z"},
                   Case{"../z", "https://a.example/z"}, Case{"?r", "https://a.example/x/y?r"},
                   Case{"#g", "https://a.example/x/y?q#g"}, Case{"", "https://a.example/x/y?q"},
                   Case{"//b.example/w", "https://b.example/w"}, Case{"https:z", "https://a.example/x/z"},
                   Case{"http://c.example", "http://c.example/"}}) {
        auto u = Url::parse(c.in, &base);
        ASSERT_TRUE(u) << c.in;
        EXPECT_EQ(u->href(), c.href) << c.in;
    }
}

TEST(Url, Setters) {
    auto u = *Url::parse("https://a.example/login#x");
    u.set_path("/api/jmap");
    u.set_query("a=b c");
    u.set_fragment(std::nullopt);
    EXPECT_EQ(u.href(), "https://a.example/api/jmap?a=b%20c");
    u.set_query(std::nullopt);
    EXPECT_EQ(u.href(), "https://a.example/api/jmap");
}
