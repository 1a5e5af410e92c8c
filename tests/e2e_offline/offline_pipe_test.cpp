// Working offline, end to end: the real program over its pipe keeps what a fake Varnelo server answered
// and, once that server is stopped, answers the page from its store, queues writes and keeps uploads,
// which are still there after a restart.
#include <gtest/gtest.h>

#include "e2e_offline/served_home.h"

namespace vn::test {
namespace {

const std::string kMailboxes = R"({"calls":[["Mailbox/get",{"accountId":"a1"},"0"]]})";
const std::string kMailboxAnswer = R"({"methodResponses":[["Mailbox/get",{"list":[{"id":"inbox","name":"Posteingang"}]},"0"]]})";
const std::string kEmails = R"({"calls":[["Email/get",{"accountId":"a1","ids":["m1","m2"]},"0"]]})";
const std::string kEmailAnswer =
    R"({"methodResponses":[["Email/get",{"list":[)"
    R"({"id":"m1","subject":"Angebot Dachdecker","from":[{"name":"Firma Ziegel","email":"info@ziegel.example"}],"receivedAt":"2026-05-02T09:00:00Z"},)"
    R"({"id":"m2","subject":"Urlaubsfotos","receivedAt":"2026-05-10T09:00:00Z"}]},"0"]]})";
const std::string kSearch = R"({"calls":[["Email/query",{"accountId":"a1","filter":{"text":"ZIEGEL"}},"q"],["Email/get",{"#ids":{"resultOf":"q"}},"g"]]})";
const std::string kSend =
    R"({"calls":[["Email/set",{"accountId":"a1","create":{"k1":{"subject":"Hallo","to":[{"email":"b@x.example"}]}}},"0"],)"
    R"(["EmailSubmission/set",{"create":{"s1":{"emailId":"#k1"}}},"1"]]})";

std::optional<std::string> header(const PipeAnswer& a, std::string_view name) {
    for (const auto& [n, v] : a.headers)
        if (n == name) return v;
    return std::nullopt;
}

TEST(OfflinePipe, TheStoreAnswersWhileTheServerIsDownAndKeepsWritesAcrossARestart) {
    ServedHome served;
    ASSERT_TRUE(served.ok()) << served.error();
    auto& server = served.server;
    auto& home = served.home;
    server.route("POST", "/api/jmap", [](const RecordedRequest& r) {
        return FakeReply(200, r.body.find("Email/get") != std::string::npos ? kEmailAnswer : kMailboxAnswer);
    });
    {
        PipeProgram program(home);
        ASSERT_TRUE(program.ready());
        // The bootstrap names the signed-in user, whose account keeps the answers that follow.
        ASSERT_EQ(program.request("GET", "/api/app/bootstrap", page_headers()).status, 200);
        ASSERT_EQ(program.request("POST", "/api/jmap", page_headers(), kMailboxes).body, kMailboxAnswer);
        ASSERT_EQ(program.request("POST", "/api/jmap", page_headers(), kEmails).status, 200);

        // Stopped for real: the listener is gone and its kept connections are closed.
        server.stop();
        auto kept = program.request("POST", "/api/jmap", page_headers(), kMailboxes);
        EXPECT_EQ(kept.status, 200);
        EXPECT_EQ(kept.body, kMailboxAnswer);
        EXPECT_EQ(header(kept, "x-varnelo-offline"), "1");

        auto found = program.request("POST", "/api/jmap", page_headers(), kSearch);
        EXPECT_EQ(found.status, 200);
        EXPECT_EQ(header(found, "x-varnelo-offline"), "1");
        auto answer = parse_json(found.body);
        ASSERT_TRUE(answer) << found.body;
        EXPECT_EQ((*answer)["methodResponses"][0][1]["ids"], json::array({"m1"}));
        EXPECT_EQ((*answer)["methodResponses"][1][1]["list"][0]["subject"], "Angebot Dachdecker");

        auto queued = program.request("POST", "/api/jmap", page_headers(), kSend);
        EXPECT_EQ(queued.status, 200);
        auto ids = parse_json(queued.body);
        ASSERT_TRUE(ids) << queued.body;
        EXPECT_EQ((*ids)["methodResponses"][0][1]["created"]["k1"]["id"], "offline-1-k1");
        EXPECT_EQ((*ids)["methodResponses"][1][1]["created"]["s1"]["id"], "offline-1-s1");

        auto upload = program.request("POST", "/api/upload", {{"X-Varnelo-App", "1"}, {"Content-Type", "image/png"}}, "PNG-Daten");
        EXPECT_EQ(upload.status, 200);
        EXPECT_EQ(upload.body, R"({"blobId":"offline-blob-1","type":"image/png","size":9})");

        // Everything else: 503, with the reason for what is neither read nor queued.
        auto missed = program.request("GET", "/api/blob/b7", page_headers());
        EXPECT_EQ(missed.status, 503);
        EXPECT_EQ(missed.body, R"({"error":"offline"})");
        auto other = program.request("DELETE", "/api/files/7", page_headers());
        EXPECT_EQ(other.status, 503);
        auto refused = parse_json(other.body);
        ASSERT_TRUE(refused) << other.body;
        EXPECT_EQ((*refused)["error"], "offline");
        EXPECT_TRUE((*refused)["detail"].is_string());
        EXPECT_EQ(program.quit(), 0);
    }

    // After a restart, the server still down, the queued row and the blob are there and still open.
    EXPECT_EQ(home.sql("select id, length(body) > 28, error is null from outbox; select id, kind from blobs;"),
              "1|1|1\n1|image/png\n");
    {
        PipeProgram program(home);
        ASSERT_TRUE(program.ready());
        auto kept = program.request("POST", "/api/jmap", page_headers(), kMailboxes);
        EXPECT_EQ(kept.status, 200);
        EXPECT_EQ(kept.body, kMailboxAnswer);
        auto next = program.request("POST", "/api/upload", {{"X-Varnelo-App", "1"}}, "x");
        EXPECT_EQ(next.body, R"({"blobId":"offline-blob-2","type":"application/octet-stream","size":1})");
        EXPECT_EQ(program.quit(), 0);
    }
}

}  // namespace
}  // namespace vn::test
