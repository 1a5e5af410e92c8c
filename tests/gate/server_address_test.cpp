// The rules for typed server addresses and e-mail domains, and the reading of a discovery answer.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "gate/host_map.h"
#include "gate/server_address.h"

namespace vn::gate {
namespace {

TEST(ServerAddress, TypedAddressesBecomeServerUrlsOrAreRefused) {
    struct Case {
        const char* typed;
        const char* url;  // nullptr: refused
    };
    for (const Case& c : std::vector<Case>{
             {"mail.firma.example", "https://mail.firma.example/"},
             {"\u00a0 Mail.Firma.Example/ \t", "https://mail.firma.example/"},
             {"https://mail.firma.example:443", "https://mail.firma.example/"},
             {"mail.firma.example:8443", "https://mail.firma.example:8443/"},
             {"bücher.example", "https://xn--bcher-kva.example/"},
             {"10.0.0.7", "https://10.0.0.7/"},
             {"[::1]:9443", "https://[::1]:9443/"},
             {"http://mail.firma.example", nullptr},
             {"https://ich@mail.firma.example", nullptr},
             {"https://ich:pw@mail.firma.example", nullptr},
             {"mail.firma.example/webmail", nullptr},
             {"mail.firma.example/?a=1", nullptr},
             {"mail.firma.example/#x", nullptr},
             {"mail.firma.example?", nullptr},
             {"intranet", nullptr},
             {"localhost", nullptr},
             {"mail.firma.example.", nullptr},
             {"varnelo-app-ui.localhost", nullptr},
             {"varnelo-app-ui.firma.example", nullptr},
             {"   ", nullptr},
             {"ftp://mail.firma.example", nullptr},
         }) {
        auto url = normalize_server_address(c.typed);
        if (!c.url) {
            // The message is built only when the check fails, that is when url holds a value, so
            // reading it there is valid.
            EXPECT_FALSE(url) << c.typed << " gave " << url->href();
            continue;
        }
        ASSERT_TRUE(url) << c.typed;
        EXPECT_EQ(url->href(), c.url) << c.typed;
    }
    // The label is the URL without scheme and slash. It shows a port only when that is not 443,
    // and an IPv6 address keeps its brackets.
    EXPECT_EQ(server_host_label(*normalize_server_address("mail.firma.example:8443")), "mail.firma.example:8443");
    EXPECT_EQ(server_host_label(*normalize_server_address("mail.firma.example:443")), "mail.firma.example");
    EXPECT_EQ(server_host_label(*normalize_server_address("[::1]:9443")), "[::1]:9443");
}

TEST(ServerAddress, MailDomainsOfEmailAddresses) {
    struct Case {
        const char* email;
        const char* domain;  // nullptr: none
    };
    for (const Case& c : std::vector<Case>{
             {"anna@Firma.Example", "firma.example"},
             {" anna@firma.example. ", "firma.example"},
             {"a@b@firma.example", "firma.example"},
             {"anna@bücher.example", "xn--bcher-kva.example"},
             {"anna@firma.example..", nullptr},
             {"an na@firma.example", nullptr},
             {"@firma.example", nullptr},
             {"anna", nullptr},
             {"anna@", nullptr},
             {"anna@firma.example:443", nullptr},
             {"anna@firma.example/x", nullptr},
             {"anna@[::1]", nullptr},
             {"anna@10.0.0.1", nullptr},
             {"anna@localhost", nullptr},
             {"anna@.example", nullptr},
         }) {
        auto domain = email_domain(c.email);
        if (!c.domain) {
            EXPECT_FALSE(domain) << c.email << " gave " << *domain;
            continue;
        }
        EXPECT_EQ(domain, c.domain) << c.email;
    }
}

// The domain leads to one query on the default server and to two autodiscover addresses on hosts
// below the domain itself. The index checks also fix their order.
TEST(ServerAddress, DiscoveryAddressesAndAnswers) {
    auto discover = discover_server("firma.example");
    ASSERT_TRUE(discover);
    EXPECT_EQ(discover->href(), default_server_url().href() + "api/app/discover?domain=firma.example");
    auto auto_urls = autodiscover_urls("firma.example");
    ASSERT_EQ(auto_urls.size(), 2u);
    EXPECT_EQ(auto_urls[0].href(), "https://autodiscover.firma.example/autodiscover/autodiscover.json?Protocol=varnelomail");
    EXPECT_EQ(auto_urls[1].href(), "https://varnelomail.firma.example/autodiscover/autodiscover.json?Protocol=varnelomail");

    // The status is judged before the body: 429 is throttled and 500 is failed although both
    // bodies say found. With 200 the body must be JSON with a real boolean. The string "yes", an
    // empty body and HTML give failed rather than none, so a broken answer is not taken for "no
    // server".
    struct Case {
        int status;
        const char* body;
        DiscoveryVerdict verdict;
    };
    for (const Case& c : std::vector<Case>{{200, R"({"found":true})", DiscoveryVerdict::found},
                                           {200, R"({"found":false})", DiscoveryVerdict::none},
                                           {429, R"({"found":true})", DiscoveryVerdict::throttled},
                                           {500, R"({"found":true})", DiscoveryVerdict::failed},
                                           {200, R"({"found":"yes"})", DiscoveryVerdict::failed},
                                           {200, "", DiscoveryVerdict::failed},
                                           {200, "<html>", DiscoveryVerdict::failed}}) {
        EXPECT_EQ(read_discovery_answer(std::uint16_t(c.status), as_bytes(std::string_view(c.body))), c.verdict)
            << c.status << " " << c.body;
    }
}

TEST(ServerAddress, TheHostMappingLeadsOnlyToLoopback) {
    EXPECT_EQ(parse_host_map("a.example=127.0.0.1:4443,b.example=[::1]:80,c.example=10.0.0.1:443,"
                             "d.example=localhost:1,e.example=127.0.0.1,=127.0.0.1:1,f.example=127.0.0.1:x"),
              (std::vector<std::string>{"a.example::127.0.0.1:4443", "b.example::[::1]:80"}));
#ifndef VARNELO_TEST_HOST_MAP
    // Holds only for builds without VARNELO_TEST_HOST_MAP, where no host may be redirected at all.
    EXPECT_TRUE(probe_connect_to().empty());
#endif
}

}  // namespace
}  // namespace vn::gate
