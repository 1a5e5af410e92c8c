// S/MIME protection of outgoing messages, judged by independent readers: openssl cms -verify/-decrypt,
// gpgsm --verify/--decrypt, and openssl asn1parse for the fields of SignedData and EnvelopedData. Our
// own opener reads the results too, as a round trip.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "common/bytes.h"
#include "common/encoding.h"
#include "secure/open/secure_open.h"
#include "secure/protect/smime_protect.h"
#include "testkit.h"

namespace vn::test {
namespace {

using secure::OwnCert;
using secure::smime_protect;
using secure::split_for_protection;

// The identities of make_protect_fixtures.sh, made once for the build; the gpgsm agent the tests start
// is stopped at the end.
struct ProtectFixtures {
    // Members are destroyed after the destructor's body has run, so the directory, and the gpgsm
    // home inside it, still exists while the agent is being told to stop.
    TempDir dir;
    ProtectFixtures() {
        // A failing script is reported with its output but does not stop the run, because gtest's
        // fatal assertions cannot be used in a constructor. The tests that follow then fail on the
        // files they miss.
        auto r = make_fixtures_once(source_dir() / "secure" / "smime" / "make_protect_fixtures.sh", dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.out;
    }
    // gpgsm starts an agent for its home directory by itself, and that agent outlives the call.
    // GNUPGHOME limits the kill to the agent of the fixtures' home and leaves one that belongs to
    // the user alone.
    ~ProtectFixtures() { run_process({"env", "GNUPGHOME=" + (dir / "gpgsm").string(), "gpgconf", "--kill", "gpg-agent"}); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    Bytes bytes(const std::string& name) const { return to_bytes(read_file(dir / name)); }
};

// Built on the first call and kept until the process ends, so a filtered run that never asks for
// these identities does not run the script.
const ProtectFixtures& protect_fixtures() {
    static ProtectFixtures f;
    return f;
}

// Certificate and key are named separately, though the callers here pass the same name for both.
// The chain keeps the order given, and without one the identity has only its own certificate to
// put into a signature.
OwnCert protect_identity(const std::string& cert, const std::string& key, std::vector<std::string> chain = {}) {
    OwnCert c;
    c.cert = protect_fixtures().bytes(cert + ".der");
    c.key = protect_fixtures().bytes(key + ".p8");
    for (const auto& name : chain) c.chain.push_back(protect_fixtures().bytes(name + ".der"));
    return c;
}
// With two chain certificates, a signature by this identity carries three in all, which is the
// number the outline of the signed message expects.
OwnCert protect_sally() { return protect_identity("sally", "sally", {"sub", "root"}); }

// Random bytes 0x00, 0x01, …: the boundary is "vns-000102…0f".
class ProtectSources final : public secure::ComposeSources {
public:
    // A fixed clock at the epoch. The signing time does not come from here but from the time
    // argument of smime_protect: the outline test finds kProtectTime in the signature, not 1970.
    std::chrono::system_clock::time_point now() override { return {}; }
    std::string host_name() override { return "protect.test"; }
    std::string unique_token(char) override { return "t"; }
    // The counter runs on from call to call and wraps after 255. The known boundary therefore
    // appears only if it is the first thing drawn from a new object, which is why tests that look
    // for the boundary make their own ProtectSources for each message.
    void random_bytes(std::span<std::uint8_t> out) override {
        for (auto& b : out) b = next_++;
    }

private:
    std::uint8_t next_ = 0;
};
// The prefix followed by the first 16 counter bytes in hex, 4 + 32 = 36 characters. Every test
// that cuts a signed message apart relies on it.
const std::string kProtectBoundary = "vns-000102030405060708090a0b0c0d0e0f";

constexpr std::int64_t kProtectTime = 1751360703;  // 2025-07-01 09:05:03 UTC

// The literal is split before the "e" because a hex escape takes in all hex digits that follow, so
// \x9fe would be read as one number. The text part holds raw UTF-8 bytes and the entity ends in
// CRLF. A signature covers these exact bytes, so any re-encoding or trimming on the way would
// show.
const std::string kProtectEntity =
    "Content-Type: multipart/mixed;\r\n boundary=\"b1\"\r\n"
    "\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nGr\xc3\xbc\xc3\x9f" "e aus dem Test\r\n"
    "--b1\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "AAECAwQFBgcICQ==\r\n--b1--\r\n";
// The Subject is folded over two lines, so code that moves headers line by line without minding
// the leading space would tear it apart.
const std::string kProtectOuter =
    "From: Sally <sally@example.org>\r\nTo: rita@example.org, gert@example.org\r\n"
    "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n zweite Zeile\r\nMessage-ID: <1@protect.test>\r\n";
// The composer's shape: MIME-Version among the outer headers, the content headers after it.
const std::string kProtectMessage =
    kProtectOuter.substr(0, kProtectOuter.find("Subject")) + "MIME-Version: 1.0\r\n" +
    kProtectOuter.substr(kProtectOuter.find("Subject")) + kProtectEntity;

// On failure the error text is reported and an empty string returned, so the caller's later
// comparisons fail in the ordinary way instead of reading a value that is not there.
std::string protect_text(const Result<Bytes>& r) {
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? to_string(*r) : std::string();
}

// The scratch directory is shared by the whole process and a name used again is overwritten, so a
// returned path keeps its content only until the next call with that name. Calls with empty
// content prepare an output path for a tool, so that reading it finds a file even if the tool
// wrote nothing.
std::string protect_write(const std::string& name, const std::string& content) {
    static TempDir scratch;
    write_file(scratch / name, content);
    return (scratch / name).string();
}

// A gpgsm call in the fixtures' home, with its status lines on stdout.
ProcessResult protect_gpgsm(std::vector<std::string> args) {
    // The fixed part goes in front of the caller's arguments, since gpgsm wants its options before
    // the command and its files. Loopback mode with an empty passphrase keeps the agent from
    // opening a prompt, which would hang an unattended run.
    args.insert(args.begin(), {"env", "GNUPGHOME=" + protect_fixtures().path("gpgsm"), "gpgsm", "--batch",
                               "--pinentry-mode", "loopback", "--passphrase", "", "--status-fd", "1"});
    return run_process(args);
}

// openssl asn1parse as one line per value: depth, type and value. Names and certificates are shown
// without their insides; OCTET STRINGs and primitive [n] by their length, not their bytes.
std::string protect_outline(ByteView der) {
    const std::string file = protect_write("outline.der", to_string(der));
    auto r = run_process({"openssl", "asn1parse", "-inform", "DER", "-in", file});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    struct Line {
        int depth;
        std::string text;
    };
    std::vector<Line> lines;
    // The groups are depth, length, prim or cons, and the rest. From "4:d=1 hl=2 l= 9 prim: OBJECT
    // :pkcs7-signedData" come 1, 9, prim and "OBJECT :pkcs7-signedData". Lines of another form are
    // skipped.
    static const std::regex kLine(R"(^\s*\d+:d=(\d+)\s+hl=\d+\s+l=\s*(\d+)\s+(prim|cons):\s*(.*?)\s*$)");
    std::istringstream in(r.out);
    for (std::string raw; std::getline(in, raw);) {
        std::smatch m;
        if (!std::regex_match(raw, m, kLine)) continue;
        std::string type = m[4], value;
        // The first colon separates type and value. A constructed value such as SEQUENCE has none
        // and keeps an empty value, so its line ends after the type.
        if (auto colon = type.find(':'); colon != std::string::npos) {
            value = type.substr(colon + 1);
            type = type.substr(0, colon);
        }
        // openssl pads the type to a column. Runs of blanks become one and the last one goes, so
        // the expected outlines can be written without counting spaces.
        type = std::regex_replace(type, std::regex(R"(\s+)"), " ");
        if (!type.empty() && type.back() == ' ') type.pop_back();
        // Digests, signatures, encrypted keys and ciphertext depend on the keys and on random
        // data, while their lengths do not. A 32-byte digest becomes "OCTET STRING l=32", with the
        // "[HEX DUMP]" mark cut off. If the mark is missing, find gives npos and the type stays
        // whole.
        if (type.starts_with("OCTET STRING") || (m[3] == "prim" && type.starts_with("cont")))
            value = "l=" + m[2].str(), type = type.substr(0, type.find(" [HEX"));
        lines.push_back({std::stoi(m[1]), type + (value.empty() ? "" : " " + value)});
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // True if the line at that index has this text and lies as many levels below line i as it
        // stands lines after it. For i + 1 that means the first child, for i + 2 the first child
        // of that child.
        const auto child = [&](std::size_t at, const char* text) {
            return at < lines.size() && lines[at].depth == lines[i].depth + static_cast<int>(at - i) && lines[at].text == text;
        };
        std::string text = lines[i].text;
        // A distinguished name is a SEQUENCE of SETs, so a SET as first child identifies it among
        // the structures met here.
        const bool name = text == "SEQUENCE" && child(i + 1, "SET");
        // A certificate starts with the SEQUENCE of its signed part, whose first field is the [0]
        // holding the version. A version 1 certificate leaves that field out and would be printed
        // in full.
        const bool certificate = text == "SEQUENCE" && child(i + 1, "SEQUENCE") && child(i + 2, "cont [ 0 ]");
        out += std::to_string(lines[i].depth) + " " + (name ? "Name" : certificate ? "Certificate" : text) + "\n";
        // Removes the following lines that are deeper than line i, up to the next one at its level
        // or above. Line i itself stays in place, so the loop goes on with the next sibling.
        if (name || certificate)
            while (i + 1 < lines.size() && lines[i + 1].depth > lines[i].depth) lines.erase(lines.begin() + i + 1);
    }
    return out;
}

// The fixtures' independent DER check: asn1crypto reads a ContentInfo, and every length is in shortest
// form and every SET (and certificates field) in ascending order without repeats.
void protect_expect_der(ByteView der) {
    const std::string file = protect_write("check.der", to_string(der));
    auto r = run_process({"/usr/bin/python3", (source_dir() / "crypto" / "check_der.py").string(), file});
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// The parts of a multipart/signed message as written: the first part and the decoded signature.
struct ProtectSignedParts {
    std::string signed_part;
    Bytes signature;
};
ProtectSignedParts protect_signed_parts(const std::string& message, const std::string& boundary) {
    // The CRLF before a delimiter line belongs to the delimiter and not to the part, so it is
    // included in the second search string. For "--B\r\nX\r\n\r\n--B\r\n" the signed part is
    // "X\r\n": one CRLF is kept as content and one is dropped. With the wrong one counted, the
    // digest would not match.
    const std::string open = "--" + boundary + "\r\n", between = "\r\n--" + boundary + "\r\n";
    const auto start = message.find(open) + open.size();
    const auto end = message.find(between, start);
    const auto body = message.find("\r\n\r\n", end + between.size()) + 4;
    const auto close = message.find("--" + boundary + "--\r\n", body);
    // The base64 lines are joined before decoding. Text that does not decode gives an empty
    // signature, which the checks on the structure then reject.
    std::string b64 = std::regex_replace(message.substr(body, close - body), std::regex("\r\n"), "");
    return {message.substr(start, end - start), base64_decode(b64).value_or(Bytes{})};
}

// The EnvelopedData of an application/pkcs7-mime message: the base64 after the entity's headers.
Bytes protect_enveloped_der(const std::string& message) {
    // The search starts at the Content-Type line, so the empty line found is the one that ends the
    // headers, wherever the outer headers stop.
    const auto body = message.find("\r\n\r\n", message.find("Content-Type: application/pkcs7-mime")) + 4;
    return base64_decode(std::regex_replace(message.substr(body), std::regex("\r\n"), "")).value_or(Bytes{});
}

// openssl cms -verify of a multipart/signed message (or entity) against the fixtures' root: the content.
ProcessResult protect_openssl_verify(const std::string& message) {
    // Only the root is given as trusted, so an intermediate certificate has to come from the
    // signature itself. On success the tool's output is replaced by the verified content. On
    // failure it is left as it is, so the caller can print the reason.
    const std::string in = protect_write("verify.eml", message), out = protect_write("verified.out", "");
    auto r = run_process({"openssl", "cms", "-verify", "-in", in, "-CAfile", protect_fixtures().path("root.pem"),
                          "-purpose", "smimesign", "-out", out});
    if (r.exit_code == 0) r.out = read_file(out);
    return r;
}

// The name selects both the certificate, by which openssl finds the recipient's entry, and the
// private key. The output is handled as in protect_openssl_verify.
ProcessResult protect_openssl_decrypt(const std::string& message, const std::string& who) {
    const std::string in = protect_write("decrypt.eml", message), out = protect_write("decrypted.out", "");
    auto r = run_process({"openssl", "cms", "-decrypt", "-in", in, "-recip", protect_fixtures().path(who + ".pem"),
                          "-inkey", protect_fixtures().path(who + ".key"), "-out", out});
    if (r.exit_code == 0) r.out = read_file(out);
    return r;
}

// Headers whose names start with "Content-" move to the entity together with their folded lines,
// and the others keep their order outside. MIME-Version appears in neither half, because
// smime_protect writes one of its own. A message without an empty line is all header, and its
// entity then has no empty line either.
TEST(SmimeProtectSplit, HeadersGoOutsideContentHeadersAndBodyInside) {
    struct Case {
        const char* what;
        std::string message, outer, entity;
    } cases[] = {
        {"composed message", "From: a\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nbody\r\n",
         "From: a\r\n", "Content-Type: text/plain\r\n\r\nbody\r\n"},
        {"no empty line: all header", "Subject: s\r\nContent-Type: text/plain\r\nX: y",
         "Subject: s\r\nX: y", "Content-Type: text/plain\r\n"},
        {"folded content header moves whole, folded subject stays whole",
         "Subject: a\r\n\tb\r\nContent-Type: multipart/mixed;\r\n boundary=x\r\nTo: c\r\n\r\n--x--\r\n",
         "Subject: a\r\n\tb\r\nTo: c\r\n", "Content-Type: multipart/mixed;\r\n boundary=x\r\n\r\n--x--\r\n"},
        {"any letter case", "CONTENT-transfer-encoding: 7bit\r\nmime-VERSION: 1.0\r\n\r\nx",
         "", "CONTENT-transfer-encoding: 7bit\r\n\r\nx"},
        // Left outside, the folded rest would join the header before it.
        {"folded MIME-Version goes with it", "To: a\r\nMIME-Version: 1.0\r\n (generated)\r\nContent-Type: text/plain\r\n\r\nx",
         "To: a\r\n", "Content-Type: text/plain\r\n\r\nx"},
        {"a name that only begins alike stays", "Content-: x\r\nMIME-Versions: 2\r\ncontent-id: <1>\r\n\r\n",
         "MIME-Versions: 2\r\n", "Content-: x\r\ncontent-id: <1>\r\n\r\n"},
        {"shorter than four bytes", "a\r\n", "a\r\n", ""},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        auto split = split_for_protection(as_bytes(c.message));
        EXPECT_EQ(to_string(split.outer_headers), c.outer) << c.what;
        EXPECT_EQ(to_string(split.entity), c.entity) << c.what;
    }
}

TEST(SmimeProtect, WithoutSignerOrRecipientsTheMessageIsOnlyReordered) {
    // Null pointers for signer and recipients turn both steps off. The extra header line goes
    // after the outer headers and before the new MIME-Version, which moves from the middle of the
    // headers to their end.
    auto r = smime_protect(as_bytes(kProtectMessage), nullptr, nullptr, kProtectTime, "X-Varnelo-Secure: 1");
    EXPECT_EQ(protect_text(r), kProtectOuter + "X-Varnelo-Secure: 1\r\nMIME-Version: 1.0\r\n" + kProtectEntity);
    auto plain = smime_protect(as_bytes(kProtectMessage), nullptr, nullptr, kProtectTime, std::nullopt);
    EXPECT_EQ(protect_text(plain), kProtectOuter + "MIME-Version: 1.0\r\n" + kProtectEntity);
}

TEST(SmimeProtect, SignedMessagePassesOpensslGpgsmAndOurOpener) {
    const OwnCert sally = protect_sally();
    ProtectSources sources;
    const std::string message =
        protect_text(smime_protect(as_bytes(kProtectMessage), &sally, nullptr, kProtectTime, "X-A: b", sources));

    // The layout around the unchanged entity.
    const std::string head = kProtectOuter + "X-A: b\r\nMIME-Version: 1.0\r\n" +
                             "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; "
                             "boundary=\"" + kProtectBoundary + "\"\r\n\r\nDies ist eine signierte Nachricht.\r\n--" +
                             kProtectBoundary + "\r\n" + kProtectEntity + "\r\n--" + kProtectBoundary + "\r\n" +
                             "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n"
                             "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n";
    // Fatal, because the checks below use the size of this head as the offset at which the base64
    // starts.
    ASSERT_EQ(message.substr(0, head.size()), head);
    EXPECT_TRUE(message.ends_with("\r\n--" + kProtectBoundary + "--\r\n"));
    const auto parts = protect_signed_parts(message, kProtectBoundary);
    EXPECT_EQ(parts.signed_part, kProtectEntity);
    // The 6 are the two dashes before the closing boundary and the two dashes and CRLF after it,
    // so 36 + 6 = 42 bytes are cut from the end. The CRLF of the last base64 line stays, and the
    // loop below needs it: each find must succeed, and the last step lands exactly on the end.
    const std::string b64 = message.substr(head.size(), message.size() - head.size() - kProtectBoundary.size() - 6);
    for (std::size_t at = 0; at < b64.size(); at = b64.find("\r\n", at) + 2)
        EXPECT_LE(b64.find("\r\n", at) - at, 76u);

    auto verified = protect_openssl_verify(message);
    ASSERT_EQ(verified.exit_code, 0) << verified.out;
    EXPECT_EQ(verified.out, kProtectEntity);
    protect_expect_der(parts.signature);

    const std::string sig = protect_write("sig.der", to_string(parts.signature));
    const std::string content = protect_write("content", parts.signed_part);
    // The signature is detached, so gpgsm gets the signed part as a second file. It must be the
    // exact bytes between the delimiters.
    auto gpgsm = protect_gpgsm({"--verify", sig, content});
    EXPECT_EQ(gpgsm.exit_code, 0) << gpgsm.out;
    EXPECT_NE(gpgsm.out.find("[GNUPG:] GOODSIG"), std::string::npos) << gpgsm.out;
    // GOODSIG only says that the signature fits the content and the key. This line adds that gpgsm
    // also accepts the certificate chain.
    EXPECT_NE(gpgsm.out.find("[GNUPG:] TRUST_FULLY"), std::string::npos) << gpgsm.out;

    // The inner pkcs7-data has no content after it, which makes the signature detached. The signed
    // attributes are a SET, which DER sorts by encoding: their length bytes are 0x18 for
    // contentType, 0x1c for signingTime and 0x2f for messageDigest, hence this order.
    EXPECT_EQ(protect_outline(parts.signature),
              "0 SEQUENCE\n1 OBJECT pkcs7-signedData\n1 cont [ 0 ]\n2 SEQUENCE\n"
              "3 INTEGER 01\n3 SET\n4 SEQUENCE\n5 OBJECT sha256\n5 NULL\n3 SEQUENCE\n4 OBJECT pkcs7-data\n"
              "3 cont [ 0 ]\n4 Certificate\n4 Certificate\n4 Certificate\n"
              "3 SET\n4 SEQUENCE\n5 INTEGER 01\n5 SEQUENCE\n6 Name\n6 INTEGER 5A11\n5 SEQUENCE\n6 OBJECT sha256\n6 NULL\n"
              "5 cont [ 0 ]\n"
              "6 SEQUENCE\n7 OBJECT contentType\n7 SET\n8 OBJECT pkcs7-data\n"
              "6 SEQUENCE\n7 OBJECT signingTime\n7 SET\n8 UTCTIME 250701090503Z\n"
              "6 SEQUENCE\n7 OBJECT messageDigest\n7 SET\n8 OCTET STRING l=32\n"
              "5 SEQUENCE\n6 OBJECT sha256WithRSAEncryption\n6 NULL\n5 OCTET STRING l=256\n");

    // No own identity is passed, since checking a signature needs no private key.
    auto opened = secure::open_secure_message(as_bytes(message), {}, {}, {});
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_TRUE(opened->signed_ && opened->signature_ok);
    EXPECT_EQ(opened->signer_cert, sally.cert);
}

TEST(SmimeProtect, SigningTimeIsUtcTimeTo2049AndGeneralizedTimeFrom2050) {
    const OwnCert sally = protect_identity("sally", "sally");
    // UTCTime has a two-digit year, read as 1950 to 2049, so "49" is 2049 and "50" is 1950. The
    // cases lie one second on either side of both limits, with the epoch between them.
    const struct {
        std::int64_t time;
        const char* value;
    } cases[] = {
        {2524607999, "UTCTIME 491231235959Z"},
        {2524608000, "GENERALIZEDTIME 20500101000000Z"},
        {-631152000, "UTCTIME 500101000000Z"},
        {-631152001, "GENERALIZEDTIME 19491231235959Z"},
        {0, "UTCTIME 700101000000Z"},
    };
    for (const auto& c : cases) {
        // Made anew for every case, since a second message from the same object would continue the
        // counter and get another boundary than the one searched for.
        ProtectSources sources;
        const std::string message =
            protect_text(smime_protect(as_bytes(kProtectMessage), &sally, nullptr, c.time, std::nullopt, sources));
        const std::string outline = protect_outline(protect_signed_parts(message, kProtectBoundary).signature);
        EXPECT_NE(outline.find("7 OBJECT signingTime\n7 SET\n8 " + std::string(c.value) + "\n"), std::string::npos)
            << c.time << "\n" << outline;
    }
    // Year 10000 has no four-digit form.
    auto far = smime_protect(as_bytes(kProtectMessage), &sally, nullptr, 253402300800, std::nullopt);
    ASSERT_FALSE(far.has_value());
    EXPECT_EQ(far.error().message, "Ungueltige Daten: Signierzeit ausserhalb des Bereichs");
    // The last second of the year 9999 still works, one second before the value refused above.
    auto last = smime_protect(as_bytes(kProtectMessage), &sally, nullptr, 253402300799, std::nullopt);
    EXPECT_TRUE(last.has_value());
}

TEST(SmimeProtect, SignedAndEncryptedMessageOpensWithOpensslGpgsmAndOurOpener) {
    const OwnCert sally = protect_sally();
    // Rita twice: random padding makes two different entries.
    const std::vector<Bytes> recipients{protect_fixtures().bytes("rita.der"), protect_fixtures().bytes("gert.der"),
                                        protect_fixtures().bytes("rita.der")};
    ProtectSources sources;
    const std::string message =
        protect_text(smime_protect(as_bytes(kProtectMessage), &sally, &recipients, kProtectTime, std::nullopt, sources));
    const std::string head = kProtectOuter + "MIME-Version: 1.0\r\n";
    const std::string enveloped_headers =
        "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"smime.p7m\"\r\n\r\n";
    EXPECT_EQ(enveloped_headers.size(), 175u);
    ASSERT_EQ(message.substr(0, head.size() + enveloped_headers.size()), head + enveloped_headers);

    // What was encrypted is the whole multipart/signed entity, its Content-Type line and preamble included.
    auto rita = protect_openssl_decrypt(message, "rita");
    ASSERT_EQ(rita.exit_code, 0) << rita.out;
    EXPECT_TRUE(rita.out.starts_with("Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
                                     "micalg=sha-256; boundary=\"" + kProtectBoundary +
                                     "\"\r\n\r\nDies ist eine signierte Nachricht.\r\n--" + kProtectBoundary + "\r\n" +
                                     kProtectEntity))
        << rita.out;
    // The decrypted bytes can be passed on unchanged because they start with their own
    // Content-Type line and so form a complete MIME entity.
    auto verified = protect_openssl_verify(rita.out);
    ASSERT_EQ(verified.exit_code, 0) << verified.out;
    EXPECT_EQ(verified.out, kProtectEntity);

    const Bytes der = protect_enveloped_der(message);
    protect_expect_der(der);
    const std::string in = protect_write("env.der", to_string(der)), out = protect_write("gert.out", "");
    // gpgsm gets the bare DER without the MIME wrapping. Comparing its output with what Rita's key
    // gave shows that both recipients reach the same content.
    auto gert = protect_gpgsm({"--output", out, "--decrypt", in});
    EXPECT_EQ(gert.exit_code, 0) << gert.out;
    EXPECT_EQ(read_file(out), rita.out);

    // The padding adds 1 to 16 bytes and never none, so the length goes up to the next multiple of
    // 16 above it: 79 becomes 80, and 80 becomes 96.
    const std::size_t padded = (rita.out.size() / 16 + 1) * 16;
    const std::string outline = protect_outline(der);
    std::string expected = "0 SEQUENCE\n1 OBJECT pkcs7-envelopedData\n1 cont [ 0 ]\n2 SEQUENCE\n3 INTEGER 00\n3 SET\n";
    for (int i = 0; i < 3; ++i)
        expected += "4 SEQUENCE\n5 INTEGER 00\n5 SEQUENCE\n6 Name\n6 INTEGER %\n5 SEQUENCE\n6 OBJECT rsaEncryption\n"
                    "6 NULL\n5 OCTET STRING l=256\n";
    // The 16 bytes after the algorithm are the initialization vector, one AES block. The
    // ciphertext follows as a primitive [0], so only its length is shown and compared.
    expected += "3 SEQUENCE\n4 OBJECT pkcs7-data\n4 SEQUENCE\n5 OBJECT aes-256-cbc\n5 OCTET STRING l=16\n4 cont [ 0 ] l=" +
                std::to_string(padded) + "\n";
    // The serials stand in the order of the encodings, which the random keys decide.
    EXPECT_EQ(std::regex_replace(outline, std::regex("6 INTEGER (E17A|6E27)\n"), "6 INTEGER %\n"), expected);
    // The comparison above hides which serial stands where, so it would also accept one recipient
    // three times. Collecting the serials in a multiset checks the number of entries for each
    // recipient without fixing their order.
    std::smatch serials;
    std::string rest = outline;
    std::multiset<std::string> seen;
    while (std::regex_search(rest, serials, std::regex("6 INTEGER ([0-9A-F]+)\n"))) {
        // Read before rest is assigned, because the match points into that string and is no longer
        // valid once it changes.
        seen.insert(serials[1]);
        rest = serials.suffix();
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"E17A", "E17A", "6E27"}));

    // Rita's certificate and key are enough here: the opener has to find her entry among three,
    // decrypt it and then check the signature inside.
    OwnCert rita_own = protect_identity("rita", "rita");
    auto opened = secure::open_secure_message(as_bytes(message), {rita_own}, {}, {});
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_TRUE(opened->encrypted && opened->signed_ && opened->signature_ok);
}

TEST(SmimeProtect, EncryptionOnlyPadsAWholeBlockAfterAMultipleOfSixteen) {
    // A 64-byte entity: its ciphertext is 80 bytes.
    const std::string entity = "Content-Type: text/plain\r\n\r\n" + std::string(34, 'x') + "\r\n";
    ASSERT_EQ(entity.size(), 64u);
    const std::vector<Bytes> recipients{protect_fixtures().bytes("rita.der")};
    const std::string message = protect_text(
        smime_protect(as_bytes("To: rita@example.org\r\n" + entity), nullptr, &recipients, kProtectTime, std::nullopt));
    // The input has no MIME-Version, yet the result does, since the line is written in any case
    // and not carried over.
    EXPECT_TRUE(message.starts_with("To: rita@example.org\r\nMIME-Version: 1.0\r\nContent-Type: application/pkcs7-mime"));
    EXPECT_TRUE(protect_outline(protect_enveloped_der(message)).ends_with("4 cont [ 0 ] l=80\n"));
    auto rita = protect_openssl_decrypt(message, "rita");
    ASSERT_EQ(rita.exit_code, 0) << rita.out;
    EXPECT_EQ(rita.out, entity);
}

TEST(SmimeProtect, UnusableInputsFailWithTheCryptoErrorText) {
    const auto& f = protect_fixtures();
    const OwnCert sally = protect_sally();
    // Most of these are copies of a working identity with one part spoiled, so each error can only
    // come from that part.
    OwnCert garbage_key = sally, ec_signer = protect_identity("eliza", "eliza"), other_key = sally,
            garbage_cert = sally, garbage_chain = sally;
    garbage_key.key = to_bytes("not a key");
    other_key.key = f.bytes("rita.p8");
    // The header announces three bytes of content but only two follow, so reading the DER fails at
    // the first element.
    garbage_cert.cert = to_bytes("\x30\x03\x02\x01");
    garbage_chain.chain.push_back(to_bytes("\x30\x00"));
    // A key of more than 4096 bits is refused like any key that is not RSA.
    const std::string big_path = protect_write("big.der", "");
    auto big = run_process({"openssl", "req", "-x509", "-new", "-key", (source_dir() / "secure" / "certs" / "data" / "rsa8192.key").string(),
                            "-subj", "/CN=Big", "-days", "30", "-outform", "DER", "-out", big_path});
    ASSERT_EQ(big.exit_code, 0) << big.out;
    const Bytes rita = f.bytes("rita.der");
    // An empty list is not the same as a null pointer: null means no encryption, while an empty
    // list asks for encryption to nobody and must fail. The bad recipients stand after a good one,
    // so a check of the first entry alone would not be enough.
    const std::vector<Bytes> none, with_ec{rita, f.bytes("eliza.der")}, with_big{rita, to_bytes(read_file(big_path))},
        with_garbage{rita, to_bytes("\x30\x05\x02\x01")}, good{rita};
    const struct {
        const char* what;
        const OwnCert* signer;
        const std::vector<Bytes>* recipients;
        std::string error;  // the whole text, or its start when it ends with "…"
    } cases[] = {
        {"no recipients", nullptr, &none, "Verschluesseln fehlgeschlagen: keine Empfaenger"},
        {"no recipients after signing", &sally, &none, "Verschluesseln fehlgeschlagen: keine Empfaenger"},
        {"EC recipient after a good one", nullptr, &with_ec,
         "Nicht unterstuetztes Verfahren: Empfaengerzertifikat ohne RSA-Schluessel"},
        {"8192-bit recipient", &sally, &with_big, "Nicht unterstuetztes Verfahren: Empfaengerzertifikat ohne RSA-Schluessel"},
        {"unreadable recipient", nullptr, &with_garbage, "Ungueltige Daten: DER: …"},
        {"unreadable key", &garbage_key, &good, "Ungueltige Daten: privater Schluessel nicht lesbar"},
        {"EC signing key", &ec_signer, nullptr, "Ungueltige Daten: privater Schluessel nicht lesbar"},
        {"key of another certificate", &other_key, nullptr,
         "Signieren fehlgeschlagen: privater Schluessel passt nicht zum Zertifikat"},
        {"unreadable certificate", &garbage_cert, nullptr, "Ungueltige Daten: DER: …"},
        {"unreadable chain certificate", &garbage_chain, &good, "Ungueltige Daten: DER: …"},
    };
    for (const auto& c : cases) {
        auto r = smime_protect(as_bytes(kProtectMessage), c.signer, c.recipients, kProtectTime, std::nullopt);
        // Fatal, because the lines below read the error, which a successful result does not have.
        ASSERT_FALSE(r.has_value()) << c.what;
        // The ellipsis takes three bytes in UTF-8, hence the 3 cut off. Only the start is compared
        // there, which leaves the wording of the DER reader's details open.
        if (c.error.ends_with("…"))
            EXPECT_TRUE(r.error().message.starts_with(c.error.substr(0, c.error.size() - 3))) << c.what << ": " << r.error().message;
        else
            EXPECT_EQ(r.error().message, c.error) << c.what;
    }
}

// A certificate that has expired since: its chain is judged at the signing time, so a signature made
// while it was valid stays checkable, and one that claims a time after its end does not verify.
TEST(SmimeProtect, AnExpiredSignersChainIsJudgedAtItsSigningTime) {
    const OwnCert olga = protect_identity("olga", "olga");
    // Takes no part in signing. It is passed to the opener and to the chain check, and its
    // replaced chain is the only place from which olga's root can come, as olga's own identity
    // carries no chain.
    OwnCert anchor = protect_sally();  // an own identity whose chain brings olga's root
    anchor.chain = {protect_fixtures().bytes("oldroot.der")};
    const struct {
        std::int64_t signed_at;
        bool verifies;
    } cases[] = {{1590969600, true}, {1622505600, false}};  // 2020-06-01 inside, 2021-06-01 after the end
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signed_at);
        // Signing succeeds in both cases: smime_protect does not refuse a time outside the
        // certificate's validity. That is left to the reader's chain check.
        const std::string message =
            protect_text(smime_protect(as_bytes(kProtectMessage), &olga, nullptr, c.signed_at, std::nullopt));
        auto opened = secure::open_secure_message(as_bytes(message), {anchor}, {}, {});
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        // Holds for both cases, since the signature itself is correct either way. Only the verdict
        // on the chain below differs.
        ASSERT_TRUE(opened->signature_ok);
        // The time to check at is the one stated in the signature, not the current time. With the
        // current time the first case would fail too, as the certificate has expired by now.
        EXPECT_EQ(opened->check_time, std::uint64_t(c.signed_at));
        EXPECT_EQ(secure::check_signer_chain(olga.cert, opened->certificates, {anchor}, opened->check_time),
                  c.verifies);
    }
}

}  // namespace
}  // namespace vn::test
