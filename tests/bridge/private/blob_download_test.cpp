// Downloads of a private account's blobs through the local API against a real dovecot: single parts
// inline or as attachments with their exact headers, whole messages, uploads, the raw message cache, and
// ids that no longer name their message.
#include <gtest/gtest.h>

#include "bridge/private/private_peers.h"
#include "bridge/private_blobs.h"
#include "bridge/private_mailboxes.h"
#include "peers/script_server.h"
#include "store/database.h"
#include "store/ext_accounts.h"

namespace vn::test {
namespace {

constexpr const char* kBlobUser = "blob@example.test";
constexpr const char* kBlobPassword = "blob-4711";

// A text, an inline PNG without a name, and a named SVG attachment.
const std::string kMessage =
    "Subject: Bilder\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hallo\r\n"
    "--b1\r\n"
    "Content-Type: image/png\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: inline\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--b1\r\n"
    "Content-Type: image/svg+xml; name=\"Plan B.svg\"\r\n"
    "Content-Disposition: attachment; filename=\"Plan B.svg\"\r\n"
    "\r\n"
    "<svg/>\r\n"
    "--b1--\r\n";

// Runs the downloads against dovecot with one saved private account, which the requests address as
// ext:1.
class BlobDownload : public PrivatePeersTest {
protected:
    BlobDownload() : PrivatePeersTest(kBlobUser, kBlobPassword) {}
    void SetUp() override {
        PrivatePeersTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
        // checked here before an account is added.
        if (!HasFatalFailure()) add_account();
    }
    // Takes the blob id with an optional query, both already percent-encoded, and adds the account
    // parameter with ? or & depending on whether a query is there.
    ApiResponse download(const std::string& blob_and_query) {
        std::string path = "/api/blob/" + blob_and_query;
        path += path.find('?') == std::string::npos ? "?account=ext:1" : "&account=ext:1";
        return local("GET", path);
    }
};

// The complete header list in its order. The tests compare it as a whole, so an additional,
// missing or moved header fails them too.
HeaderPairs download_headers(std::string type, std::string disposition) {
    return {{"content-type", std::move(type)},
            {"content-disposition", std::move(disposition)},
            {"x-content-type-options", "nosniff"},
            {"content-security-policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:"}};
}

TEST_F(BlobDownload, PartsAndWholeMessagesCarryExactlyTheirHeaders) {
    save("INBOX", kMessage);
    const std::string email = email_id("INBOX", 1);
    // Parts: 0 the multipart, 1 the text, 2 the PNG, 3 the SVG.
    auto png = download(email + "~2?inline=0");
    ASSERT_EQ(png.status, 200) << body_of(png);
    // The presence of the inline parameter decides, not its value: inline=0 still shows the PNG
    // inline. The part has no file name, so the name becomes Anhang.
    EXPECT_EQ(png.headers, download_headers("image/png", "inline; filename*=UTF-8''Anhang"));
    // The base64 text of the part arrives decoded, as the eight bytes of the PNG signature.
    EXPECT_EQ(png.body, (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));

    auto svg = download(email + "~3?inline=1");
    // SVG is not shown inline even when asked for: it loses its type and becomes an attachment.
    // The name comes from the part itself, with the space written as %20.
    EXPECT_EQ(svg.headers, download_headers("application/octet-stream", "attachment; filename*=UTF-8''Plan%20B.svg"));
    EXPECT_EQ(body_of(svg), "<svg/>");

    // %2B1 decodes to +1, which is read as part 1. The name in the query decodes to a plus sign
    // and an umlaut and is encoded again in the header. Without inline even a text part goes out
    // as application/octet-stream.
    auto named = download(email + "~%2B1?name=a%2Bb%20%C3%BC");
    EXPECT_EQ(named.headers, download_headers("application/octet-stream", "attachment; filename*=UTF-8''a%2Bb%20%C3%BC"));
    // The line break before the next boundary belongs to the boundary, so the text ends without
    // one.
    EXPECT_EQ(body_of(named), "Hallo");

    // The whole message is always an attachment, byte for byte as stored.
    for (const std::string& whole : {email + "?inline=1", email + "~x", email + "~", email + "~-1"}) {
        // A suffix after the tilde that is no part number (x, nothing, -1) does not fail the
        // request; it falls back to the whole message.
        auto raw = download(whole);
        EXPECT_EQ(raw.headers, download_headers("application/octet-stream", "attachment; filename*=UTF-8''Mail.eml")) << whole;
        EXPECT_EQ(body_of(raw), kMessage) << whole;
    }
    // Four ways to miss: a part past the last index 3, a UID the folder does not have, a folder
    // that does not exist, and a text that is no email id.
    for (const std::string& missing : {email + "~4", email_id("INBOX", 7), bridge::private_email_id("Fehlt", 1, 1) + "~1",
                                       std::string("kaputt")}) {
        auto gone = download(missing);
        EXPECT_EQ(gone.status, 404) << missing;
        EXPECT_EQ(body_of(gone), R"({"error":"not_found"})") << missing;
    }

    // Reading sets no \Seen.
    auto flags = imap_.doveadm({"fetch", "-u", kBlobUser, "flags", "mailbox", "INBOX"});
    EXPECT_EQ(flags.out.find("\\Seen"), std::string::npos) << flags.out;
}

TEST_F(BlobDownload, AMessageTravelsOnceAndAChangedUidValidityIsNotFound) {
    ASSERT_EQ(imap_.doveadm({"mailbox", "create", "-u", kBlobUser, "Wieder"}).exit_code, 0);
    ASSERT_EQ(imap_.doveadm({"mailbox", "create", "-u", kBlobUser, "Zweit"}).exit_code, 0);
    save("Wieder", kMessage);
    const std::string old = email_id("Wieder", 1);
    // This first download has to come before the expunge, because it is what fills the kept copy.
    ASSERT_EQ(body_of(download(old + "~1")), "Hallo");
    // Gone on the server, still answered from the kept copy.
    ASSERT_EQ(imap_.doveadm({"expunge", "-u", kBlobUser, "mailbox", "Wieder", "all"}).exit_code, 0);
    EXPECT_EQ(body_of(download(old + "~1")), "Hallo");

    // The folder deleted and created again: its old ids name nothing, even where a new message got the UID.
    save("Zweit", "Subject: erst\r\n\r\nalt\r\n");
    // The id is taken while the first folder still exists; later the same call yields the id of
    // the new message, which also has UID 1.
    const std::string stale = email_id("Zweit", 1);
    ASSERT_EQ(imap_.doveadm({"mailbox", "delete", "-u", kBlobUser, "-s", "Zweit"}).exit_code, 0);
    ASSERT_EQ(imap_.doveadm({"mailbox", "create", "-u", kBlobUser, "Zweit"}).exit_code, 0);
    save("Zweit", "Subject: neu\r\n\r\nneu\r\n");
    // Both messages have UID 1, so only the UIDVALIDITY tells their ids apart. Were it the same,
    // the 404 expected below would prove nothing.
    ASSERT_NE(email_id("Zweit", 1), stale) << "dovecot reused the UIDVALIDITY";
    EXPECT_EQ(download(stale).status, 404);
    EXPECT_EQ(body_of(download(email_id("Zweit", 1))), "Subject: neu\r\n\r\nneu\r\n");
}

TEST_F(BlobDownload, AnUploadComesBackWithItsType) {
    auto up = local("POST", "/api/upload?account=ext:1", "%PDF-1.4", {{"content-type", "application/pdf"}});
    ASSERT_EQ(up.status, 200) << body_of(up);
    const std::string blob = parse_json(body_of(up)).value_or(json())["blobId"].get<std::string>();
    // The blob id from the upload is downloaded through the same path as message parts. The type
    // sent with the upload comes back, and a bare inline without a value is enough.
    auto pdf = download(blob + "?inline");
    EXPECT_EQ(pdf.headers, download_headers("application/pdf", "inline; filename*=UTF-8''Anhang"));
    EXPECT_EQ(body_of(pdf), "%PDF-1.4");
}

// A download whose message the scripted server holds back until the test has signed out.
class LateDownload : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        TestCa::trusted();
        EXPECT_TRUE(store::activate_store_account(*store_, "k1"));
    }
    // Returns 99 when the query fails, so an expected count of zero cannot be met by a broken
    // statement.
    std::size_t cache_rows() {
        auto db = store_->connection.lock();
        auto stmt = db->prepare("select count(*) from cache");
        return stmt && stmt->step() == store::Step::row ? static_cast<std::size_t>(*stmt->integer(0)) : 99;
    }
};

TEST_F(LateDownload, AMessageThatArrivesAfterTheSignOutIsNotKept) {
    const std::string message = "Subject: spaet\r\n\r\nzu spaet\r\n";
    // The four reads take the login, the listing, the select and the fetch. UIDVALIDITY 7 and UID
    // 3 have to match the email id requested below, and the number in braces has to be the exact
    // byte length of the message, here 28.
    ScriptServer imap({Step::send("* OK bereit\r\n"), Step::read(), Step::reply("OK angemeldet"), Step::read(),
                       Step::send("* LIST () \".\" \"INBOX\"\r\n"), Step::reply("OK gelistet"), Step::read(),
                       Step::send("* OK [UIDVALIDITY 7] ok\r\n"), Step::reply("OK [READ-WRITE] gewaehlt"), Step::read(),
                       Step::hold(),
                       Step::send("* 1 FETCH (UID 3 BODY[] {" + std::to_string(message.size()) + "}\r\n" + message +
                                  ")\r\n"),
                       Step::reply("OK geholt"), Step::stall()},
                      true);
    ASSERT_TRUE(store::save_ext_account(*store_, imap_account("127.0.0.1", imap.port(), TransportSecurity::tls,
                                                              "spaet@example.test", "spaet-1")));
    ApiRequest download;
    download.method = "GET";
    download.path = "/api/blob/" + bridge::private_email_id("INBOX", 7, 3);
    download.path_and_query = download.path + "?account=ext:1";
    download.state = state_;
    LocalRoads real = roads();
    // Only the private account road is replaced by the real one; the others stay those of the
    // fixture.
    real.private_account = default_local_roads().private_account;
    // Started without waiting for the answer, since the sign-out has to happen while this request
    // is still open.
    auto pending = start_on(rt_, handle_local_request(std::move(download), real));

    // Once the server holds, the fetch has been sent and its answer is outstanding. Signing out
    // earlier or releasing earlier would miss the moment this test is about.
    imap.wait_held();
    gate_->cookies.lock()->emplace("sid", "1");
    // The remote server cannot be reached, yet the sign-out succeeds locally and names no next
    // user.
    server = [](const ForwardCall&) -> asio::awaitable<Result<ApiResponse>> { co_return fail_coded(ErrorKind::network, "connect", "refused"); };
    ASSERT_EQ(body_of(request("POST", "/api/logout")), R"({"next":null,"ok":true})");
    imap.release();

    auto answer = pending.get();
    EXPECT_EQ(body_of(answer), message) << "the waiting download is still answered";
    EXPECT_EQ(cache_rows(), 0u) << "nothing of it stays under the signed-out account";
}

// An Email/get with bodies whose first FETCH the scripted server holds back until the test has signed
// out, the server naming the next user: the bodies fetched after that are nobody's, so no message row
// lands under the signed-out account or the next one.
TEST_F(LateDownload, BodiesThatArriveAfterTheSignOutAreNotKeptForTheNextUser) {
    const std::string message = "Subject: spaet\r\n\r\nzu spaet\r\n";
    const std::string size = std::to_string(message.size());
    // Two fetches this time: the first brings flags and size and is held, the second brings the
    // body. The body is therefore requested only after the sign-out, when another account is
    // already active.
    ScriptServer imap({Step::send("* OK bereit\r\n"), Step::read(), Step::reply("OK angemeldet"), Step::read(),
                       Step::send("* LIST () \".\" \"INBOX\"\r\n"), Step::reply("OK gelistet"), Step::read(),
                       Step::send("* OK [UIDVALIDITY 7] ok\r\n"), Step::reply("OK [READ-WRITE] gewaehlt"), Step::read(),
                       Step::hold(), Step::send("* 1 FETCH (UID 3 FLAGS () RFC822.SIZE " + size + ")\r\n"),
                       Step::reply("OK geholt"), Step::read(),
                       Step::send("* 1 FETCH (UID 3 BODY[] {" + size + "}\r\n" + message + ")\r\n"),
                       Step::reply("OK geholt"), Step::stall()},
                      true);
    ASSERT_TRUE(store::save_ext_account(*store_, imap_account("127.0.0.1", imap.port(), TransportSecurity::tls,
                                                              "spaet@example.test", "spaet-1")));
    const std::string id = bridge::private_email_id("INBOX", 7, 3);
    ApiRequest get;
    get.method = "POST";
    get.path = get.path_and_query = "/api/jmap";
    // A batch with a single Email/get call for the one id, with g as its call id.
    get.body = to_bytes(json{{"accountId", "ext:1"}, {"calls", json::array({json::array({"Email/get", {{"ids", {id}}}, "g"})})}}.dump());
    get.state = state_;
    LocalRoads real = roads();
    real.private_account = default_local_roads().private_account;
    auto pending = start_on(rt_, handle_local_request(std::move(get), real));

    imap.wait_held();
    gate_->cookies.lock()->emplace("sid", "1");
    server = [](const ForwardCall&) -> asio::awaitable<Result<ApiResponse>> {
        co_return answer(200, R"({"next":"zwei@example.test","ok":true})");
    };
    ASSERT_EQ(request("POST", "/api/logout").status, 200);
    // The key is read after the sign-out and must be neither empty nor k1. Otherwise the next user
    // would not be active, and the check for rows under that account would be pointless.
    const std::string next = store::active_account_key(*store_);
    ASSERT_FALSE(next.empty());
    ASSERT_NE(next, "k1");
    imap.release();

    auto answer = pending.get();
    EXPECT_NE(body_of(answer).find("zu spaet"), std::string::npos) << "the waiting read is still answered";
    // Cache writes may still be pending when the answer is there; without draining them first, the
    // query could find no row merely because it ran too early.
    store::drain_cache_writes(*store_);
    auto db = store_->connection.lock();
    // The pattern allows text before ext-raw:, so a raw message row is found whichever account its
    // key belongs to.
    auto stmt = db->prepare("select key from cache where key like '%ext-raw:%'");
    ASSERT_TRUE(stmt);
    std::vector<std::string> kept;
    while (stmt->step() == store::Step::row) kept.push_back(stmt->text(0).value_or(""));
    EXPECT_EQ(kept, std::vector<std::string>{}) << "no message row under " << next << " or k1";
}

TEST(BlobIds, PartIndexes) {
    // The id is cut at the first tilde: m~3~4 leaves 3~4, which is no number. A leading plus is
    // accepted, while a minus, a blank, an empty rest or a number too large gives no part. The
    // email id is cut off in all these cases, and it may be empty, as in ~5.
    struct Case {
        const char* id;
        const char* email;
        std::optional<std::size_t> part;
    } cases[] = {
        {"m.1.2", "m.1.2", std::nullopt}, {"m.1.2~0", "m.1.2", 0}, {"m.1.2~+7", "m.1.2", 7},
        {"m~3~4", "m", std::nullopt},     {"m~", "m", std::nullopt}, {"m~+", "m", std::nullopt},
        {"m~-1", "m", std::nullopt},      {"m~ 1", "m", std::nullopt}, {"m~99999999999999999999999", "m", std::nullopt},
        {"~5", "", 5},
    };
    for (const auto& c : cases) {
        auto ref = bridge::split_part_blob_id(c.id);
        EXPECT_EQ(ref.email_id, c.email) << c.id;
        EXPECT_EQ(ref.part, c.part) << c.id;
    }
}

TEST(BlobIds, InlineOnlyForSafeTypes) {
    // The match is on the prefix image/ with exact case, so image/ alone passes while IMAGE/PNG
    // and image do not. SVG is excepted from the prefix, and PDF is allowed besides it.
    struct Case {
        const char* type;
        bool shown;
    } cases[] = {{"image/png", true},  {"image/svg+xml", false}, {"application/pdf", true}, {"image/", true},
                 {"text/html", false}, {"IMAGE/PNG", false},     {"image", false}};
    for (const auto& c : cases) {
        // Inline is requested for every type, so the type alone decides the outcome.
        auto answer = bridge::blob_response(c.type, "x", {}, true);
        // Relies on the header order: the content type first, the disposition second. A refused
        // type changes both.
        EXPECT_EQ(answer.headers[0].second, c.shown ? std::string(c.type) : "application/octet-stream") << c.type;
        EXPECT_EQ(answer.headers[1].second.starts_with("inline"), c.shown) << c.type;
    }
}

}  // namespace
}  // namespace vn::test
