// "/app/certs/fetch" against the fake server, with envelopes sealed by @hpke/core (an HPKE
// implementation independent of ours, run by node) for the program's device key.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/commands.h"
#include "api/device_binding.h"
#include "../certs/fixtures.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "common/url.h"
#include "fakes/varnelo_server.h"
#include "gate/device_key.h"
#include "secure/keys/key_delivery.h"
#include "state/state.h"
#include "store/offline_store.h"
#include "test_state.h"

using namespace vn;
using namespace vn::test;

namespace {

// Envelopes {"enc","ciphertext"} that @hpke/core seals for the given point, one per plaintext.
json seal_for(ByteView point, const std::vector<json>& plaintexts) {
    json texts = json::array();
    for (const auto& p : plaintexts) texts.push_back(p.is_string() ? p.get<std::string>() : p.dump());
    auto r = run_process({"node", (source_dir() / "secure" / "keys" / "hpke" / "seal.mjs").string(), hex_encode(point)},
                         texts.dump());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    auto parsed = parse_json(r.out);
    return parsed ? *parsed : json::array();
}

class KeyDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ok()) << server_.error();
        ::setenv("SSL_CERT_FILE", server_.ca_file().c_str(), 1);
        state_ = make_store_state(dir_.path());
        ASSERT_TRUE(state_);
        auto url = Url::parse(server_.url());
        ASSERT_TRUE(url);
        gate::GateOptions options;
        options.server = *url;
        options.configured = true;
        state_->gate = gate::make_gate(std::move(options));
        device_point_ = load_or_create_device_key(*state_)->public_point();
    }
    void TearDown() override { runtime_.shutdown(); }

    json command(const std::string& path, const json& body = json::object()) {
        auto answer = block_on(runtime_, handle_app_command(state_, "POST", path, to_bytes(body.dump())));
        EXPECT_EQ(answer.status, 200);
        auto parsed = parse_json(to_string(answer.body));
        return parsed ? *parsed : json("unparsable");
    }
    json fetch() { return command("/app/certs/fetch"); }

    FakeVarneloServer server_;
    TempDir dir_;
    Runtime runtime_{1, 1};
    std::shared_ptr<State> state_;
    Bytes device_point_;
};

json p12_plain(const std::string& file, const std::string& password) {
    return json{{"p12", base64_encode(fixture(file))}, {"password", password}};
}

TEST_F(KeyDeliveryTest, StoresWhatOpensAndCountsOnlyWhatWasKept) {
    json mine = seal_for(device_point_, {p12_plain("chain.p12", "p12-Secret"),
                                         json{{"armored", fixture_text("bob.sec.asc")}, {"password", "pgp-Secret"}},
                                         json{{"armored", fixture_text("bob.pub.asc")}, {"password", ""}},
                                         json{{"p12", base64_encode(fixture("nochain.p12"))}},  // no password
                                         p12_plain("nochain.p12", "wrong"), "not json"});
    ASSERT_EQ(mine.size(), 6u);
    json other = seal_for(gate::generate_device_key()->public_point(), {p12_plain("nochain.p12", "")});
    json tampered = mine[0];
    std::string ct = tampered["ciphertext"];
    ct[10] = ct[10] == 'A' ? 'B' : 'A';
    tampered["ciphertext"] = ct;
    json padded = mine[0];
    padded["enc"] = padded["enc"].get<std::string>() + "=";
    json compressed = mine[0];
    Bytes enc = base64url_decode(compressed["enc"].get<std::string>()).value();
    compressed["enc"] = base64url_encode(ByteView(enc).first(33));

    auto retired = [](json e, json flag) {
        e["retired"] = std::move(flag);
        return e;
    };
    json answer{{"certificates",
                 {retired(mine[0], true), tampered, padded, compressed, other[0], mine[3], mine[4], mine[5], 7}},
                {"pgp", {mine[1], mine[2], mine[5], "x"}}};
    server_.reply("POST", "/api/app/keys", FakeReply(200, answer.dump()));

    // The identity of chain.p12 and bob's secret key; bob's public key finds no account to keep it.
    EXPECT_EQ(fetch(), (json{{"ok", true}, {"added", 2}}));
    auto sent = server_.requests_to("/api/app/keys");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");

    json list = command("/app/certs/list")["certificates"];
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["kind"], "smime");
    EXPECT_EQ(list[0]["retired"], true);
    EXPECT_EQ(list[1]["kind"], "pgp");

    // Fetching again replaces the rows; a "retired" that is not the JSON value true counts as false.
    answer["certificates"][0]["retired"] = "true";
    server_.reply("POST", "/api/app/keys", FakeReply(200, answer.dump()));
    EXPECT_EQ(fetch(), (json{{"ok", true}, {"added", 2}}));
    list = command("/app/certs/list")["certificates"];
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["retired"], false);
}

TEST_F(KeyDeliveryTest, ServerAnswersOtherThanEnvelopes) {
    struct Case {
        int status;
        std::string body;
        json expected;
    } cases[] = {
        {200, R"({"certificates":[],"pgp":[]})", {{"ok", true}, {"added", 0}}},
        {200, R"({"certificates":[],"pgp":null,"x":1})", {{"ok", true}, {"added", 0}}},
        // An answer that does not read is a failed fetch, whatever it would have held.
        {200, "kein json", {{"ok", false}, {"error", "server"}}},
        {200, R"({"certificates":[],"certificates":[]})", {{"ok", false}, {"error", "server"}}},
        {200, R"({"pgp":)" + std::string(257, '[') + std::string(257, ']') + "}", {{"ok", false}, {"error", "server"}}},
        {200, R"({"pgp":[]} {})", {{"ok", false}, {"error", "server"}}},
        {200, "{\"pgp\":[\"\xff\"]}", {{"ok", false}, {"error", "server"}}},
        {200, "", {{"ok", false}, {"error", "server"}}},
        {200, R"({"certificates":{"enc":"x"},"pgp":null})", {{"ok", true}, {"added", 0}}},
        {403, R"({"error":"forbidden"})", {{"ok", false}, {"error", "forbidden"}}},
        {500, "", {{"ok", false}, {"error", "server"}}},
        {404, R"({"error":7})", {{"ok", false}, {"error", "server"}}},
    };
    for (const auto& c : cases) {
        server_.reply("POST", "/api/app/keys", FakeReply(c.status, c.body));
        EXPECT_EQ(fetch(), c.expected) << c.status << " " << c.body;
    }
    server_.stop();
    EXPECT_EQ(fetch(), (json{{"ok", false}, {"error", "server"}}));
}

// An answer larger than any delivery is refused unread and nothing of it is stored; of more envelopes
// than a fetch takes, the first are opened and the others wait for the next fetch.
TEST_F(KeyDeliveryTest, OversizeAnswersAreRefusedWholeAndEnvelopesPastTheBoundWait) {
    json mine = seal_for(device_point_, {p12_plain("chain.p12", "p12-Secret")});
    json other = seal_for(gate::generate_device_key()->public_point(), {p12_plain("nochain.p12", "")});
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_EQ(other.size(), 1u);
    auto answer = [&](std::size_t foreign, std::size_t pgp) {
        json certs = json::array({mine[0]});
        for (std::size_t i = 1; i < foreign; ++i) certs.push_back(other[0]);
        json keys = json::array();
        for (std::size_t i = 0; i < pgp; ++i) keys.push_back(other[0]);
        return json{{"certificates", std::move(certs)}, {"pgp", std::move(keys)}}.dump();
    };
    const json too_large{{"ok", false}, {"error", "too_large"}};
    server_.reply("POST", "/api/app/keys",
                  FakeReply(200, R"({"certificates":[],"pad":")" + std::string(16 << 20, 'x') + R"("})"));
    EXPECT_EQ(fetch(), too_large);
    EXPECT_EQ(command("/app/certs/list")["certificates"], json::array());
    // The one envelope of ours behind 256 others is left for a later fetch; no answer is refused for
    // its count.
    json late = json::array();
    for (std::size_t i = 0; i < secure::kMaxDeliveredEnvelopes; ++i) late.push_back(other[0]);
    late.push_back(mine[0]);
    server_.reply("POST", "/api/app/keys", FakeReply(200, json{{"certificates", late}}.dump()));
    EXPECT_EQ(fetch(), (json{{"ok", true}, {"added", 0}}));
    EXPECT_EQ(command("/app/certs/list")["certificates"], json::array());
    // The certificates and the keys count together; the first of many is taken.
    server_.reply("POST", "/api/app/keys", FakeReply(200, answer(200, 57)));
    EXPECT_EQ(fetch(), (json{{"ok", true}, {"added", 1}}));
    server_.reply("POST", "/api/app/keys", FakeReply(200, answer(1000, 1000)));
    EXPECT_EQ(fetch(), (json{{"ok", true}, {"added", 1}}));
    EXPECT_EQ(command("/app/certs/list")["certificates"].size(), 1u);
}

// The bound holds while the answer arrives: an answer without end, or one announcing more, is cut off
// near the bound (what the sockets' buffers hold beside it), not read whole. The server still counts as
// reachable.
TEST_F(KeyDeliveryTest, AnOversizeAnswerIsCutOffAsItArrives) {
    constexpr std::size_t kFar = std::size_t(200) << 20;
    for (std::optional<std::size_t> announced : {std::optional<std::size_t>(), std::optional<std::size_t>(kFar)}) {
        auto given = std::make_shared<std::atomic<std::size_t>>(0);
        FakeReply reply(200);
        reply.produce = counted_filler(kFar, given);
        reply.announced = announced;
        server_.reply("POST", "/api/app/keys", std::move(reply));
        EXPECT_EQ(fetch(), (json{{"ok", false}, {"error", "too_large"}})) << announced.has_value();
        EXPECT_LT(given->load(), secure::kMaxKeyAnswerBytes + (std::size_t(24) << 20)) << announced.has_value();
        EXPECT_TRUE(state_->online.load()) << announced.has_value();
    }
}

// A row that cannot be written is a failure, not a count.
TEST_F(KeyDeliveryTest, AStoreFailureIsAnError) {
    json sealed = seal_for(device_point_, {json{{"armored", fixture_text("bob.sec.asc")}, {"password", "pgp-Secret"}}});
    server_.reply("POST", "/api/app/keys", FakeReply(200, json{{"pgp", sealed}}.dump()));
    ASSERT_TRUE(state_->store->connection.lock()->run("drop table pgp_keys"));
    EXPECT_EQ(fetch(), (json{{"ok", false}, {"error", "store"}}));
}

}  // namespace
