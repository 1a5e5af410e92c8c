// Opening S/MIME messages made by the openssl command line: layers, verdict flags and the inner message.
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "mime/mime_message.h"
#include "secure/open/secure_open.h"
#include "smime_fixtures.h"

namespace vn::secure {
namespace {

using test::smime_fixture;

// The system engine over the fixtures' root and distrust list, for every test of this program.
struct FixtureTrust : ::testing::Environment {
    void SetUp() override { test::use_fixture_chain_engine(); }
};
const auto* const smime_trust_env = ::testing::AddGlobalTestEnvironment(new FixtureTrust);

std::vector<OwnCert> alice_identity() {
    std::vector<OwnCert> v;
    v.push_back(test::alice_own_cert());
    return v;
}

struct OpenCase {
    const char* file;
    bool own;
    const char* from;
    std::vector<const char*> true_flags;  // every other boolean member is false
    const char* signer;
};

TEST(SecureOpen, VerdictFlagsPerMessage) {
    const std::vector<OpenCase> cases = {
        {"plain.eml", true, "x@example.org", {}, nullptr},
        {"signed_alice.eml", true, "ALICE@example.org", {"signed", "signatureValid"}, "alice@example.org"},
        {"signed_alice.eml", true, "other@example.org", {"signed", "signerMismatch"}, "alice@example.org"},
        {"signed_alice.eml", true, nullptr, {"signed", "signerMismatch"}, "alice@example.org"},
        // Chain to the system root: trusted without being stored.
        {"signed_bob.eml", true, "bob@example.org", {"signed", "signatureValid"}, "bob@example.org"},
        {"signed_carol.eml", true, "carol@example.org", {"signed", "signatureUntrusted"}, "carol@example.org"},
        {"signed_eve.eml", true, "eve@example.org", {"signed", "signatureDistrusted"}, "eve@example.org"},
        {"signed_nomail.eml", true, "bob@example.org", {"signed", "signerMismatch"}, nullptr},
        {"altered_bob.eml", true, "bob@example.org", {"signed", "signatureBroken"}, nullptr},
        {"enc_alice.eml", true, nullptr, {"encrypted"}, nullptr},
        {"enc_notype.eml", true, nullptr, {"encrypted"}, nullptr},
        {"gpgsm_signed.eml", true, "gina@example.org", {"signed", "signatureUntrusted"}, "gina@example.org"},
        {"gpgsm_enc.eml", true, nullptr, {"encrypted"}, nullptr},
        {"signed_enc.eml", true, "bob@example.org", {"encrypted", "signed", "signatureValid"}, "bob@example.org"},
        // Signers the core cannot check are not called broken: nothing was found wrong with them.
        {"signed_ec.eml", true, "ecsig@example.org", {"signed", "signatureUnknown"}, nullptr},
        {"signed_dsa.eml", true, "dsasig@example.org", {"signed", "signatureUnknown"}, nullptr},
        {"signed_rsa4608.eml", true, "bigsig@example.org", {"signed", "signatureUnknown"}, nullptr},
        {"signed_keyid.eml", true, "bob@example.org", {"signed", "signatureUnknown"}, nullptr},
        // The digest is checked before the key: changed content is broken whatever the key.
        {"altered_ec.eml", true, "ecsig@example.org", {"signed", "signatureBroken"}, nullptr},
    };
    const std::vector<std::string> flags = {"encrypted", "signatureBroken", "signatureDistrusted", "signatureRevoked",
                                            "signatureUnknown", "signatureUntrusted", "signatureValid", "signed",
                                            "signerMismatch"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " from " + (c.from ? c.from : "none"));
        auto own = c.own ? alice_identity() : std::vector<OwnCert>{};
        auto st = open_secure_message(smime_fixture(c.file), own, {}, {});
        ASSERT_TRUE(st.has_value()) << st.error().text();
        json r = secure_open_result_json(*st, c.from ? std::optional<std::string>(c.from) : std::nullopt);
        for (const auto& f : flags) {
            bool want = std::ranges::any_of(c.true_flags, [&](const char* t) { return f == t; });
            EXPECT_EQ(r.at(f).get<bool>(), want) << f;
        }
        EXPECT_EQ(r.at("signerEmail"), c.signer ? json(c.signer) : json(nullptr));
        EXPECT_FALSE(r.at("text").is_null());
    }
}

TEST(SecureOpen, ErrorsOfTheLayers) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"noboundary.eml", "unreadable"},
        {"enc_signeddata.eml", "unsupported"},
        {"enc_bob.eml", "no_key"},  // not to the own identity
    };
    for (auto [file, code] : cases) {
        auto st = open_secure_message(smime_fixture(file), alice_identity(), {}, {});
        ASSERT_FALSE(st.has_value()) << file;
        EXPECT_EQ(st.error().code, code) << file;
    }
    auto none = open_secure_message(smime_fixture("enc_alice.eml"), {}, {}, {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, "no_key");
    EXPECT_EQ(open_secure_message(Bytes{}, {}, {}, {}).error().code, "unreadable");
}

TEST(SecureOpen, InnerMessageTextHtmlAndAttachments) {
    auto st = open_secure_message(smime_fixture("signed_alice.eml"), alice_identity(), {}, {});
    ASSERT_TRUE(st.has_value());
    json r = secure_open_result_json(*st, "alice@example.org");
    EXPECT_EQ(r.at("text"), "Hallo & <Welt>\r\n");
    // "&" too is escaped, so that a text holding "&lt;" shows as written.
    EXPECT_EQ(r.at("html"), "<html><body>Hallo &amp; &lt;Welt&gt;<br/></body></html>");
    EXPECT_EQ(r.at("attachments"), json::array());

    auto enc = open_secure_message(smime_fixture("enc_alice.eml"), alice_identity(), {}, {});
    ASSERT_TRUE(enc.has_value());
    json e = secure_open_result_json(*enc, std::nullopt);
    ASSERT_EQ(e.at("attachments").size(), 1u);
    EXPECT_EQ(e.at("attachments")[0],
              (json{{"base64", "JVBERi0="}, {"name", "a.pdf"}, {"size", 5}, {"type", "application/pdf"}}));
    EXPECT_EQ(e.at("text"), "See file");  // the line end before a delimiter belongs to it
}

// Decrypted CBC content has no integrity protection: changed ciphertext blocks can put markup beside the
// secret text. Without a signature made inside the encryption, the answer's HTML is the text alone.
TEST(SecureOpen, UnauthenticatedHtmlLoadsNothing) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"cbc_html.eml", false},
        {"gcm_html.eml", true},          // AuthEnvelopedData: a changed block is refused
        {"cbc_signed_html.eml", true},   // bob's signature covers the content
    };
    for (auto [file, kept] : cases) {
        SCOPED_TRACE(file);
        auto st = open_secure_message(smime_fixture(file), alice_identity(), {}, {});
        ASSERT_TRUE(st.has_value()) << st.error().text();
        json r = secure_open_result_json(*st, "bob@example.org");
        ASSERT_TRUE(r.at("html").is_string());
        const std::string html = r.at("html");
        if (kept) {
            EXPECT_NE(html.find(R"(<img src="//x.test/i")"), std::string::npos) << html;
            continue;
        }
        EXPECT_EQ(html, text_to_html(r.at("text").get<std::string>()));
        EXPECT_NE(html.find("Geheim &amp; "), std::string::npos) << html;
        std::string inner = html.substr(12, html.size() - 12 - 14);  // without <html><body> and </body></html>
        for (std::size_t at; (at = inner.find("<br/>")) != std::string::npos;) inner.erase(at, 5);
        EXPECT_EQ(inner.find('<'), std::string::npos) << html;
    }
}

// A part sent as binary keeps its bytes: no CR is put before its LFs.
TEST(SecureOpen, BinaryPartsKeepTheirBytes) {
    auto st = open_secure_message(smime_fixture("enc_binary.eml"), alice_identity(), {}, {});
    ASSERT_TRUE(st.has_value()) << st.error().text();
    json r = secure_open_result_json(*st, std::nullopt);
    ASSERT_EQ(r.at("attachments").size(), 1u);
    const Bytes want = smime_fixture("binary.bin");
    EXPECT_EQ(r.at("attachments")[0].at("size"), want.size());
    EXPECT_EQ(base64_decode(r.at("attachments")[0].at("base64").get<std::string>()), want);
    EXPECT_EQ(r.at("text"), "Anbei");
}

TEST(SecureOpen, FourLayersAtMost) {
    auto st = open_secure_message(smime_fixture("wrapped5.eml"), alice_identity(), {}, {});
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->signature_ok);
    // The fifth signature is still in place as the inner message.
    auto inner = mime::parse_mime_message(st->content);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->parts[0].content_type, "multipart/signed");
    auto again = open_secure_message(st->content, alice_identity(), {}, {});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(to_string(again->content), "Content-Type: text/plain; charset=utf-8\r\n\r\nHallo & <Welt>\r\n");
}

TEST(SecureOpen, TextToHtmlEscapes) {
    EXPECT_EQ(text_to_html("a&lt;b\r\n<c>"), "<html><body>a&amp;lt;b<br/>&lt;c&gt;</body></html>");
}

}  // namespace
}  // namespace vn::secure
