// The offline prefetch over the real gateway: the template a full message fetch leaves, and the task
// that an Email/query answer starts, fetching from the fake server into the response cache on disk.
#include <gtest/gtest.h>

#include <atomic>

#include "api/account_state.h"
#include "api/prefetch.h"
#include "common/runtime.h"
#include "fakes/varnelo_server.h"
#include "fakes/gateway_fixture.h"
#include "fakes/scripted_wait_clock.h"
#include "state/state.h"
#include "store/accounts.h"
#include "store/response_cache.h"

namespace vn::gate {
namespace {

constexpr const char* kPrefetchAccount = "konto-a";
// Holds the id in two calls, and both must be replaced. The property "T1x" merely starts with the
// same letters and must stay, which shows that the id is matched with its quotes.
constexpr const char* kTemplate =
    R"({"calls":[["Email/get",{"accountId":"a","ids":["T1"],"fetchHTMLBodyValues":true,"properties":["T1x"]},"0"],["Thread/get",{"ids":["T1"]},"1"]]})";

// Builds the request expected for one id by replacing every quoted T1 in the template. The id must
// not be T1 itself, or the loop would find its own replacement without end.
std::string fetch_of(const std::string& id) {
    std::string body = kTemplate;
    for (size_t p; (p = body.find("\"T1\"")) != std::string::npos;) body.replace(p, 4, "\"" + id + "\"");
    return body;
}

std::string query_answer(const json& ids) {
    return dump_json(json{{"methodResponses", json::array({json::array({"Email/query", json{{"ids", ids}}, "0"})})}});
}

class Prefetch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        trust_fake_servers(server);
        store = fx.open_store();
        state = std::make_shared<State>(Policies{}, store);
        state->gate = fx.make_gate(server.url() + "/");
        activate_account(*state, kPrefetchAccount, state->gate->generation.load());
        // Replaces the pause between two fetches: no time passes, but the length asked for is
        // checked and the pause counted. after_pause lets a test change something between two
        // fetches.
        state->env.steady = std::make_shared<test::ScriptedWaitClock>([this](std::chrono::nanoseconds wait) -> asio::awaitable<void> {
            EXPECT_EQ(wait, std::chrono::milliseconds(120));
            ++pauses;
            if (after_pause) after_pause();
            co_return;
        });
        // Repeats the request in the answer, so a cached body shows which request it belongs to.
        server.route("POST", "/api/jmap", [](const test::RecordedRequest& r) { return test::FakeReply(200, "answer " + r.body); });
    }

    // Runs the inspection inside the runtime and waits for that call alone; a prefetch it starts
    // can still be running afterwards. Without a given generation the gate's current one is used.
    void inspect(const std::string& request, const std::string& answer, std::optional<std::uint64_t> generation = {}) {
        auto run = [&]() -> asio::awaitable<int> {
            inspect_jmap_for_prefetch(state, as_bytes(request), as_bytes(answer), {{"x-varnelo-app", "1"}},
                                      generation.value_or(state->gate->generation.load()), kPrefetchAccount);
            co_return 0;
        };
        block_on(rt, run());
    }
    // Waits until the running flag is false, and returns at once if no task was started.
    void finish() { state->prefetch_running.wait(true); }
    std::optional<std::string> template_id() {
        return state->prefetch_template.with([](std::optional<PrefetchTemplate>& t) { return t ? std::optional(t->id) : std::nullopt; });
    }
    std::vector<std::string> fetched() {
        std::vector<std::string> out;
        for (const auto& r : server.requests_to("/api/jmap")) out.push_back(r.body);
        return out;
    }

    GatewayFixture fx;
    test::FakeVarneloServer server;
    std::shared_ptr<store::OfflineStore> store;
    std::shared_ptr<State> state;
    std::atomic<int> pauses{0};
    std::function<void()> after_pause;
    // Declared last and so destroyed first, before the members its tasks use.
    Runtime rt{2, 2};
};

TEST_F(Prefetch, OnlyAFullFetchOfOneMessageBecomesTheTemplate) {
    struct Case {
        const char* request;
        std::optional<std::string> id;
    };
    // A template needs one id, given as a string, and a body flag that is the JSON value true. Two
    // ids, a reference to another result, the string "true" and a numeric id each rule it out.
    const Case cases[] = {
        {R"({"calls":[["Email/get",{"ids":["A1"],"fetchHTMLBodyValues":true},"0"]]})", "A1"},
        {R"({"calls":[["Mailbox/get",{}, "0"],["Email/get",{"ids":["B1"],"fetchAllBodyValues":true},"1"]]})", "B1"},
        {R"({"calls":[["Email/get",{"ids":["C1","C2"],"fetchHTMLBodyValues":true},"0"]]})", std::nullopt},
        {R"({"calls":[["Email/get",{"#ids":{"resultOf":"0"},"fetchHTMLBodyValues":true},"0"]]})", std::nullopt},
        {R"({"calls":[["Email/get",{"ids":["D1"],"fetchHTMLBodyValues":"true"},"0"]]})", std::nullopt},
        {R"({"calls":[["Email/get",{"ids":[7],"fetchHTMLBodyValues":true},"0"]]})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // A template left by the case before would hide that this request set none.
        state->prefetch_template.with([](std::optional<PrefetchTemplate>& t) { t.reset(); });
        inspect(c.request, query_answer({"X1"}));  // an exchange that sets a template starts nothing
        EXPECT_EQ(template_id(), c.id);
    }
    // The refused requests start nothing either, since there is no template to fill in.
    EXPECT_TRUE(fetched().empty());
}

TEST_F(Prefetch, AListingFetchesAtMostFiftyJmapIdsOneAtATimeSkippingCachedOnes) {
    // Sets the template first; the answer holds no list of ids.
    inspect(kTemplate, "{}");
    json ids = json::array();
    for (int i = 0; i < 60; ++i) ids.push_back("M" + std::to_string(i));
    ids[1] = 5;                // not a string
    ids[2] = "M2\",\"x";       // would change the request's JSON
    ids[3] = "M 3";            // not a JMAP id either
    // Stored under the hash of the very request the prefetch would send for M4, so it finds the
    // answer and skips the fetch.
    EXPECT_TRUE(store::cache_put(*store, kPrefetchAccount, store::cache_request_hash("POST", "/api/jmap", as_bytes(fetch_of("M4"))), 200, {},
                     as_bytes("kept")));

    inspect(R"({"calls":[["Email/query",{},"0"]]})", query_answer(ids));
    finish();

    auto sent = fetched();
    ASSERT_EQ(sent.size(), 46u);  // the first 50, less the three refused and the cached one
    EXPECT_EQ(sent[0], fetch_of("M0"));
    // M1 to M3 were refused and M4 was cached, so M5 follows M0.
    EXPECT_EQ(sent[1], fetch_of("M5"));
    // The limit counts places in the listing, not fetches: skipped ids are not made up for by M50
    // and later.
    EXPECT_EQ(sent.back(), fetch_of("M49"));
    EXPECT_EQ(pauses.load(), 46);  // after each stored answer, none for the cached one
    auto kept = store::cache_get(*store, kPrefetchAccount, store::cache_request_hash("POST", "/api/jmap", as_bytes(fetch_of("M7"))));
    ASSERT_TRUE(kept);
    EXPECT_EQ(to_string(kept->body), "answer " + fetch_of("M7"));
}

TEST_F(Prefetch, TheTaskEndsWhenTheAccountChangesOrTheServerFails) {
    inspect(kTemplate, "{}");
    // Switches the account in the pause after the first fetch, so M1 was asked for and M2 and M3
    // must not be.
    after_pause = [this] { EXPECT_TRUE(store::activate_store_account(*store, "konto-b")); };
    inspect("{}", query_answer({"M1", "M2", "M3"}));
    finish();
    EXPECT_EQ(fetched().size(), 1u);

    server.clear_requests();
    // Back to the first account, or the next listing would end for the same reason. The template
    // is still set.
    EXPECT_TRUE(store::activate_store_account(*store, kPrefetchAccount));
    after_pause = nullptr;
    server.route("POST", "/api/jmap", [](const test::RecordedRequest& r) {
        return r.body.find("\"P2\"") != std::string::npos ? test::FakeReply(503, "{}") : test::FakeReply(200, "ok");
    });
    inspect("{}", query_answer({"P1", "P2", "P3"}));
    finish();
    EXPECT_EQ(fetched().size(), 2u);  // P3 is not asked for
    // What was fetched before the failure stays in the cache.
    EXPECT_TRUE(store::cache_contains(*store, kPrefetchAccount, store::cache_request_hash("POST", "/api/jmap", as_bytes(fetch_of("P1")))));

    // A session that moved since the listing was answered fetches nothing.
    server.clear_requests();
    // A generation one ahead of the gate's stands for a session that no longer matches.
    inspect("{}", query_answer({"Q1"}), state->gate->generation.load() + 1);
    finish();
    EXPECT_TRUE(fetched().empty());

    // Without a template nothing starts, and the flag is free again.
    state->prefetch_template.with([](std::optional<PrefetchTemplate>& t) { t.reset(); });
    server.clear_requests();
    inspect("{}", query_answer({"N1"}));
    EXPECT_FALSE(state->prefetch_running.load());
    EXPECT_TRUE(fetched().empty());
}

}  // namespace
}  // namespace vn::gate
