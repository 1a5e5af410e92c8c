// What is read of a certificate (fingerprint, RFC 4514 subject, e-mail, end of validity) and the stored
// record forms, checked against certificates made by openssl.
#include <gtest/gtest.h>

#include "common/ascii.h"
#include "common/encoding.h"
#include "core/crypto/der.h"
#include "fixtures.h"
#include "secure/certs/cert_records.h"
#include "secure/certs/cert_summary.h"

using namespace vn;
using namespace vn::secure;
using namespace vn::test;

namespace {

Bytes oid(std::initializer_list<std::uint8_t> content) { return crypto::der_tlv(crypto::tag::kOid, Bytes(content)); }
// In kUnknown the arc 311 takes two bytes, seven bits each with the high bit marking continuation:
// 0x82 0x37 is 2 * 128 + 55.
const Bytes kCn = oid({0x55, 0x04, 0x03}), kO = oid({0x55, 0x04, 0x0A}), kC = oid({0x55, 0x04, 0x06}),
            kEmail = oid({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}),
            kUnknown = oid({0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x3C, 0x02, 0x01, 0x01});

// The type comes in as a complete TLV from oid(), so it is copied as it is, and only the value is
// wrapped in the tag given. The tag is not checked against the value, which lets a case pair a
// type with a string form of its choice.
Bytes atv(const Bytes& type, std::uint8_t tag, std::string_view value) {
    Bytes content = type;
    Bytes v = crypto::der_tlv(tag, to_bytes(std::string(value)));
    content.insert(content.end(), v.begin(), v.end());
    return crypto::der_tlv(crypto::tag::kSequence, content);
}

// Members are joined in the order given. DER wants a SET OF sorted by encoding and nothing sorts
// here, so a multi-valued case has to list them in that order, as CN (55 04 03) before O (55 04
// 0A).
Bytes rdn(std::initializer_list<Bytes> members) {
    Bytes content;
    for (const auto& m : members) content.insert(content.end(), m.begin(), m.end());
    return crypto::der_tlv(crypto::tag::kSet, content);
}

// RDNs are encoded in argument order, which is the reverse of the order in the expected text. An
// empty list gives the two bytes 30 00, a valid name without RDNs.
Bytes name(std::initializer_list<Bytes> rdns) {
    Bytes content;
    for (const auto& r : rdns) content.insert(content.end(), r.begin(), r.end());
    return crypto::der_tlv(crypto::tag::kSequence, content);
}

// Universal tag numbers of the ASN.1 string types. BMPString is here as the type that rfc4514_name
// does not turn into text.
constexpr std::uint8_t kUtf8 = 0x0C, kPrintable = 0x13, kIa5 = 0x16, kBmp = 0x1E;

TEST(CertSummary, Rfc4514FormOfNames) {
    struct Case {
        Bytes name;
        std::string text;
    };
    // In the "#" forms the hex is the whole value TLV: 0c 01 78 is a UTF8String of length 1
    // holding "x", and 1e 02 00 41 a BMPString of two bytes. Values with a zero byte are built
    // with an explicit length, because a plain literal would end at that byte.
    const Case cases[] = {
        // Last RDN first, no spaces.
        {name({rdn({atv(kC, kPrintable, "DE")}), rdn({atv(kO, kUtf8, "Firma")}), rdn({atv(kCn, kUtf8, "Anna")})}),
         "CN=Anna,O=Firma,C=DE"},
        // Multi-valued RDN joined by "+".
        {name({rdn({atv(kCn, kUtf8, "A"), atv(kO, kUtf8, "B")})}), "CN=A+O=B"},
        // Specials, a leading "#", leading and trailing spaces, control characters.
        {name({rdn({atv(kCn, kUtf8, "a,b+c;d<e>f\"g\\h")})}), R"(CN=a\,b\+c\;d\<e\>f\"g\\h)"},
        {name({rdn({atv(kCn, kUtf8, "#1 x ")})}), R"(CN=\#1 x\ )"},
        {name({rdn({atv(kCn, kUtf8, " a#b")})}), R"(CN=\ a#b)"},
        {name({rdn({atv(kCn, kUtf8, std::string("a\nb\x7F", 4))})}), R"(CN=a\0ab\7f)"},
        {name({rdn({atv(kCn, kUtf8, "Jürgen=1")})}), "CN=Jürgen=1"},
        // emailAddress as IA5String has its short name.
        {name({rdn({atv(kEmail, kIa5, "A@B.example")})}), "EMAILADDRESS=A@B.example"},
        // An unregistered type, and a registered one whose value is no listed string type: OID=#DER.
        {name({rdn({atv(kUnknown, kUtf8, "x")})}), "1.3.6.1.4.1.311.60.2.1.1=#0c0178"},
        {name({rdn({atv(kCn, kBmp, std::string("\0A", 2))})}), "2.5.4.3=#1e020041"},
        {name({}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc4514_name(c.name), c.text) << hex_encode(c.name);
    // The outer SEQUENCE claims three bytes but only two follow. Malformed input has to give
    // nullopt, which callers can tell from the empty string of a valid empty name.
    EXPECT_EQ(rfc4514_name(to_bytes(std::string("\x30\x03\x31\x01", 4))), std::nullopt);
}

TEST(CertSummary, FingerprintSubjectEmailAndEndAsOpensslSeesThem) {
    struct Case {
        std::string file;
        std::string subject;
        std::optional<std::string> email;
    };
    const Case cases[] = {
        // The SAN's rfc822Name wins over emailAddress, and is lower-cased.
        {"alice", "EMAILADDRESS=alice@subject.example,CN=Alice Example", "alice@example.org"},
        // Without a SAN the emailAddress member gives it, lower-cased.
        {"noeku", "EMAILADDRESS=NoUsage@Example.org,CN=No Usage", "nousage@example.org"},
        {"tlsonly", "CN=TLS only", std::nullopt},
        // An escaped "," in the common name starts no member: the emailAddress attribute itself counts.
        {"spoofed", R"(CN=Mallory\,EMAILADDRESS=ceo@example.org,EMAILADDRESS=Mallory@Example.org)",
         "mallory@example.org"},
        {"spoofonly", R"(CN=Mallory\,EMAILADDRESS=ceo@example.org)", std::nullopt},
        {"inter", "CN=Fixture Intermediate,O=Fixture Trust,C=DE", std::nullopt},
    };
    for (const auto& c : cases) {
        auto der = fixture(c.file + ".der");
        auto s = cert_summary(der);
        // Fatal, because the summary is dereferenced below.
        ASSERT_TRUE(s) << c.file;
        std::string fp = first_line({"openssl", "x509", "-in", (fixtures() / (c.file + ".pem")).string(), "-noout",
                                     "-fingerprint", "-sha256"});
        // openssl prints a label, "=" and colon-separated upper-case hex, while the summary holds
        // bare lower-case hex. Without a "=" find gives npos, npos + 1 wraps to 0 and the whole
        // line stays, so the comparison fails instead of substr throwing.
        fp = fp.substr(fp.find('=') + 1);
        std::erase(fp, ':');
        EXPECT_EQ(s->fingerprint, ascii_lowered(fp)) << c.file;
        EXPECT_EQ(s->subject, c.subject);
        EXPECT_EQ(s->email, c.email) << c.file;
        std::string end = first_line({"openssl", "x509", "-in", (fixtures() / (c.file + ".pem")).string(), "-noout",
                                      "-enddate"});
        // date turns the printed end of validity into Unix seconds, so the expected value does not
        // come from the parser under test.
        std::string seconds = first_line({"date", "-u", "-d", end.substr(end.find('=') + 1), "+%s"});
        EXPECT_EQ(s->valid_to, std::stoll(seconds)) << c.file;
    }
    auto der = fixture("alice.der");
    der.push_back(0);
    EXPECT_FALSE(cert_summary(der));  // trailing bytes
    EXPECT_FALSE(cert_summary(to_bytes(std::string("not a certificate"))));
}

TEST(CertRecords, OwnCertJsonRoundTripAndStrictReading) {
    OwnCert c;
    c.cert = {48, 1};
    c.chain = {{1, 2}, {255}};
    c.key = {0, 7};
    // The comparison is on exact text, so key order, the lack of spaces and bytes written as
    // decimal numbers are all part of the stored form.
    EXPECT_EQ(write_own_cert_json(c), R"({"cert":[48,1],"chain":[[1,2],[255]],"key":[0,7],"retired":false})");
    auto back = read_own_cert_json(own_cert_to_json_bytes(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->chain, c.chain);

    // The array form is positional: cert, chain, key and an optional retired. Unknown keys are
    // skipped, but a repeated or absent required key, a number that is no whole byte value from 0
    // to 255, or text after the value makes the record unreadable. Trailing blanks do not.
    const std::pair<const char*, bool> cases[] = {
        {R"({"cert":[1],"chain":[],"key":[2]})", true},  // retired defaults to false
        {R"({"cert":[1],"chain":[],"key":[2],"other":{"x":1},"retired":true})", true},
        {R"([[1],[],[2]])", true},
        {R"([[1],[],[2],true])", true},
        {R"({"cert":[1],"cert":[1],"chain":[],"key":[2]})", false},
        {R"({"cert":[1],"chain":[]})", false},
        {R"({"cert":[256],"chain":[],"key":[2]})", false},
        {R"({"cert":[-1],"chain":[],"key":[2]})", false},
        {R"({"cert":[1.5],"chain":[],"key":[2]})", false},
        {R"({"cert":[1],"chain":[],"key":[2]} x)", false},
        {R"({"cert":[1],"chain":[],"key":[2]}  )", true},
    };
    for (auto [text, readable] : cases) EXPECT_EQ(read_own_cert_json(to_bytes(std::string(text))).has_value(), readable) << text;
    EXPECT_FALSE(read_own_cert_json(to_bytes(std::string(R"({"cert":[1],"chain":[],"key":[2]})")))->retired);
}

TEST(CertRecords, StoredKeyJson) {
    StoredKey k;
    // A line break and quotes in the armor check the escaping: the raw string expected below holds
    // a backslash and an "n", not a real line break.
    k.armored = "-----BEGIN PGP\n\"x\"";
    k.password = "pw";
    k.secret = true;
    EXPECT_EQ(write_stored_key_json(k), R"({"armored":"-----BEGIN PGP\n\"x\"","password":"pw","secret":true})");
    // The password may be absent and then reads as empty. The secret flag has no default, and a
    // number does not stand in for a boolean.
    auto back = read_stored_key_json(to_bytes(std::string(R"({"armored":"a","secret":false})")));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->password, "");
    EXPECT_FALSE(read_stored_key_json(to_bytes(std::string(R"({"armored":"a"})"))));
    EXPECT_FALSE(read_stored_key_json(to_bytes(std::string(R"({"armored":"a","secret":1})"))));
}

}  // namespace
