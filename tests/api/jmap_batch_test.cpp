// The facts the router reads of a JMAP batch without a tree, against the same facts taken from the tree
// read_json builds, over batches of every shape the rules tell apart and their broken variants.
#include <gtest/gtest.h>

#include "api/jmap_batch.h"
#include "common/json.h"
#include "store/response_cache.h"

namespace vn {
namespace {

// The facts as the tree gives them: the batch's and each call's "accountId", the calls' names, and the
// first full message fetch for one id.
JmapBatch batch_of_tree(std::string_view body) {
    // The expected side is built from the plain tree, one rule after another, so that a wrong
    // shortcut in read_jmap_batch shows up as a difference and is not copied here.
    JmapBatch out;
    JsonRead read = read_json(body);
    // Both flags are taken before the value is looked at, so a body that gives no value still
    // reports them. The other facts then keep the defaults of JmapBatch.
    out.duplicate_members = read.duplicate_members;
    out.over_bound = read.over_bound;
    if (!read.value) return out;
    const json& batch = *read.value;
    out.readable = true;
    out.object = batch.is_object();
    out.account_id = json_string(batch, "accountId");
    out.all_reads = store::jmap_calls_all_reads(batch);
    // A batch that is no object gets the end iterator, so it leaves by the same return as one
    // without "calls" or with "calls":{}. The facts set above stay in place.
    auto calls = batch.is_object() ? batch.find("calls") : batch.end();
    if (calls == batch.end() || !calls->is_array()) return out;
    // The name of the call plays no part here: the second element of each call is asked, and one
    // private account is enough to set the flag.
    for (const json& call : *calls)
        if (call.is_array() && call.size() >= 2)
            if (auto id = json_string(call[1], "accountId"); id && is_private_account_id(*id)) out.private_call_account = true;
    // In this loop "continue" passes on to the next call and "break" ends the search without an
    // id. With ids ["A","B"] and then ["C"] the result is "C"; with "ids":"A" and then ["C"] it
    // stays unset.
    for (const json& call : *calls) {
        if (!call.is_array() || call.empty() || !call[0].is_string() || call[0] != "Email/get") continue;
        // A bare ["Email/get"] ends the search, so a later fetch for "C" is not reported.
        if (call.size() < 2) break;
        const json& args = call[1];
        if (json_bool(args, "fetchHTMLBodyValues") != true && json_bool(args, "fetchAllBodyValues") != true) continue;
        auto ids = args.find("ids");
        if (ids == args.end() || !ids->is_array()) break;
        if (ids->size() != 1) continue;
        // A single id that is no text, as in [7], leaves the field unset but still ends the
        // search.
        if ((*ids)[0].is_string()) out.full_fetch_id = (*ids)[0].get<std::string>();
        break;
    }
    return out;
}

void expect_same_batch(const std::string& body) {
    const JmapBatch seen = read_jmap_batch(as_bytes(body));
    const JmapBatch tree = batch_of_tree(body);
    // These three must agree even for broken texts, since the cutting loop below produces mostly
    // such bodies. The body is printed with a failure because one test compares thousands of them.
    EXPECT_EQ(seen.readable, tree.readable) << body;
    EXPECT_EQ(seen.duplicate_members, tree.duplicate_members) << body;
    EXPECT_EQ(seen.over_bound, tree.over_bound) << body;
    // A body with a repeated name is refused whatever else it says.
    if (!tree.readable || tree.duplicate_members) return;
    EXPECT_EQ(seen.object, tree.object) << body;
    EXPECT_EQ(seen.account_id, tree.account_id) << body;
    EXPECT_EQ(seen.private_call_account, tree.private_call_account) << body;
    EXPECT_EQ(seen.all_reads, tree.all_reads) << body;
    EXPECT_EQ(seen.full_fetch_id, tree.full_fetch_id) << body;
}

TEST(JmapBatch, TheFactsAreThoseOfTheTree) {
    const std::vector<std::string> bodies{
        R"({"using":["urn:ietf:params:jmap:mail"],"calls":[["Mailbox/get",{"accountId":"a1"},"0"]]})",
        R"({"accountId":"ext:7","calls":[["Email/query",{"accountId":"u1","filter":{"inMailbox":"m1"}},"0"]]})",
        R"({"accountId":7,"calls":[["Email/set",{"accountId":"ext:2"},"0"],["Email/get",{},"1"]]})",
        R"({"calls":[["Email/get",{"accountId":"a","ids":["T1"],"fetchHTMLBodyValues":true,"properties":["x"]},"0"],["Thread/get",{"ids":["T1"]},"1"]]})",
        R"({"calls":[["Email/get",{"ids":["A","B"],"fetchAllBodyValues":true},"0"],["Email/get",{"ids":["C"],"fetchAllBodyValues":true},"1"]]})",
        R"({"calls":[["Email/get",{"ids":["A"],"fetchHTMLBodyValues":false},"0"],["Email/get",{"ids":["C"],"fetchAllBodyValues":1},"1"]]})",
        R"({"calls":[["Email/get",{"ids":"A","fetchHTMLBodyValues":true},"0"],["Email/get",{"ids":["C"],"fetchHTMLBodyValues":true},"1"]]})",
        R"({"calls":[["Email/get",{"ids":[7],"fetchHTMLBodyValues":true},"0"],["Email/get",{"ids":["C"],"fetchHTMLBodyValues":true},"1"]]})",
        R"({"calls":[["Email/get",{"fetchHTMLBodyValues":true},"0"],["Email/get",{"ids":["C"],"fetchHTMLBodyValues":true},"1"]]})",
        R"({"calls":[["Email/get"],["Email/get",{"ids":["C"],"fetchHTMLBodyValues":true},"1"]]})",
        R"({"calls":[["Email/get","x"],["Email/get",[{"ids":["C"],"fetchHTMLBodyValues":true}],"1"]]})",
        R"({"calls":[["Email/get",{"filter":{"accountId":"ext:1","ids":["x"],"fetchHTMLBodyValues":true},"ids":[["D"]],"fetchAllBodyValues":true},"0"]]})",
        R"({"calls":[["Email/get",{"ids":[{"ids":["x"]}],"fetchAllBodyValues":true,"accountId":{"accountId":"ext:1"}},"0"]]})",
        R"({"calls":[["Email/get",{"accountId":"ext:9"}],["Mailbox/get",{"accountId":"ext:"},"1"]]})",
        R"({"calls":[["Email/get",{"accountId":"ext:9"}]],"accountId":"a"})",
        R"({"calls":[["Email/get"]]})", R"({"calls":[]})", R"({"calls":{}})", R"({"calls":[[]]})",
        R"({"calls":[{}]})", R"({"calls":[[7,{}]]})", R"({"calls":["Email/get"]})", R"({"calls":[["Email/get",{}]],"x":[[["Email/set"]]]})",
        R"({"nested":{"calls":[["Email/set",{}]],"accountId":"ext:3"},"calls":[["Core/echo",{}]]})",
        R"([["Email/get",{"accountId":"ext:1"}]])", R"("calls")", "7", "null", "", "   ",
        R"({"accountId":"ext:\ud800","calls":[["Email/get",{"accountId":"ext:\udc00","ids":["\ud800"],"fetchHTMLBodyValues":true},"0"]]})",
        R"({"calls":[["Email/get",{"ids":["x"],"ids":["y"],"fetchAllBodyValues":true},"0"]]})",
        R"({"accountId":"a","accountId":"ext:1","calls":[["Mailbox/get",{},"0"]]})",
    };
    for (const std::string& body : bodies) {
        expect_same_batch(body);
        // Every part and every text with one character less: broken texts and batches of other shapes.
        for (std::size_t n = 0; n < body.size(); ++n) {
            expect_same_batch(body.substr(0, n));
            expect_same_batch(body.substr(0, n) + body.substr(n + 1));
        }
    }
    // 300000 empty calls make a body of about 900000 bytes. It is compared once, outside the loop
    // above, which would copy it twice for every byte.
    std::string hostile = "{\"calls\":[";
    for (int i = 0; i < 300000; ++i) hostile += i ? ",[]" : "[]";
    expect_same_batch(hostile + "]}");
}

}  // namespace
}  // namespace vn
