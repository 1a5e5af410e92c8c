// The outbox replay over the whole road: rows queued in a store on disk, sent by the replay through the
// local API's internal requests and the real gateway to the fake server, which scripts "/api/upload"
// and "/api/jmap".
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "api/recording_hooks.h"
#include "api/account_state.h"
#include "api/commands.h"
#include "api/events.h"
#include "api/offline_writes.h"
#include "api/outbox.h"
#include "common/runtime.h"
#include "fakes/varnelo_server.h"
#include "fakes/gateway_fixture.h"
#include "fakes/scripted_wait_clock.h"
#include "state/state.h"
#include "store/blobs.h"
#include "store/outbox.h"
#include "store/settings.h"

namespace vn::gate {
namespace {

constexpr const char* kAccount = "konto-a";

// Each test gets its own store on disk, fake server, gateway and state. SetUp gives the state its
// gate before activate_account, because that call takes the gate's current generation. The helpers
// below then either run the replay itself or go through the app's commands, and read the outcome
// back from the store, the server's recorded requests and the hooks.
class OutboxReplay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        trust_fake_servers(server);
        store = fx.open_store();
        state = std::make_shared<State>(Policies{}, store);
        state->gate = fx.make_gate(server.url() + "/");
        install_desktop_hooks(*state, hooks);
        activate_account(*state, kAccount, state->gate->generation.load());
        // Every upload gets the server id "S" and the count of uploads so far.
        server.route("POST", "/api/upload", [this](const test::RecordedRequest&) {
            return test::FakeReply(200, R"({"blobId":"S)" + std::to_string(++uploads) + R"("})");
        });
        // A success that lists nothing created: the row counts as sent and no id is recorded.
        // Tests that need another answer replace this one.
        server.reply("POST", "/api/jmap", test::FakeReply(200, R"({"methodResponses":[]})"));
    }

    // Queues a body as an offline write and returns its row id, taken from the last row listed for
    // that account. The result is 0 if no row is listed.
    std::int64_t queue(const std::string& body, std::string_view account = kAccount) {
        auto answer = queue_offline_write(*store, account, "/api/jmap", as_bytes(body));
        EXPECT_EQ(answer.status, 200);
        auto rows = store::send_outbox_rows(*store, account);
        return rows.empty() ? 0 : rows.back().id;
    }
    // Returns the id under which a mail body can name the stored data, or an empty string if the
    // store did not take it.
    std::string blob(std::string_view kind, std::string_view data) {
        return store::store_offline_blob(*store, kind, as_bytes(data)).value_or("");
    }
    // Blocks the test thread until the run is over and returns how many rows were sent; a row
    // marked with an error is not counted.
    std::size_t replay() { return block_on(rt, replay_outbox(state)); }
    // Calls the command handler directly, without HTTP, and waits for its answer.
    ApiResponse command(std::string path, std::string body = {}) {
        return block_on(rt, handle_app_command(state, "POST", std::move(path), to_bytes(body)));
    }
    std::vector<store::OutboxEntry> entries() { return store::outbox_entries(*store); }
    // Returns a copy made under the lock, since the hooks can be called from the runtime's threads
    // while a test looks at them.
    std::vector<Notice> toasts() {
        std::lock_guard lock(hooks->titles_mutex);
        return hooks->toasts;
    }
    // Counts the recorded pairs of offline and server ids. A query that fails gives 99, a count no
    // test expects, so that it can't pass for an empty table.
    std::size_t idmap_rows() {
        auto db = store->connection.lock();
        auto stmt = db->prepare("select count(*) from idmap");
        return stmt && stmt->step() == store::Step::row ? static_cast<std::size_t>(*stmt->integer(0)) : 99;
    }

    GatewayFixture fx;
    test::FakeVarneloServer server;
    std::shared_ptr<store::OfflineStore> store;
    std::shared_ptr<State> state;
    std::shared_ptr<test::RecordingHooks> hooks = std::make_shared<test::RecordingHooks>();
    // Counts on for the whole test, also when a test installs its own upload route, so a number
    // used once does not come back in a later run.
    std::atomic<int> uploads{0};
    // Declared last and so destroyed first, before the state, hooks and server that its coroutines
    // use. The trigger test below depends on there being a single scheduler thread.
    Runtime rt{1, 2};
};

// Builds a mail with two attachments: the first call creates it as k1, the second submits it by
// the reference "#k1". Both blob ids are pasted in without escaping, so they must hold nothing
// that JSON would need escaped.
std::string mail_with(const std::string& a, const std::string& b) {
    return R"({"calls":[["Email/set",{"create":{"k1":{"subject":"Hallo","to":[{"email":"b@x.example"}],"attachments":[{"blobId":")" +
           a + R"("},{"blobId":")" + b + R"("}]}}},"0"],["EmailSubmission/set",{"create":{"s1":{"emailId":"#k1"}}},"1"]]})";
}

TEST_F(OutboxReplay, AQueuedMailGoesOutWithItsUploadsAndALaterRowGetsTheServersIds) {
    std::string a = blob("image/png", "PNG-A");
    std::string b = blob("text/plain", "B-text");
    std::int64_t first = queue(mail_with(a, b));
    // The id is derived from the row and the creation key, so a later row can name the mail before
    // the server has given it an id.
    std::string offline = store::offline_id(first, "k1");
    // The offline id stands here twice: as a quoted key, and at the end of the note, where a quote
    // follows it but a space precedes it. Only the first may be replaced.
    queue(R"({"calls":[["Email/set",{"update":{")" + offline + R"(":{"keywords/$seen":true}},"note":"offline-x )" +
          offline + R"("},"0"]]})");
    // Answers the mail with the server id M9 for k1, which the replay must record before it sends
    // the second row.
    server.route("POST", "/api/jmap", [&](const test::RecordedRequest& r) {
        if (r.body.find("EmailSubmission") != std::string::npos)
            return test::FakeReply(200, R"({"methodResponses":[["Email/set",{"created":{"k1":{"id":"M9"}}},"0"]]})");
        return test::FakeReply(200, R"({"methodResponses":[["Email/set",{"updated":{}},"0"]]})");
    });

    EXPECT_EQ(replay(), 2u);

    auto up = server.requests_to("/api/upload");
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].header("Content-Type"), "image/png");
    EXPECT_EQ(up[0].body, "PNG-A");
    EXPECT_EQ(up[1].header("Content-Type"), "text/plain");
    auto sent = server.requests_to("/api/jmap");
    ASSERT_EQ(sent.size(), 2u);
    // The uploads ran in the order of the attachments, so the first blob became S1 and the second
    // S2 before the mail was sent.
    EXPECT_NE(sent[0].body.find(R"("blobId":"S1"},{"blobId":"S2")"), std::string::npos) << sent[0].body;
    EXPECT_EQ(sent[0].body.find("offline-blob-"), std::string::npos);
    // The quoted id became the server's; the same text without quotes around it stays.
    EXPECT_NE(sent[1].body.find(R"({"M9":{)"), std::string::npos) << sent[1].body;
    EXPECT_NE(sent[1].body.find("offline-x " + offline), std::string::npos);
    // Once uploaded and replaced in the mail, the blobs are no longer needed and are gone from the
    // store.
    EXPECT_FALSE(store::load_offline_blob(*store, a));
    EXPECT_FALSE(store::load_offline_blob(*store, b));
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(idmap_rows(), 0u);  // nothing left that could name an offline id
}

// The server took the mail but the store would not record it: whatever the store manages to write, the
// mail is never sent a second time.
TEST_F(OutboxReplay, AMailTheServerTookIsNotSentAgainWhenTheStoreFailsToRecordIt) {
    const std::string mail = R"({"calls":[["EmailSubmission/set",{"create":{"s1":{"emailId":"M1"}}},"0"]]})";
    auto arm = [&](store::FaultPlan plan) { store->connection.lock()->arm_fault(std::move(plan)); };
    auto disarm = [&] { store->connection.lock()->disarm_fault(); };

    // Its delete keeps failing: a second write marks the row done, which holds beyond this run of the
    // program too.
    std::int64_t row = queue(mail);
    // Fails from the first matching step on, but only for statements with this text, so the update
    // that marks the row still gets through.
    arm({store::FaultPlan::Op::step, 1, true, "delete from outbox"});
    // The mail counts as sent because the server took it, even though its row could not be
    // removed.
    EXPECT_EQ(to_string(command("/app/outbox/flush").body), R"({"sent":1})");
    disarm();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].error, store::kOutboxSentNotRemoved);
    // Empties the record kept in memory, so that only the mark in the stored row can keep the
    // retry from sending the mail again.
    store->sent_unrecorded.lock()->clear();  // as after a restart
    EXPECT_EQ(to_string(command("/app/outbox/retry", R"({"id":)" + std::to_string(row) + "}").body), R"({"sent":0})");
    EXPECT_EQ(server.requests_to("/api/jmap").size(), 1u);
    EXPECT_TRUE(toasts().empty());
    // The user can still delete a marked row; this also leaves the outbox empty for the second
    // half.
    EXPECT_TRUE(command("/app/outbox/delete", R"({"id":)" + std::to_string(row) + "}").status == 200);

    // No write is committed any more: the run stops at once with a notice, and the row waits, unsent,
    // until the store takes its delete.
    queue(mail);
    queue(R"({"calls":[["Email/set",{"update":{"M1":{"keywords/$seen":true}}},"0"]]})");
    // Without SQL text the plan hits every commit, so neither the delete nor the mark can be kept.
    // Only the record in memory still knows that the mail went out.
    arm({store::FaultPlan::Op::commit, 1, true});
    EXPECT_EQ(to_string(command("/app/outbox/flush").body), R"({"sent":1})");
    disarm();
    EXPECT_EQ(server.requests_to("/api/jmap").size(), 2u);  // the second row waits for a later run
    ASSERT_EQ(toasts().size(), 1u);
    EXPECT_EQ(toasts()[0].id, "outbox-store");
    // The 1 is the keywords row. The mail's row is merely deleted now, so the server has three
    // requests in all: one mail from the first half, one from the second, and the keywords change
    // last.
    EXPECT_EQ(to_string(command("/app/outbox/flush").body), R"({"sent":1})");
    auto sent = server.requests_to("/api/jmap");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[2].body.find("keywords"), std::string::npos) << sent[2].body;
    EXPECT_TRUE(entries().empty());
}

// Whichever single prepare, step or commit of the replay fails, no mail goes out twice, also after a
// restart, and once the store works again every queued mail has gone out: none is lost.
TEST_F(OutboxReplay, UnderEveryStoreFaultEachQueuedMailGoesOutExactlyOnce) {
    const std::vector<std::string> mails = {"M1", "M2"};
    // Counts the requests that hold the mail's id with its quotes, so each mail is counted by its
    // own row alone.
    auto sent_times = [&](const std::string& mail) {
        std::size_t n = 0;
        for (const auto& r : server.requests_to("/api/jmap"))
            if (r.body.find('"' + mail + '"') != std::string::npos) ++n;
        return n;
    };
    for (store::FaultPlan::Op op : {store::FaultPlan::Op::prepare, store::FaultPlan::Op::step, store::FaultPlan::Op::commit}) {
        // Moves the fault forward by one operation per round until a round ends without reaching
        // it. If a flush made 7 steps, rounds 1 to 7 would fail one each and round 8 would end the
        // loop, so no operation is skipped.
        for (int n = 1;; ++n) {
            SCOPED_TRACE("operation " + std::to_string(int(op)) + ", failing number " + std::to_string(n));
            // Rows and ids left by the round before would add requests of their own and spoil the
            // counts.
            ASSERT_TRUE(store->connection.lock()->exec("delete from outbox; delete from idmap;"));
            store->sent_unrecorded.lock()->clear();
            server.clear_requests();
            for (const auto& mail : mails)
                queue(R"({"calls":[["EmailSubmission/set",{"create":{"s1":{"emailId":")" + mail + R"("}}},"0"]]})");
            // Armed only after queueing, so the count starts with the flush. The plan does not ask
            // for repeated failure: one operation fails and the store works again after it.
            store->connection.lock()->arm_fault({op, n});
            (void)command("/app/outbox/flush");
            bool fired = false;
            {
                // The result is read before the plan is taken away. The lock ends with this block,
                // because the next flush needs the same connection and would otherwise wait for it
                // forever.
                auto db = store->connection.lock();
                fired = db->fault_fired();
                db->disarm_fault();
            }
            store->sent_unrecorded.lock()->clear();  // as after a restart
            (void)command("/app/outbox/flush");
            for (const auto& mail : mails) EXPECT_EQ(sent_times(mail), 1u) << mail;
            // A row left is one marked as sent: it is shown, never sent again.
            for (const auto& entry : entries()) EXPECT_EQ(entry.error, store::kOutboxSentNotRemoved);
            // Leaves only after the checks, so the round without any fault is checked too.
            if (!fired) break;
            // Ends the test if the fault still fires after this many rounds, instead of looping
            // without end.
            ASSERT_LT(n, 200);
        }
    }
}

// The user's delete and retry of a row and the kept notice are answered as failed when the store
// does not take them: a row the user deleted would still go out.
TEST_F(OutboxReplay, ACommandWhoseWriteTheStoreRefusesIsNotAnsweredAsDone) {
    struct Case {
        const char* path;
        const char* sql;  // of the failing write
        std::string body;
    };
    std::int64_t row = queue(R"({"calls":[["EmailSubmission/set",{"create":{"s1":{"emailId":"M1"}}},"0"]]})");
    // Gives the row an error for the retry to clear; the same text must still be there at the end.
    ASSERT_TRUE(store::set_outbox_error(*store, row, "Status 500"));
    const Case cases[] = {
        {"/app/outbox/delete", "delete from outbox", R"({"id":)" + std::to_string(row) + "}"},
        {"/app/outbox/retry", "update outbox set error=null", R"({"id":)" + std::to_string(row) + "}"},
        {"/app/outbox-notice", "insert into settings", R"({"shown":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Limits the fault to the one write the command depends on, so its other statements run as
        // usual.
        store->connection.lock()->arm_fault({store::FaultPlan::Op::step, 1, true, c.sql});
        auto answer = command(c.path, c.body);
        store->connection.lock()->disarm_fault();
        EXPECT_EQ(to_string(answer.body), R"({"error":"store","ok":false})");
    }
    // The retry must not send either: its row still carries the error, because clearing it failed.
    EXPECT_TRUE(server.requests_to("/api/jmap").empty());
    ASSERT_EQ(entries().size(), 1u);  // still there, still failed
    EXPECT_EQ(entries()[0].error, "Status 500");
    EXPECT_FALSE(store::get_setting(*store, "outbox_notice"));
}

TEST_F(OutboxReplay, AFailureAfterOneUploadKeepsTheRowSendableWithoutLosingTheAttachment) {
    std::string a = blob("image/png", "PNG-A");
    std::string b = blob("text/plain", "B-text");
    std::int64_t row = queue(mail_with(a, b));
    // The count decides: upload 1 becomes S1, upload 2 is refused with 413, and upload 3, made by
    // the retry, becomes S3.
    server.route("POST", "/api/upload", [this](const test::RecordedRequest&) {
        if (++uploads == 2) return test::FakeReply(413, "{}");
        return test::FakeReply(200, R"({"blobId":"S)" + std::to_string(uploads.load()) + R"("})");
    });

    EXPECT_EQ(replay(), 0u);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].error, "Hochladen: 413");
    EXPECT_FALSE(store::load_offline_blob(*store, a));  // uploaded: its server id is in the stored row
    EXPECT_TRUE(store::load_offline_blob(*store, b));
    // A mail is not sent while one of its attachments is missing on the server.
    EXPECT_TRUE(server.requests_to("/api/jmap").empty());

    auto retried = command("/app/outbox/retry", R"({"id":)" + std::to_string(row) + "}");
    EXPECT_EQ(to_string(retried.body), R"({"sent":1})");
    auto sent = server.requests_to("/api/jmap");
    ASSERT_EQ(sent.size(), 1u);
    // S1 comes from the stored row and S3 from the retry; the number 2 went to the refused upload.
    EXPECT_NE(sent[0].body.find(R"("blobId":"S1"},{"blobId":"S3")"), std::string::npos) << sent[0].body;
    EXPECT_EQ(server.requests_to("/api/upload").size(), 3u);  // the first blob is not uploaded again
    EXPECT_TRUE(entries().empty());
}

TEST_F(OutboxReplay, WhatTheServerAnswersDecidesTheRowsFate) {
    struct Case {
        const char* name;
        test::FakeReply reply;
        std::optional<std::string> error;  // on the first row
        std::size_t later_rows_sent;       // the run goes on past a marked row, not past a failure
        std::size_t ids_recorded;          // only an answer that shows objects created records them
    };
    const Case cases[] = {
        {"500", test::FakeReply(500, "{}"), "Status 500", 1, 0},
        {"503", test::FakeReply(503, "{}"), std::nullopt, 0, 0},
        {"notCreated", test::FakeReply(200, R"({"methodResponses":[["Email/set",{"notCreated":{"k1":{"type":"invalidProperties","description":"Betreff fehlt"}}},"0"]]})"),
         "Betreff fehlt", 1, 0},
        // Partly stored: the row is done, the later failure shown; a later row may name what was created.
        {"created and notCreated", test::FakeReply(200, R"({"methodResponses":[["Email/set",{"created":{"k9":{"id":"M1"}},"notCreated":{"k1":{"type":"invalidProperties","description":"Betreff fehlt"}}},"0"]]})"),
         "Betreff fehlt", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left the state offline, so every case starts from the same
        // point.
        state->online = true;
        // Each case leaves its first row behind, and after the 503 the second one as well. They
        // must go, or they would be sent or listed in the next case.
        for (const auto& e : entries()) EXPECT_TRUE(store::delete_sent_outbox_row(*store, e.id));
        server.clear_requests();
        std::int64_t first = queue(R"({"calls":[["Email/set",{"create":{"k1":{"subject":"A"}}},"0"]]})");
        queue(R"({"calls":[["Email/set",{"create":{"k2":{"subject":"B"}}},"0"]]})");
        // Only the row with k1 gets the answer under test; the row with k2 succeeds, which shows
        // whether the run got that far.
        server.route("POST", "/api/jmap", [&](const test::RecordedRequest& r) {
            if (r.body.find(R"("k1")") != std::string::npos) return c.reply;
            return test::FakeReply(200, R"({"methodResponses":[]})");
        });
        // The first row is never counted. After a marked row the run goes on and sends the second,
        // giving 1; after the 503 it stops and gives 0.
        EXPECT_EQ(replay(), c.later_rows_sent);
        auto listed = entries();
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed[0].id, first);
        // The 503 leaves no error, so the row simply waits for a later run, while the other
        // answers put their text on it.
        EXPECT_EQ(listed[0].error, c.error);
        EXPECT_EQ(idmap_rows(), c.ids_recorded);
        // The last case records an id while its row stays listed, so the table is emptied by hand
        // before another count.
        EXPECT_TRUE(store::clear_idmap(*store));
    }
}

// The server stored the mail as M5 but refused to submit it. Sending the row again would create
// the mail a second time, so the retry must leave both the server and the shown error alone.
TEST_F(OutboxReplay, ARowWhoseAnswerShowsStoredMailIsDoneAndARetrySendsItNoMore) {
    server.reply("POST", "/api/jmap",
                 test::FakeReply(200, R"({"methodResponses":[["Email/set",{"created":{"k":{"id":"M5"}}},"0"],)"
                                      R"(["EmailSubmission/set",{"notCreated":{"s":{"type":"forbidden","description":"Versand gesperrt"}}},"1"]]})"));
    const std::int64_t row = queue(R"({"calls":[["Email/set",{"create":{"k":{"subject":"A"}}},"0"],["EmailSubmission/set",{"create":{"s":{"emailId":"#k"}}},"1"]]})");
    EXPECT_EQ(replay(), 0u);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].error, "Versand gesperrt");

    server.clear_requests();
    EXPECT_EQ(to_string(command("/app/outbox/retry", R"({"id":)" + std::to_string(row) + "}").body), R"({"sent":0})");
    EXPECT_TRUE(server.requests_to("/api/jmap").empty());
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].error, "Versand gesperrt");
}

TEST_F(OutboxReplay, AMissingBlobMarksItsRowAndTheRunGoesOn) {
    std::string a = blob("image/png", "PNG-A");
    std::string b = blob("image/png", "PNG-B");
    queue(mail_with(a, b));
    // Removes the blob after the mail was queued, so the row names an attachment that the store no
    // longer has.
    EXPECT_TRUE(store::delete_offline_blob(*store, a));
    queue(R"({"calls":[["Email/set",{"create":{"k2":{"subject":"B"}}},"0"]]})");

    // The one row sent is the second, which has no attachments; the marked one does not count.
    EXPECT_EQ(replay(), 1u);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].error, "Anhang fehlt");
    EXPECT_TRUE(server.requests_to("/api/upload").empty());  // nor the blob after it
    EXPECT_EQ(server.requests_to("/api/jmap").size(), 1u);
}

TEST_F(OutboxReplay, ASignInThatRanOutShowsOneNoticeUntilARowWasSent) {
    queue(mail_with(blob("image/png", "A"), blob("image/png", "B")));
    // The upload comes before the mail, so the run already meets the expired sign-in there and the
    // mail itself is not tried.
    server.reply("POST", "/api/upload", test::FakeReply(401, "{}"));

    EXPECT_EQ(replay(), 0u);
    // The second run fails in the same way but shows nothing new, since the first notice set a
    // mark.
    EXPECT_EQ(replay(), 0u);
    ASSERT_EQ(toasts().size(), 1u);
    EXPECT_EQ(toasts()[0].id, "outbox-signin");
    EXPECT_EQ(toasts()[0].title, "Anmeldung abgelaufen");
    EXPECT_EQ(toasts()[0].body, "Wartende Mails gehen erst nach der Anmeldung hinaus.");
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_FALSE(entries()[0].error);  // still waits

    // A row sent clears the mark; the stored wording is used, an empty title staying empty.
    server.route("POST", "/api/upload", [this](const test::RecordedRequest&) {
        return test::FakeReply(200, R"({"blobId":"S)" + std::to_string(++uploads) + R"("})");
    });
    EXPECT_EQ(replay(), 1u);
    // Stores only a title. The body is not given, so the next notice shows this empty title with
    // the built-in body text.
    EXPECT_EQ(to_string(command("/app/outbox-notice", R"({"title":""})").body), R"({"ok":true})");
    queue(mail_with(blob("image/png", "C"), blob("image/png", "D")));
    server.reply("POST", "/api/upload", test::FakeReply(401, "{}"));
    EXPECT_EQ(replay(), 0u);
    // The row sent in between had cleared the mark, so the same failure gives a notice again.
    ASSERT_EQ(toasts().size(), 2u);
    EXPECT_EQ(toasts()[1].title, "");
    EXPECT_EQ(toasts()[1].body, "Wartende Mails gehen erst nach der Anmeldung hinaus.");
}

// The row only creates a draft and has no EmailSubmission call. The notice speaks of waiting
// mails, so a 401 here leaves the row waiting without one.
TEST_F(OutboxReplay, NoNoticeWhenNoWaitingRowSendsMail) {
    queue(R"({"calls":[["Email/set",{"create":{"k1":{"subject":"Entwurf"}}},"0"]]})");
    server.reply("POST", "/api/jmap", test::FakeReply(401, "{}"));
    EXPECT_EQ(replay(), 0u);
    EXPECT_TRUE(toasts().empty());
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(OutboxReplay, ATriggerDuringAReplayWaitsForItAndTheRowGoesOutOnce) {
    queue(mail_with(blob("image/png", "A"), blob("image/png", "B")));
    // Holds back the server's answer until release, which keeps the first replay in the middle of
    // its request.
    test::HeldReply held(test::FakeReply(200, R"({"methodResponses":[]})"));
    server.route("POST", "/api/jmap", held.route());

    auto first = asio::co_spawn(rt.executor(), replay_outbox(state), asio::use_future);
    // The flush may start only when the first replay is surely under way; otherwise the flush
    // could be the one that sends.
    held.wait_arrived();
    auto flush = asio::co_spawn(rt.executor(), handle_app_command(state, "POST", "/app/outbox/flush", {}), asio::use_future);
    // One scheduler thread: once this has run, the flush has reached its wait.
    block_on(rt, []() -> asio::awaitable<int> { co_return 0; }());
    // The flush has joined the running replay as a waiter and has not started a run of its own.
    EXPECT_EQ(state->outbox_replay.lock()->waiters.size(), 1u);
    held.release();

    EXPECT_EQ(first.get(), 1u);
    // Both callers report the same single row; the request counts below show that it went out
    // once.
    EXPECT_EQ(to_string(flush.get().body), R"({"sent":1})");
    EXPECT_EQ(server.requests_to("/api/jmap").size(), 1u);
    EXPECT_EQ(server.requests_to("/api/upload").size(), 2u);
}

TEST_F(OutboxReplay, NoCurrentAccountSendsNothing) {
    queue(R"({"calls":[["Email/set",{"create":{"k1":{"subject":"A"}}},"0"]]})");
    state->account.with([](CurrentAccount& a) { a.key.clear(); });
    EXPECT_EQ(replay(), 0u);
    // Looks at all requests, so an upload or a probe would fail the test as well.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(OutboxReplay, TheCommandsListRetryAndDeleteOnlyTheActiveAccountsRows) {
    // An EmailSubmission call, even with empty arguments, is enough for the row to be listed as
    // sending.
    std::int64_t own = queue(R"({"calls":[["Email/set",{"create":{"k1":{"subject":"Eigen","to":[{"email":"b@x.example"}]}}},"0"],["EmailSubmission/set",{},"1"]]})");
    std::int64_t foreign = queue(R"({"calls":[["Email/set",{"create":{"k1":{"subject":"Fremd"}}},"0"]]})", "konto-b");
    EXPECT_TRUE(store::set_outbox_error(*store, own, "Status 500"));
    EXPECT_TRUE(store::set_outbox_error(*store, foreign, "Status 500"));
    server.reply("POST", "/api/jmap", test::FakeReply(500, "{}"));

    auto status = parse_json(command("/app/status").body);
    ASSERT_TRUE(status);
    // Compared as parsed JSON, so the order of the members does not matter. The creation time is
    // read back from the row because the test can't know it beforehand.
    EXPECT_EQ((*status)["outbox"], json::parse(R"([{"id":)" + std::to_string(own) + R"(,"subject":"Eigen","to":["b@x.example"],"sending":true,"created":)" +
                                               std::to_string(entries()[0].created) + R"(,"error":"Status 500"}])"));

    const std::string foreign_id = R"({"id":)" + std::to_string(foreign) + "}";
    EXPECT_EQ(to_string(command("/app/outbox/retry", foreign_id).body), R"({"sent":0})");
    // Answered as done although nothing was deleted: another account's id is treated like one that
    // does not exist.
    EXPECT_EQ(to_string(command("/app/outbox/delete", foreign_id).body), R"({"ok":true})");
    // Reads the row by SQL because entries() lists only the active account's rows. A deleted row
    // gives no value, so the comparison fails for that as well as for a cleared error.
    auto other = [&] {
        auto db = store->connection.lock();
        auto stmt = db->prepare("select error from outbox where id=?1");
        stmt->bind(1, foreign);
        return stmt->step() == store::Step::row ? stmt->text(0) : std::nullopt;
    };
    EXPECT_EQ(other(), "Status 500");  // neither cleared nor deleted

    // A body without a usable id touches no row; one that does not read, or repeats a member, is refused.
    for (const char* bad : {R"({"id":"5"})", "[1]"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(to_string(command("/app/outbox/retry", bad).body), R"({"sent":0})");
        EXPECT_EQ(to_string(command("/app/outbox/delete", bad).body), R"({"ok":true})");
    }
    for (const char* refused : {R"({"id":1,"id":2})", R"({"id":1} x)"}) {
        EXPECT_EQ(command("/app/outbox/retry", refused).status, 400) << refused;
        EXPECT_EQ(command("/app/outbox/delete", refused).status, 400) << refused;
    }
    EXPECT_EQ(to_string(command("/app/outbox/delete", R"({"id":)" + std::to_string(own) + "}").body), R"({"ok":true})");
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(OutboxReplay, TheNoticeWordingIsKeptOnlyAsASmallJsonObject) {
    // The title alone fills 64 KiB and the JSON around it adds 12 bytes, 65548 in all, which is
    // refused although it is valid JSON.
    const std::string big = R"({"title":")" + std::string(64 * 1024, 'x') + R"("})";
    for (const std::string& bad : {big, std::string("nicht json"), std::string(R"(["a"])"), std::string(R"({"title":"a","title":"b"})")}) {
        EXPECT_EQ(command("/app/outbox-notice", bad).status, 400);
        EXPECT_FALSE(store::get_setting(*store, "outbox_notice"));
    }
    const std::string wording = R"({"title":"Bitte anmelden","body":"Post wartet","extra":[1]})";
    EXPECT_EQ(command("/app/outbox-notice", wording).status, 200);
    // The text is stored as it came, including a member the notice does not use.
    EXPECT_EQ(store::get_setting(*store, "outbox_notice"), wording);
    // Invalid UTF-8 is kept as U+FFFD.
    EXPECT_EQ(command("/app/outbox-notice", "{\"title\":\"a\xff\"}").status, 200);
    EXPECT_EQ(store::get_setting(*store, "outbox_notice"), "{\"title\":\"a\xEF\xBF\xBD\"}");
}

// A pause the test lets pass one at a time; it counts who waits in it.
struct StepPause {
    std::mutex m;
    std::condition_variable cv;
    // Both are guarded by m. waiting is the total of arrivals in the pause and never falls;
    // allowed is the number of passes not yet taken.
    int waiting = 0, allowed = 0;
    std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, int)>> wake;

    // The returned wait ignores the duration asked for. It takes a pass if there is one; otherwise
    // it counts itself as waiting, sleeps on wake and looks again. It keeps a pointer to this
    // object, which must outlive the loop.
    test::ScriptedWaitClock::Wait pause() {
        return [this](std::chrono::nanoseconds) -> asio::awaitable<void> {
            for (;;) {
                {
                    // The lock ends before the co_await: a suspended coroutine must not hold it,
                    // or one_cycle could not hand out a pass.
                    std::lock_guard lock(m);
                    if (allowed > 0) {
                        --allowed;
                        break;
                    }
                    ++waiting;
                    cv.notify_all();
                }
                co_await wake->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            }
        };
    }
    // Lets one cycle run and waits until the loop is back in its pause.
    void one_cycle() {
        int before;
        {
            std::lock_guard lock(m);
            // Read under the same lock that hands out the pass, so the loop's return is sure to be
            // counted after it. With 1 waiting before, the cycle is over when the count reaches 2.
            before = waiting;
            ++allowed;
        }
        wake->try_send(asio::error_code{}, 0);
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return waiting > before; });
    }
};

TEST_F(OutboxReplay, TheLoopReplaysWaitingRowsAndOtherwiseProbesOnlyWhileOffline) {
    StepPause steps;
    // Has room for one wake. The loop raises waiting shortly before it starts to receive, and a
    // wake sent in between is kept instead of lost.
    steps.wake = std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, int)>>(rt.executor(), 1);
    // Replaced before the loop is spawned, so already its first wait is the scripted one.
    state->env.steady = std::make_shared<test::ScriptedWaitClock>(steps.pause());
    server.reply("GET", "/api/app/bootstrap", test::FakeReply(200, R"({"ok":true})"));
    rt.spawn(outbox_flush_loop(state));
    {
        // The loop begins with a pause; from here on each one_cycle runs exactly one round of it.
        std::unique_lock lock(steps.m);
        steps.cv.wait(lock, [&] { return steps.waiting == 1; });
    }

    steps.one_cycle();  // online, nothing waits: not even the probe
    EXPECT_TRUE(server.requests().empty());

    state->online = false;
    steps.one_cycle();  // offline: the probe, nothing else
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/api/app/bootstrap");
    // The probe's success has set the state online again.
    EXPECT_TRUE(state->online.load());

    server.clear_requests();
    queue(R"({"calls":[["Email/set",{"create":{"k1":{"subject":"A"}}},"0"]]})");
    steps.one_cycle();
    EXPECT_EQ(server.requests_to("/api/jmap").size(), 1u);
    EXPECT_TRUE(entries().empty());
    // Stops the loop while steps still exists: steps is local to this test, but the runtime
    // belongs to the fixture and lives longer.
    rt.shutdown();
}

}  // namespace
}  // namespace vn::gate
