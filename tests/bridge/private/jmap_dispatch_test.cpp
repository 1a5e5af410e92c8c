// The private JMAP dispatcher without a server: back-references, empty answers, Identity/get.
#include <gtest/gtest.h>

#include "bridge/private_jmap.h"
#include "peers/bridge_support.h"
#include "state/state.h"
#include "store/offline_store.h"
#include "testkit.h"

namespace vn::bridge {
namespace {

// Feeds JSON literals to the private JMAP code and compares the results as whole JSON values.
// resolve_back_references rewrites a call's arguments from earlier responses, empty_answer builds
// a placeholder whose shape comes from the method name, and run_private_jmap answers a list of
// calls in which both effects show up together. The run tests need a State over a temporary
// offline store and an account entry filled in by hand. The helper below dereferences the parse
// result unchecked, so it must be given valid JSON.
json j(std::string_view text) { return *parse_json(text); }

TEST(BackReferences, PathsSelectFromTheFirstResponseWithThatCallId) {
    // Two entries share the call id c1, so a lookup that took the last one would yield "later".
    // The last entry has an object as its call id.
    const json responses = j(R"([
        ["Email/query", {"ids": ["a", "b"]}, "c1"],
        ["Email/get", {"list": [{"id": "x"}, {"id": "y", "threadId": "t"}, {"noId": 1}]}, "c2"],
        ["Email/query", {"ids": ["later"]}, "c1"],
        ["Thread/get", {"list": [{"emailIds": ["m1", "m2"]}, {"emailIds": ["m3"]}]}, {"odd": [1]}]
    ])");
    const std::pair<const char*, const char*> cases[] = {
        // Only the call id counts, not the name the reference gives.
        {R"({"#ids": {"resultOf": "c1", "name": "Other/get", "path": "/ids"}})", R"({"ids": ["a", "b"]})"},
        {R"({"#ids": {"resultOf": "c2", "path": "/list/*/id"}})", R"({"ids": ["x", "y"]})"},
        {R"({"#ids": {"resultOf": "c2", "path": "/list/0/id"}})", R"({"ids": null})"},
        {R"({"#ids": {"resultOf": "c2", "path": "/ids"}})", R"({"ids": null})"},
        {R"({"#ids": {"resultOf": "c9", "path": "/ids"}})", R"({"ids": []})"},
        {R"({"#ids": "not a reference"})", R"({"ids": []})"},
        // A starred path flattens one level of arrays; call ids compare as JSON values.
        {R"({"#emailIds": {"resultOf": {"odd": [1]}, "path": "list/*/emailIds"}})", R"({"emailIds": ["m1", "m2", "m3"]})"},
        {R"({"ids": ["old"], "##ids": {"resultOf": "c1", "path": "//ids"}, "#emailIds": {"resultOf": "c2", "path": "/list/*/threadId"}})",
         R"({"ids": ["a", "b"], "emailIds": ["t"]})"},
        {R"({"#x": {"resultOf": "c1", "path": ""}})", R"({"x": null})"},
    };
    for (const auto& [arguments, expected] : cases) {
        // Resolving works in place, so each case parses its own arguments.
        json resolved = j(arguments);
        resolve_back_references(resolved, responses);
        EXPECT_EQ(resolved, j(expected)) << arguments;
    }
}

TEST(EmptyAnswers, TheShapeFollowsTheNamesEnding) {
    // A get turns the requested ids into notFound: ["q1"] stays ["q1"], null stays null and absent
    // ids become []. The endings changes and parse, like the empty name, leave just the account
    // id.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"Email/changes", R"({"sinceState": "5"})", R"({"accountId": "ext:1"})"},
        {"Email/parse", "{}", R"({"accountId": "ext:1"})"},
        {"Quota/get", R"({"ids": ["q1"]})", R"({"accountId": "ext:1", "state": "0", "list": [], "notFound": ["q1"]})"},
        {"SearchSnippet/get", R"({"ids": null})", R"({"accountId": "ext:1", "state": "0", "list": [], "notFound": null})"},
        {"VacationResponse/get", "{}", R"({"accountId": "ext:1", "state": "0", "list": [], "notFound": []})"},
        {"Contact/query", "{}",
         R"({"accountId": "ext:1", "queryState": "0", "canCalculateChanges": false, "position": 0, "ids": [], "total": 0})"},
        {"Calendar/set", "{}",
         R"({"accountId": "ext:1", "oldState": "0", "newState": "0", "created": {}, "updated": {}, "destroyed": []})"},
        {"", "null", R"({"accountId": "ext:1"})"},
    };
    for (const auto& [name, arguments, expected] : cases)
        EXPECT_EQ(empty_answer(name, j(arguments), "ext:1"), j(expected)) << name;
}

TEST(PrivateJmap, CallsAreAnsweredInOrderWithTheirIdsAndIdentityComesFromTheAccount) {
    test::TempDir dir;
    auto state = std::make_shared<State>(Policies{}, *store::open_offline_store(dir.path(), std::nullopt));
    PrivateAccountEntry entry;
    entry.account.id = "ext:4";
    entry.account.name = "Anna";
    entry.account.email = "anna@x.example";
    // The bare string and the array without a name still take a slot, so a response has the same
    // index as its call.
    json calls = j(R"([
        ["Identity/get", {"ids": ["ignored"]}, "i"],
        ["email/get", {"#ids": {"resultOf": "i", "path": "/list/*/id"}}, "lower"],
        "not a call",
        [7]
    ])");
    auto responses = test::drive(run_private_jmap(calls, *state, entry));
    ASSERT_TRUE(responses);
    // The reference in the second call selects ["ext"] from the identity list, and the placeholder
    // get then reports that id as notFound. The ids given to Identity/get have no effect.
    EXPECT_EQ(*responses, j(R"([
        ["Identity/get", {"accountId": "ext:4", "state": "1", "notFound": [], "list": [{"id": "ext", "name": "Anna",
          "email": "anna@x.example", "replyTo": null, "bcc": null, "textSignature": "", "htmlSignature": "",
          "mayDelete": false}]}, "i"],
        ["email/get", {"accountId": "ext:4", "state": "0", "list": [], "notFound": ["ext"]}, "lower"],
        ["", {"accountId": "ext:4"}, null],
        ["", {"accountId": "ext:4"}, null]
    ])"));
    auto none = test::drive(run_private_jmap(json::array(), *state, entry));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, json::array());
}

// Many calls may refer to one large answer; each gets what its path selects, and the answer stays whole.
TEST(PrivateJmap, ManyReferencesIntoOneLargeAnswerEachGetTheirPart) {
    test::TempDir dir;
    auto state = std::make_shared<State>(Policies{}, *store::open_offline_store(dir.path(), std::nullopt));
    PrivateAccountEntry entry;
    entry.account.id = "ext:4";
    json ids = json::array();
    // Each id is 42 to 46 characters long, so the list comes close to a megabyte. Copying the
    // whole answer for each of the 204 references would cost far more than the small members that
    // 200 of them select.
    for (int i = 0; i < 20000; ++i) ids.push_back("b" + std::to_string(i) + std::string(40, 'x'));
    // A placeholder get returns its ids as notFound, which is how the large answer gets into the
    // responses.
    json calls = json::array({json::array({"Big/get", {{"ids", ids}}, "big"})});
    for (int i = 0; i < 200; ++i) {
        json path = i % 2 ? "/list" : "/notFound/*";
        calls.push_back(json::array({"Small/query", {{"#filter", {{"resultOf", "big"}, {"path", i % 2 ? "/state" : "/accountId"}}}}, i}));
        // This runs for i = 0, 50, 100 and 150, so there are 1 + 200 + 4 = 205 calls.
        if (i % 50 == 0) calls.push_back(json::array({"Echo/get", {{"#ids", {{"resultOf", "big"}, {"path", path}}}}, -i}));
    }
    auto responses = test::drive(run_private_jmap(calls, *state, entry));
    ASSERT_TRUE(responses);
    ASSERT_EQ(responses->size(), calls.size());
    EXPECT_EQ((*responses)[0][1]["notFound"], ids) << "the answer referred to stays as it was";
    // The first Echo/get follows directly on i = 0, so index 1 is Small/query 0, index 2 is that
    // Echo/get and index 3 is Small/query 1.
    EXPECT_EQ((*responses)[1][1]["total"], 0);
    EXPECT_EQ((*responses)[2][1]["notFound"], ids) << "a starred path gives the elements";
    EXPECT_EQ((*responses)[3][2], 1);
    std::size_t echoed = 0;
    for (const auto& r : *responses)
        if (r[0] == "Echo/get") {
            EXPECT_EQ(r[1]["notFound"], ids);
            ++echoed;
        }
    // The count keeps the loop from passing without having compared anything.
    EXPECT_EQ(echoed, 4u);
}

}  // namespace
}  // namespace vn::bridge
