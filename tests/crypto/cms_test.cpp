// Signatures and encrypted messages made by openssl cms and gpgsm (data/, see make_fixtures.sh):
// each gives the exact content or the exact error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "common/encoding.h"
#include "core/crypto/ber.h"
#include "core/crypto/cms.h"
#include "core/crypto/der.h"
#include "core/crypto/x509.h"
#include "testkit.h"

namespace vn::crypto {
namespace {

// Stored messages, certificates and keys are read from the data directory and put through
// verification and decryption, with tables giving the expected outcome for each. Verification gets
// the content separately from the signature, while decryption gets the recipient's certificate and
// a private key and must return the content. What no stored file covers is built in place: a
// message with authenticated attributes, signing times and a certificate with an unsorted name. A
// further test hands the normalised form of the stored messages to a Python script that judges
// them independently.
std::filesystem::path data_dir() { return test::source_dir() / "crypto" / "data"; }
Bytes fixture(const std::string& name) { return to_bytes(test::read_file(data_dir() / name)); }
// Folds both outcomes into one string, so a table row needs a single expected text and a mismatch
// prints the actual reason.
std::string text_of(const CryptoResult<VerifiedSignature>& r) { return r ? "ok" : crypto_error_text(r.error()); }

// The prefixes crypto_error_text puts before the detail; the rows append the detail and so pin the
// complete text.
const std::string kBadSignature = "Signatur ungueltig: ";
const std::string kUnsupported = "Nicht unterstuetztes Verfahren: ";

TEST(VerifySignedData, FixturesOfBothProducers) {
    // The defaults let a row name just its file and result when anna signed and the content is
    // unchanged.
    struct Row {
        const char* file;
        std::string expected;                // "ok" or the error's display text
        const char* signer = "anna";         // the signer certificate when it verifies
        bool changed_content = false;        // one byte of the content changed
    };
    // The rows with changed content show two ways to notice it. With signed attributes the content
    // is checked against the digest they carry, so the text says the content was altered.
    // sign_noattr.der has no such digest, and the same change shows up as a signature value that
    // does not fit. The two sign_two rows with a broken signer info differ in result because the
    // first one alone decides.
    const Row rows[] = {
        {"sign_sha1.der", "ok"},
        {"sign_sha256.der", "ok"},
        {"sign_sha384.der", "ok"},
        {"sign_sha512.der", "ok"},
        {"sign_stream_detached.der", "ok"},
        {"sign_noattr.der", "ok"},
        {"sign_chain.der", "ok"},
        {"sign_cert_twice.der", "ok"},
        {"sign_pss_20.der", "ok"},
        {"sign_pss_32.der", "ok"},
        {"sign_pss_max.der", "ok"},
        {"sign_pss_sha512.der", "ok"},
        {"sign_sha1_named_sha256.der", "ok"},
        {"gpgsm_sign.der", "ok", "hans"},
        {"sign_nodetach.der", kUnsupported + "Signatur mit eingebettetem Inhalt"},
        {"sign_stream.der", kUnsupported + "Signatur mit eingebettetem Inhalt"},
        {"sign_keyid.der", kBadSignature + "Zertifikat des Unterzeichners fehlt"},
        {"sign_ec.der", kUnsupported + "Zertifikat ohne RSA-Schluessel"},
        {"sign_rsa8192.der", kUnsupported + "Zertifikat ohne RSA-Schluessel"},
        {"sign_no_digest.der", kBadSignature + "messageDigest fehlt"},
        {"sign_ecdsa_named.der", kUnsupported + "Signaturverfahren 1.2.840.10045.4.3.2"},
        {"sign_pss_hash_mismatch.der", kBadSignature + "PSS-Hash weicht vom Hash der Signatur ab"},
        {"sign_bad_value.der", kBadSignature + "Signaturwert passt nicht"},
        {"sign_two_second_broken.der", "ok"},
        {"sign_two_first_broken.der", kBadSignature + "Signaturwert passt nicht"},
        {"sign_sha256.der", kBadSignature + "Inhalt wurde veraendert", "", true},
        {"gpgsm_sign.der", kBadSignature + "Inhalt wurde veraendert", "", true},
        {"sign_noattr.der", kBadSignature + "Signaturwert passt nicht", "", true},
        {"env_aes128.der", kUnsupported + "Inhaltstyp 1.2.840.113549.1.7.3"},
    };
    const Bytes content = fixture("content.txt");
    Bytes changed = content;
    // Flips a single bit of the last byte and leaves the length as it was, so nothing but the
    // content's value can cause the refusal.
    changed.back() ^= 0x20;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.file) + (row.changed_content ? " (content changed)" : ""));
        auto result = verify_signed_data(fixture(row.file), row.changed_content ? changed : content);
        // Compares texts instead of success flags, so a row fails as well when the signature is
        // refused for another reason than the expected one.
        ASSERT_EQ(text_of(result), row.expected);
        // A row that was rightly refused has no certificates to look at, which is why such rows
        // can leave the signer empty.
        if (!result) continue;
        // Equality with the .crt file covers every byte: the certificate must come back as it was
        // issued, not re-encoded.
        EXPECT_EQ(result->signer_certificate, fixture(std::string(row.signer) + ".crt"));
        // The signer must also be among the carried certificates, where a caller looks for the
        // chain.
        EXPECT_NE(std::ranges::find(result->certificates, result->signer_certificate), result->certificates.end());
    }
}

TEST(VerifySignedData, CarriedCertificatesAndSigningTime) {
    const Bytes content = fixture("content.txt");
    // The chain comes back byte for byte, each certificate once.
    auto twice = verify_signed_data(fixture("sign_cert_twice.der"), content);
    ASSERT_TRUE(twice) << text_of(twice);
    // Exactly two entries, and the loop below finds two different certificates among them, so no
    // repeated copy is left.
    EXPECT_EQ(twice->certificates.size(), 2u);
    for (const char* name : {"anna.crt", "ca.crt"})
        EXPECT_NE(std::ranges::find(twice->certificates, fixture(name)), twice->certificates.end()) << name;
    // Both producers write a signing time; openssl -noattr writes no attributes at all.
    for (const char* file : {"sign_sha256.der", "gpgsm_sign.der"}) {
        auto r = verify_signed_data(fixture(file), content);
        ASSERT_TRUE(r) << text_of(r);
        // Must stop the test when the time is missing, because the next line reads the optional.
        ASSERT_TRUE(r->signing_time.has_value()) << file;
        // Just a lower bound, so fixtures made anew at a later time still pass.
        EXPECT_GT(*r->signing_time, 1'767'225'600u) << file;  // made after 2026-01-01
    }
    auto bare = verify_signed_data(fixture("sign_noattr.der"), content);
    ASSERT_TRUE(bare);
    // A missing signing time is no error: the signature verifies and the optional stays empty.
    EXPECT_FALSE(bare->signing_time.has_value());
    // Two signer infos: the first in DER order (anna's) is judged, whatever the second holds.
    auto two = verify_signed_data(fixture("sign_two.der"), content);
    ASSERT_TRUE(two) << text_of(two);
    EXPECT_EQ(two->signer_certificate, fixture("anna.crt"));
    // Judging one signer info does not thin out the certificates: both carried ones are returned.
    EXPECT_EQ(two->certificates.size(), 2u);
}

TEST(DecryptEnvelopedData, FixturesOfBothProducers) {
    struct Row {
        const char* file;
        // Base name of the certificate and, unless `key` is set, of the private key.
        const char* recipient;
        std::string expected;  // "ok" (the exact content), "garbled" (other bytes) or the error text
        const char* key = nullptr;  // another private key than the recipient's own
    };
    const std::string kFailed = "Entschluesseln fehlgeschlagen";
    // Certificate and key play separate parts. The certificate selects the recipient entry, so
    // dora's finds none in env_aes256.der. With bert's certificate and dora.p8 the entry is found
    // but opening it fails, and that gives the same text as altered GCM data, so the caller cannot
    // tell the causes apart. A file that is no private key at all is reported as invalid data
    // instead.
    const Row rows[] = {
        {"env_aes128.der", "bert", "ok"},
        {"env_aes192.der", "bert", "ok"},
        {"env_aes256.der", "bert", "ok"},
        {"env_des3.der", "bert", "ok"},
        {"env_aes256_stream.der", "bert", "ok"},
        {"auth_aes128gcm.der", "bert", "ok"},
        {"auth_aes256gcm.der", "bert", "ok"},
        {"auth_aes256gcm_stream.der", "bert", "ok"},
        {"auth_aes256gcm_icv12.der", "bert", "ok"},
        {"env_oaep_sha1.der", "bert", "ok"},
        {"env_oaep_sha256.der", "bert", "ok"},
        {"env_two.der", "bert", "ok"},
        {"env_two.der", "carl", "ok"},
        {"gpgsm_env.der", "bert", "ok"},
        {"auth_aes192gcm.der", "bert", kUnsupported + "Inhaltsverfahren 2.16.840.1.101.3.4.1.26"},
        {"env_oaep_sha224.der", "bert", kUnsupported + "OAEP mit 2.16.840.1.101.3.4.2.4"},
        {"env_aes256.der", "dora", "Kein passender Empfaenger fuer diesen Schluessel"},
        {"env_two.der", "dora", "Kein passender Empfaenger fuer diesen Schluessel"},
        {"env_aes256_flipped.der", "bert", "garbled"},  // CBC carries no integrity
        {"env_aes256_padding.der", "bert", kFailed},
        {"auth_aes256gcm_flipped.der", "bert", kFailed},
        {"auth_aes256gcm_tag.der", "bert", kFailed},
        {"env_aes256.der", "bert", kFailed, "dora.p8"},
        {"auth_aes256gcm.der", "bert", kFailed, "dora.p8"},
        {"env_aes256.der", "bert", "Ungueltige Daten: privater Schluessel nicht lesbar", "bert.crt"},
        {"sign_sha256.der", "bert", kUnsupported + "Inhaltstyp 1.2.840.113549.1.7.2"},
    };
    const Bytes content = fixture("content.txt");
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.file) + " for " + row.recipient);
        // `key` is a full file name with its extension, since one row passes a certificate there;
        // the recipient's name gets .p8 added.
        const Bytes key = fixture(row.key ? row.key : std::string(row.recipient) + ".p8");
        // The certificate stays the recipient's own even when the key is swapped.
        auto result = decrypt_enveloped_data(fixture(row.file), fixture(std::string(row.recipient) + ".crt"), key);
        if (row.expected == "ok" || row.expected == "garbled") {
            ASSERT_TRUE(result) << crypto_error_text(result.error());
            // One comparison serves both words: "ok" needs equal bytes, while "garbled" needs a
            // successful call whose bytes differ.
            EXPECT_EQ(*result == content, row.expected == "ok");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(crypto_error_text(result.error()), row.expected);
        }
    }
}

// No producer at hand writes authenticated attributes, so this message is assembled here from
// libcrypto's GCM and RSA: the attributes count as additional data in their SET OF form (RFC 5083).
TEST(DecryptEnvelopedData, AuthenticatedAttributesAreTheAdditionalData) {
    auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto hex = [](const char* text) {
        std::string t = text;
        std::erase(t, ' ');
        return *hex_decode(t);
    };
    const Bytes content = fixture("content.txt");
    const Bytes bert = fixture("bert.crt");
    auto fields = read_certificate(bert);
    ASSERT_TRUE(fields);
    const Bytes data_oid = hex("06 09 2a 86 48 86 f7 0d 01 07 01");
    // A single attribute, its OID and a SET with the value, without a tag around the list. The
    // callers add that tag: 0x31 for the form that is authenticated, 0xA1 for the form that is
    // sent.
    const Bytes attributes = der_tlv(0x30, concat({hex("06 09 2a 86 48 86 f7 0d 01 09 03"), der_tlv(0x31, data_oid)}));

    // The two parameters are independent so that the tag can be computed over other bytes than the
    // message carries.
    auto message = [&](const Bytes& authenticated_as, const Bytes& sent_attributes) {
        // GCM adds no padding, so the ciphertext is exactly as long as the content.
        Bytes key(32), nonce(12), tag(16), ciphertext(content.size());
        RAND_bytes(key.data(), 32);
        RAND_bytes(nonce.data(), 12);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
        // With a null output buffer the call takes its input as additional data. This has to
        // happen before the content is encrypted; an empty value adds nothing.
        EVP_EncryptUpdate(c, nullptr, &n, authenticated_as.data(), static_cast<int>(authenticated_as.size()));
        EVP_EncryptUpdate(c, ciphertext.data(), &n, content.data(), static_cast<int>(content.size()));
        EVP_EncryptFinal_ex(c, ciphertext.data() + n, &n);
        // The tag exists only after EVP_EncryptFinal_ex, so this call cannot move up.
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
        EVP_CIPHER_CTX_free(c);
        // The content key is encrypted to the public key in bert's certificate, so bert.p8 can
        // open it.
        auto public_key = signer_rsa_key(fields->public_key_info);
        EVP_PKEY_CTX* r = EVP_PKEY_CTX_new(public_key->get(), nullptr);
        Bytes wrapped(512);
        // Goes in as the room available and comes back as the bytes written. 512 bytes hold the
        // result for an RSA key of up to 4096 bits.
        std::size_t wrapped_size = wrapped.size();
        EVP_PKEY_encrypt_init(r);
        EVP_PKEY_CTX_set_rsa_padding(r, RSA_PKCS1_PADDING);
        EVP_PKEY_encrypt(r, wrapped.data(), &wrapped_size, key.data(), key.size());
        EVP_PKEY_CTX_free(r);
        // Without the cut, unused zero bytes would end up inside the OCTET STRING of the encrypted
        // key.
        wrapped.resize(wrapped_size);
        // The issuer goes in with its own tag and length, while `serial` holds just the content
        // bytes and needs the INTEGER tag put back.
        const Bytes issuer_and_serial = der_tlv(0x30, concat({Bytes(fields->issuer.begin(), fields->issuer.end()),
                                                              der_tlv(0x02, fields->serial)}));
        const Bytes recipient = der_tlv(0x30, concat({hex("02 01 00"), issuer_and_serial,
                                                      hex("30 0d 06 09 2a 86 48 86 f7 0d 01 01 01 05 00"),
                                                      der_tlv(0x04, wrapped)}));
        // The trailing 02 01 10 is the INTEGER 16, the tag length, and must agree with the size of
        // `tag`.
        const Bytes gcm = der_tlv(0x30, concat({hex("06 09 60 86 48 01 65 03 04 01 2e"),
                                                der_tlv(0x30, concat({der_tlv(0x04, nonce), hex("02 01 10")}))}));
        const Bytes info = der_tlv(0x30, concat({data_oid, gcm, der_tlv(0x80, ciphertext)}));
        // The order is fixed: the attributes follow the encrypted content and the tag comes last.
        // The SET has one recipient, so there is nothing to sort.
        const Bytes enveloped = der_tlv(0x30, concat({hex("02 01 00"), der_tlv(0x31, recipient), info,
                                                      der_tlv(0xA1, sent_attributes), der_tlv(0x04, tag)}));
        return der_tlv(0x30, concat({hex("06 0b 2a 86 48 86 f7 0d 01 09 10 01 17"), der_tlv(0xA0, enveloped)}));
    };
    const Bytes key = fixture("bert.p8");
    // The same attribute bytes are authenticated under 0x31 and sent under 0xA1, so the reader has
    // to swap the tag before checking.
    auto right = decrypt_enveloped_data(message(der_tlv(0x31, attributes), attributes), bert, key);
    ASSERT_TRUE(right) << crypto_error_text(right.error());
    EXPECT_EQ(*right, content);
    // Authenticated in the form they travel in ([1]), or not at all: the tag does not match.
    for (const Bytes& other : {der_tlv(0xA1, attributes), Bytes{}}) {
        auto wrong = decrypt_enveloped_data(message(other, attributes), bert, key);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(crypto_error_text(wrong.error()), "Entschluesseln fehlgeschlagen");
    }
}

// An independent check (asn1crypto and a DER walk in Python) that the normaliser's output is DER.
TEST(BerNormaliser, OutputOfEveryFixtureIsDer) {
    test::TempDir dir;
    // The interpreter and the script come first; each normalised file is appended as a further
    // argument and one run checks them all.
    std::vector<std::string> argv = {"/usr/bin/python3", (test::source_dir() / "crypto" / "check_der.py").string()};
    for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
        // Certificates, keys and the content text lie in the same directory and are passed over.
        if (entry.path().extension() != ".der") continue;
        auto der = normalize_ber(to_bytes(test::read_file(entry.path())));
        ASSERT_TRUE(der) << entry.path() << ": " << crypto_error_text(der.error());
        const auto out = dir / entry.path().filename().string();
        test::write_file(out, to_string(*der));
        argv.push_back(out.string());
    }
    // More than 40 entries, less the two for interpreter and script, means at least 39 messages;
    // an empty directory cannot pass unnoticed.
    ASSERT_GT(argv.size(), 40u);
    auto checked = test::run_process(argv);
    EXPECT_EQ(checked.exit_code, 0) << checked.out;
}

TEST(SigningTime, FormsAndCalendar) {
    // Writes the length as one byte, which is right for texts below 128 characters.
    auto encoded = [](std::uint8_t tag, std::string text) {
        Bytes out = {tag, static_cast<std::uint8_t>(text.size())};
        out.insert(out.end(), text.begin(), text.end());
        return out;
    };
    // Two-digit years up to 49 mean 20xx and from 50 on 19xx, so 50 and 69 fall before 1970 and
    // give no value, while 70 gives 0. For 2000-02-29 the sum is 10957 days up to the start of
    // 2000 plus 59, and 11016 * 86400 = 951782400. That year is a leap year because 400 divides
    // it; 2100 is not. The last row has a good text under a tag that is no time type.
    const std::tuple<std::uint8_t, const char*, std::optional<std::uint64_t>> rows[] = {
        {0x17, "491231235959Z", 2524607999u},  // 2049-12-31 23:59:59
        {0x17, "700101000000Z", 0u},
        {0x17, "500101000000Z", std::nullopt},  // 1950
        {0x17, "691231235959Z", std::nullopt},
        {0x17, "4912312359Z", std::nullopt},    // no seconds
        {0x17, "491231235959+0100", std::nullopt},
        {0x18, "20240229120000Z", 1709208000u},
        {0x18, "20230229120000Z", std::nullopt},  // no 29 February in 2023
        {0x18, "21000229000000Z", std::nullopt},  // nor in 2100
        {0x18, "20000229000000Z", 951782400u},
        {0x18, "20241301000000Z", std::nullopt},
        {0x18, "20241231240000Z", std::nullopt},
        {0x18, "20241231236000Z", std::nullopt},
        {0x18, "20241231235960Z", std::nullopt},
        {0x18, "20240101000000.5Z", std::nullopt},
        {0x18, "2024010100000aZ", std::nullopt},
        {0x04, "491231235959Z", std::nullopt},
    };
    for (const auto& [tag, text, seconds] : rows) EXPECT_EQ(parse_signing_time(encoded(tag, text)), seconds) << text;
}

TEST(Certificates, KeysAndNames) {
    const Bytes anna = fixture("anna.crt");
    auto fields = read_certificate(anna);
    ASSERT_TRUE(fields);
    auto spki = public_key_info_der(anna);
    ASSERT_TRUE(spki);
    EXPECT_TRUE(signer_rsa_key(*spki).has_value());
    // The refusal comes from the key step, with the text that verification gives for sign_ec.der
    // and sign_rsa8192.der.
    for (const char* refused : {"elli.crt", "gross.crt"}) {
        auto key = signer_rsa_key(*public_key_info_der(fixture(refused)));
        ASSERT_FALSE(key) << refused;
        EXPECT_EQ(crypto_error_text(key.error()), kUnsupported + "Zertifikat ohne RSA-Schluessel");
    }
    // An empty SEQUENCE is well-formed DER but no certificate.
    EXPECT_FALSE(public_key_info_der(Bytes{0x30, 0x00}).has_value());
    // The same issuer in every user certificate; a name never equals another or itself spelled otherwise.
    const Bytes bert_der = fixture("bert.crt");
    auto bert = read_certificate(bert_der);
    ASSERT_TRUE(bert);
    EXPECT_TRUE(names_equal(fields->issuer, bert->issuer));
    EXPECT_FALSE(names_equal(fields->issuer, fields->subject));
    // A copy, because one byte of it is changed below.
    Bytes printable(fields->issuer.begin(), fields->issuer.end());
    auto utf8 = std::ranges::search(printable, Bytes{0x0c});  // the first UTF8String value tag …
    if (!utf8.empty()) {
        utf8[0] = 0x13;  // … as a PrintableString: the same letters, another value
        // Length and letters agree and the string type alone differs, so names are compared by
        // their encoding and not by what they display.
        EXPECT_FALSE(names_equal(fields->issuer, printable));
    }
}

// A certificate keeps its bytes, but the IssuerAndSerialNumber naming it has been through the
// normaliser: a multi-valued RDN out of DER order in the certificate's issuer must still match.
TEST(Certificates, IssuerWithUnsortedRdnMatchesItsNormalisedName) {
    auto tlv = [](std::uint8_t tag, std::initializer_list<Bytes> parts) {
        Bytes content;
        for (const Bytes& p : parts) content.insert(content.end(), p.begin(), p.end());
        return der_tlv(tag, content);
    };
    // Only the last byte of the OID varies. "Zed" gives 5 bytes of OID and 5 of value, so 30 0a;
    // "Acme" is one letter longer, so 30 0b.
    auto attribute = [&](std::uint8_t arc, const char* value) {
        return tlv(0x30, {Bytes{0x06, 0x03, 0x55, 0x04, arc}, der_tlv(0x0c, to_bytes(value))});
    };
    const Bytes cn = attribute(3, "Zed"), o = attribute(10, "Acme");  // 30 0a … and 30 0b …
    const Bytes unsorted = tlv(0x30, {tlv(0x31, {o, cn})});           // the longer first: not DER order
    const Bytes sorted = tlv(0x30, {tlv(0x31, {cn, o})});
    // If both orders gave the same bytes, the checks below would prove nothing.
    ASSERT_NE(unsorted, sorted);
    const Bytes serial = {0x02, 0x01, 0x07};
    const Bytes empty = {0x30, 0x00};
    // Just enough structure for read_certificate: serial, an empty algorithm, the issuer, then
    // empty validity, subject and key, followed by an empty algorithm and a signature without
    // bits.
    const Bytes certificate =
        tlv(0x30, {tlv(0x30, {serial, empty, unsorted, empty, empty, empty}), empty, Bytes{0x03, 0x01, 0x00}});
    auto fields = read_certificate(certificate);
    ASSERT_TRUE(fields) << crypto_error_text(fields.error());
    // The plain comparison sees two different names, so the match on the next line has to come
    // from normalising the certificate's issuer.
    EXPECT_FALSE(names_equal(unsorted, sorted));
    EXPECT_TRUE(issuer_and_serial_names(tlv(0x30, {sorted, serial}), *fields));
    EXPECT_TRUE(issuer_and_serial_names(tlv(0x30, {unsorted, serial}), *fields));
    // The right issuer with serial 8 instead of 7: both parts must agree.
    EXPECT_FALSE(issuer_and_serial_names(tlv(0x30, {sorted, Bytes{0x02, 0x01, 0x08}}), *fields));
}

}  // namespace
}  // namespace vn::crypto
