// The outbox end to end: the real program over its pipe queues a mail with two uploads while the fake
// server is down, and sends it once the server is back when the page asks for a flush.
#include <gtest/gtest.h>

#include "e2e_offline/served_home.h"

namespace vn::test {
namespace {

// Both tests queue a mail with two attachments while the fake server is stopped, restart the
// server, flush, and compare what it received with what the database still holds. Uploads are
// answered with counted ids, so the ids in the sent mail tell which upload replaced which offline
// blob. The first test runs undisturbed and adds a second write that depends on the mail; the
// second kills the program in the middle of a flush and lets a new process on the same home finish
// the row. Bootstrap is requested before the server stops, while it can still answer.
TEST(OutboxPipe, AMailWrittenOfflineGoesOutOnceTheServerIsBack) {
    ServedHome served;
    ASSERT_TRUE(served.ok()) << served.error();
    auto& server = served.server;
    auto& home = served.home;
    std::atomic<int> uploads{0};
    server.route("POST", "/api/upload", [&](const RecordedRequest&) {
        return FakeReply(200, R"({"blobId":"G)" + std::to_string(++uploads) + R"("})");
    });
    // The sending batch is told apart by its EmailSubmission call and reports k1 as created under
    // M77. That id is what the later write to the same mail needs.
    server.route("POST", "/api/jmap", [](const RecordedRequest& r) {
        if (r.body.find("EmailSubmission") != std::string::npos)
            return FakeReply(200, R"({"methodResponses":[["Email/set",{"created":{"k1":{"id":"M77"}}},"0"]]})");
        return FakeReply(200, R"({"methodResponses":[["Email/set",{"updated":{"M77":null}},"0"]]})");
    });

    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    ASSERT_EQ(program.request("GET", "/api/app/bootstrap", page_headers()).status, 200);
    server.stop();

    auto first = program.request("POST", "/api/upload", {{"X-Varnelo-App", "1"}, {"Content-Type", "image/png"}}, "PNG");
    auto second = program.request("POST", "/api/upload", {{"X-Varnelo-App", "1"}, {"Content-Type", "text/plain"}}, "TXT");
    // Offline ids count up in upload order, and the mail below names its attachments by them.
    ASSERT_EQ(first.body, R"({"blobId":"offline-blob-1","type":"image/png","size":3})");
    ASSERT_EQ(second.body, R"({"blobId":"offline-blob-2","type":"text/plain","size":3})");
    const std::string mail =
        R"({"calls":[["Email/set",{"accountId":"a1","create":{"k1":{"subject":"Hallo","to":[{"email":"b@x.example"}],)"
        R"("attachments":[{"blobId":"offline-blob-1"},{"blobId":"offline-blob-2"}]}}},"0"],)"
        R"(["EmailSubmission/set",{"create":{"s1":{"emailId":"#k1"}}},"1"]]})";
    ASSERT_EQ(program.request("POST", "/api/jmap", page_headers(), mail).status, 200);
    // The mail exists only in the queue so far, so this write names it by its offline id:
    // offline-1-k1 is create key k1 of outbox row 1. It can go out only after that row has
    // received its real id.
    const std::string seen = R"({"calls":[["Email/set",{"accountId":"a1","update":{"offline-1-k1":{"keywords/$seen":true}}},"0"]]})";
    ASSERT_EQ(program.request("POST", "/api/jmap", page_headers(), seen).status, 200);

    auto status = parse_json(program.request("POST", "/app/status", page_headers(), "{}").body);
    ASSERT_TRUE(status);
    // Two rows for the two jmap writes; the kept uploads are not rows of their own.
    ASSERT_EQ((*status)["outbox"].size(), 2u);
    EXPECT_EQ((*status)["outbox"][0]["subject"], "Hallo");
    EXPECT_EQ((*status)["outbox"][0]["sending"], true);

    ASSERT_TRUE(server.restart());
    // Cleared before the flush, so the counts below cover only what the replay sends.
    server.clear_requests();
    // "sent" counts rows, not requests: two uploads and two jmap calls make 2. The second flush
    // finds nothing left.
    EXPECT_EQ(program.request("POST", "/app/outbox/flush", page_headers(), "{}").body, R"({"sent":2})");
    EXPECT_EQ(program.request("POST", "/app/outbox/flush", page_headers(), "{}").body, R"({"sent":0})");

    auto up = server.requests_to("/api/upload");
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].body, "PNG");
    EXPECT_EQ(up[1].header("Content-Type"), "text/plain");
    auto sent = server.requests_to("/api/jmap");
    ASSERT_EQ(sent.size(), 2u);
    // Both placeholders were replaced in upload order: offline-blob-1 by G1, offline-blob-2 by G2.
    EXPECT_NE(sent[0].body.find(R"([{"blobId":"G1"},{"blobId":"G2"}])"), std::string::npos) << sent[0].body;
    // offline-1-k1 became M77, taken from the answer to the first row.
    EXPECT_NE(sent[1].body.find(R"("update":{"M77":)"), std::string::npos) << sent[1].body;
    EXPECT_EQ(program.quit(), 0);
    EXPECT_EQ(home.sql("select count(*) from outbox; select count(*) from blobs; select count(*) from idmap;"), "0\n0\n0\n");
}

TEST(OutboxPipe, AReplayKilledBetweenUploadsLosesNoAttachmentAndSendsTheMailOnce) {
    ServedHome served;
    ASSERT_TRUE(served.ok()) << served.error();
    auto& server = served.server;
    auto& home = served.home;
    // No created id is needed here, since no later row refers to this mail.
    server.reply("POST", "/api/jmap", FakeReply(200, R"({"methodResponses":[]})"));
    std::atomic<int> uploads{0};
    HeldReply held(FakeReply(200, R"({"blobId":"lost"})"));
    auto held_route = held.route();
    // Upload 1 gets G1, upload 2 is held, and upload 3, made after the restart, gets G3. The
    // counter lives in the test, so killing the program does not reset it.
    server.route("POST", "/api/upload", [&](const RecordedRequest& r) {
        int n = ++uploads;
        if (n == 2) return held_route(r);
        return FakeReply(200, R"({"blobId":"G)" + std::to_string(n) + R"("})");
    });
    const std::string mail =
        R"({"calls":[["Email/set",{"accountId":"a1","create":{"k1":{"subject":"Hallo","to":[{"email":"b@x.example"}],)"
        R"("attachments":[{"blobId":"offline-blob-1"},{"blobId":"offline-blob-2"}]}}},"0"],)"
        R"(["EmailSubmission/set",{"create":{"s1":{"emailId":"#k1"}}},"1"]]})";
    {
        PipeProgram program(home);
        ASSERT_TRUE(program.ready());
        ASSERT_EQ(program.request("GET", "/api/app/bootstrap", page_headers()).status, 200);
        server.stop();
        program.request("POST", "/api/upload", {{"X-Varnelo-App", "1"}, {"Content-Type", "image/png"}}, "PNG");
        program.request("POST", "/api/upload", {{"X-Varnelo-App", "1"}, {"Content-Type", "text/plain"}}, "TXT");
        ASSERT_EQ(program.request("POST", "/api/jmap", page_headers(), mail).status, 200);
        ASSERT_TRUE(server.restart());
        // Sent without waiting for the answer, because the flush cannot finish while its second
        // upload is held.
        ASSERT_GT(program.send_request("POST", "/app/outbox/flush", page_headers(), "{}"), 0);
        // Waiting for the second upload puts the kill at a known point: the first has been
        // answered, the second is still open. An earlier kill could hit before either.
        held.wait_arrived();
        program.child().kill_now();
    }
    // Released only after the kill, so the id "lost" can never reach the row.
    held.release();
    // The first blob is at the server and its id in the row; the second is still kept.
    EXPECT_EQ(home.sql("select id from blobs; select count(*) from outbox where error is null;"), "2\n1\n");

    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    // Drops the two uploads of the killed run, so the one counted below belongs to the new
    // process.
    server.clear_requests();
    ASSERT_EQ(program.request("GET", "/api/app/bootstrap", page_headers()).status, 200);
    EXPECT_EQ(program.request("POST", "/app/outbox/flush", page_headers(), "{}").body, R"({"sent":1})");
    auto up = server.requests_to("/api/upload");
    ASSERT_EQ(up.size(), 1u);
    // Only the second attachment is uploaded again; the first is not repeated.
    EXPECT_EQ(up[0].body, "TXT");
    auto sent = server.requests_to("/api/jmap");
    ASSERT_EQ(sent.size(), 1u);
    // G1 was saved by the killed process and G3 comes from the repeated upload, so the row kept
    // its half-finished state across the kill.
    EXPECT_NE(sent[0].body.find(R"([{"blobId":"G1"},{"blobId":"G3"}])"), std::string::npos) << sent[0].body;
    EXPECT_EQ(program.quit(), 0);
    EXPECT_EQ(home.sql("select count(*) from outbox; select count(*) from blobs;"), "0\n0\n");
}

}  // namespace
}  // namespace vn::test
