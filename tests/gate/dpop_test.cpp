#include "gate/dpop.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "common/encoding.h"
#include "common/json.h"
#include "common/url.h"
#include "fakes/varnelo_server.h"
#include "gate/device_key.h"
#include "gate/http_client.h"

using vn::Bytes;
using vn::gate::DeviceKey;

namespace {

Bytes hex(std::string_view h) { return *vn::hex_decode(h); }

// The order of the P-256 group.
constexpr std::string_view kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TEST(DeviceKey, AcceptsOnlyValidScalars) {
    struct Case {
        std::string name;
        Bytes scalar;
        bool valid;
    } cases[] = {
        {"zero", Bytes(32, 0), false},
        {"one", hex("0000000000000000000000000000000000000000000000000000000000000001"), true},
        {"order", hex(kOrder), false},
        {"order minus one", hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"), true},
        {"all ones", Bytes(32, 0xff), false},
        {"31 bytes", Bytes(31, 1), false},
        {"33 bytes", Bytes(33, 1), false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(vn::gate::device_key_from_scalar(c.scalar) != nullptr, c.valid) << c.name;
}

TEST(DeviceKey, ScalarOneGivesTheGenerator) {
    auto key = vn::gate::device_key_from_scalar(hex("0000000000000000000000000000000000000000000000000000000000000001"));
    ASSERT_TRUE(key);
    EXPECT_EQ(vn::hex_encode(key->public_x()), "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    EXPECT_EQ(vn::hex_encode(key->public_y()), "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    auto jwk = key->public_jwk();
    EXPECT_EQ(vn::dump_json(jwk), R"({"crv":"P-256","kty":"EC","x":"axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpY","y":"T-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU"})");
}

TEST(DeviceKey, RoundTripsThroughItsStoredBytes) {
    auto a = vn::gate::generate_device_key();
    auto b = vn::gate::generate_device_key();
    ASSERT_TRUE(a && b);
    EXPECT_NE(vn::gate::device_key_bytes(*a), vn::gate::device_key_bytes(*b)) << "fresh randomness";
    Bytes stored = vn::gate::device_key_bytes(*a);
    ASSERT_EQ(stored.size(), 32u);
    auto back = vn::gate::device_key_from_scalar(stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->public_point(), a->public_point());
    EXPECT_EQ(vn::gate::device_key_bytes(*back), stored);
    // A small scalar keeps its leading zero bytes.
    auto small = vn::gate::device_key_from_scalar(hex("00000000000000000000000000000000000000000000000000000000000000ff"));
    ASSERT_TRUE(small);
    EXPECT_EQ(vn::hex_encode(vn::gate::device_key_bytes(*small)),
              "00000000000000000000000000000000000000000000000000000000000000ff");
}

TEST(Dpop, IssueTimeWithClockOffset) {
    struct Case {
        std::int64_t local, offset;
        std::uint64_t iat;
    } cases[] = {{1000, 0, 1000}, {1000, 60, 1060}, {1000, -999, 1}, {1000, -1000, 0}, {1000, -5000, 0},
                 {INT64_MAX, 1, UINT64_MAX}, {INT64_MIN, -1, 0}};
    for (const auto& c : cases) EXPECT_EQ(vn::gate::dpop_issue_time(c.local, c.offset), c.iat) << c.local << " " << c.offset;
}

TEST(Dpop, HtuDropsQueryAndFragment) {
    EXPECT_EQ(vn::gate::dpop_htu("https://mail.example/api/jmap?x=1&y=2#frag"), "https://mail.example/api/jmap");
    EXPECT_EQ(vn::gate::dpop_htu("https://mail.example:8443/api/blob/a%20b"), "https://mail.example:8443/api/blob/a%20b");
    EXPECT_EQ(vn::gate::dpop_htu("https://mail.example/"), "https://mail.example/");
}

TEST(Dpop, ProofHasTheFixedShape) {
    auto key = vn::gate::generate_device_key();
    std::string proof = vn::gate::dpop_proof(*key, "POST", "https://mail.example/api/jmap?a=1", 1700000000);
    EXPECT_EQ(proof.find('='), std::string::npos) << "no padding";
    auto dot1 = proof.find('.'), dot2 = proof.rfind('.');
    ASSERT_NE(dot1, dot2);
    auto header = vn::to_string(*vn::base64url_decode(proof.substr(0, dot1)));
    auto claims = vn::to_string(*vn::base64url_decode(proof.substr(dot1 + 1, dot2 - dot1 - 1)));
    auto sig = *vn::base64url_decode(proof.substr(dot2 + 1));
    EXPECT_EQ(header, R"({"alg":"ES256","jwk":)" + vn::dump_json(key->public_jwk()) + R"(,"typ":"dpop+jwt"})");
    auto c = vn::parse_json(claims);
    ASSERT_TRUE(c);
    std::string jti = *vn::json_string(*c, "jti");
    EXPECT_EQ(claims, R"({"htm":"POST","htu":"https://mail.example/api/jmap","iat":1700000000,"jti":")" + jti + R"("})");
    EXPECT_EQ(vn::base64url_decode(jti)->size(), 16u);
    EXPECT_EQ(sig.size(), 64u) << "raw r||s, not DER";
}

TEST(Dpop, AProofForASerialisedUrlNamesTheSameTarget) {
    auto key = vn::gate::generate_device_key();
    auto claims = [](const std::string& p) {
        auto a = p.find('.') + 1;
        return *vn::parse_json(vn::to_string(*vn::base64url_decode(p.substr(a, p.rfind('.') - a))));
    };
    for (const char* text : {"https://mail.example/api/jmap?x=1&y=?#f", "https://mail.example:8443/api/blob/a b?c#d",
                             "https://user:p%3Fw@mail.example/x#y?z", "https://MAIL.example/%7e/../api/./jmap?",
                             "https://mail.example/api/\"quoted\"", "https://xn--mll-hoa.example/"}) {
        auto url = vn::Url::parse(text);
        ASSERT_TRUE(url) << text;
        std::string href = url->href();
        auto by_parse = claims(vn::gate::dpop_proof(*key, "POST", href, 7));
        auto by_href = claims(vn::gate::dpop_proof_for_href(*key, "POST", href, 7));
        EXPECT_EQ(by_href["htu"], by_parse["htu"]) << text;
        EXPECT_EQ(by_href["htm"], "POST");
        EXPECT_EQ(by_href["iat"], 7);
    }
}

TEST(Dpop, GetAndPostProofsDifferOnlyWhereTheyMust) {
    auto key = vn::gate::generate_device_key();
    std::string url = "https://mail.example/api/jmap";
    auto get = vn::gate::dpop_proof(*key, "GET", url, 100);
    auto post = vn::gate::dpop_proof(*key, "POST", url, 100);
    EXPECT_EQ(get.substr(0, get.find('.')), post.substr(0, post.find('.'))) << "same header";
    auto claims = [](const std::string& p) {
        auto a = p.find('.') + 1;
        return *vn::parse_json(vn::to_string(*vn::base64url_decode(p.substr(a, p.rfind('.') - a))));
    };
    auto g = claims(get), q = claims(post);
    EXPECT_EQ(g["htm"], "GET");
    EXPECT_EQ(q["htm"], "POST");
    EXPECT_EQ(g["htu"], q["htu"]);
    EXPECT_NE(g["jti"], q["jti"]);
}

// The server's own check, done by PyJWT and cryptography, of proofs sent over the wire.
class DpopAtServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        vn::gate::HttpClientSettings s;
        s.ca_file = server.ca_file().string();
        client = *vn::gate::HttpClient::create(s);
        server.reply("*", "/api/jmap", vn::test::FakeReply(200, "{}"));
    }
    vn::test::RecordedRequest send(const std::string& method, const std::string& path, const std::string& proof) {
        vn::gate::HttpRequest r;
        r.method = method;
        r.url = server.url() + path;
        r.headers = {{"DPoP", proof}};
        server.clear_requests();
        auto res = client->send_blocking(r);
        EXPECT_TRUE(res) << res.error().text();
        auto seen = server.requests();
        EXPECT_EQ(seen.size(), 1u);
        return seen.empty() ? vn::test::RecordedRequest{} : seen[0];
    }
    static std::int64_t now() { return std::int64_t(std::time(nullptr)); }

    vn::test::FakeVarneloServer server;
    std::shared_ptr<vn::gate::HttpClient> client;
};

TEST_F(DpopAtServer, AcceptsOurProofsAndRefusesBrokenOnes) {
    auto key = vn::gate::generate_device_key();
    std::string url = server.url() + "/api/jmap?using=mail";
    auto iat = vn::gate::dpop_issue_time(now(), 0);

    std::set<std::string> thumbprints;
    for (const char* method : {"GET", "POST"}) {
        auto seen = send(method, "/api/jmap?using=mail", vn::gate::dpop_proof(*key, method, url, iat));
        ASSERT_TRUE(seen.dpop);
        EXPECT_TRUE(seen.dpop->valid) << method << ": " << seen.dpop->error;
        EXPECT_EQ(seen.dpop->htu, server.url() + "/api/jmap");
        thumbprints.insert(seen.dpop->jkt);
    }
    EXPECT_EQ(thumbprints.size(), 1u) << "one key, one thumbprint";

    std::string good = vn::gate::dpop_proof(*key, "POST", url, iat);
    std::string tampered = good;
    tampered[good.rfind('.') + 5] = tampered[good.rfind('.') + 5] == 'A' ? 'B' : 'A';
    struct Case {
        std::string name, method, proof;
    } broken[] = {
        {"wrong method", "GET", vn::gate::dpop_proof(*key, "POST", url, iat)},
        {"other path", "POST", vn::gate::dpop_proof(*key, "POST", server.url() + "/api/other", iat)},
        {"tampered signature", "POST", tampered},
        {"replayed jti", "POST", good},
        {"stale iat", "POST", vn::gate::dpop_proof(*key, "POST", url, iat - 3600)},
    };
    EXPECT_TRUE(send("POST", "/api/jmap?using=mail", good).dpop->valid);
    for (const auto& b : broken) {
        auto seen = send(b.method, "/api/jmap?using=mail", b.proof);
        ASSERT_TRUE(seen.dpop) << b.name;
        EXPECT_FALSE(seen.dpop->valid) << b.name;
    }
}

TEST_F(DpopAtServer, IssueTimeFollowsTheServerClock) {
    server.set_clock_skew(7200);  // the server runs two hours ahead
    auto key = vn::gate::generate_device_key();
    std::string url = server.url() + "/api/jmap";
    auto aligned = send("POST", "/api/jmap", vn::gate::dpop_proof(*key, "POST", url, vn::gate::dpop_issue_time(now(), 7200)));
    EXPECT_TRUE(aligned.dpop->valid) << aligned.dpop->error;
    auto local = send("POST", "/api/jmap", vn::gate::dpop_proof(*key, "POST", url, vn::gate::dpop_issue_time(now(), 0)));
    EXPECT_FALSE(local.dpop->valid);
}

TEST_F(DpopAtServer, TwoKeysHaveTwoThumbprints) {
    std::string url = server.url() + "/api/jmap";
    auto iat = vn::gate::dpop_issue_time(now(), 0);
    auto a = send("GET", "/api/jmap", vn::gate::dpop_proof(*vn::gate::generate_device_key(), "GET", url, iat));
    auto b = send("GET", "/api/jmap", vn::gate::dpop_proof(*vn::gate::generate_device_key(), "GET", url, iat));
    ASSERT_TRUE(a.dpop->valid && b.dpop->valid);
    EXPECT_NE(a.dpop->jkt, b.dpop->jkt);
}

}  // namespace
