// Reading failures out of JMAP answers, and address objects.
#include <gtest/gtest.h>

#include "common/jmap.h"

using namespace vn;

// Each table row pairs a raw answer with the error jmap_response_error must give, and one loop
// compares them; address_email is checked by single calls. An empty optional means no failure was
// found, which is not the same as a failure whose text is "".
TEST(JmapResponseError, FirstFailure) {
    struct Case { const char* body; std::optional<std::string> error; };
    // The description wins over the type, even when empty, and k1 is met before k2 wherever they
    // stand in the text. A set call without arguments is stepped over, so "late" is found behind
    // it, but an entry without a string name ends the search with no error.
    const Case cases[] = {
        {"not json", {}},
        {R"({})", {}},
        {R"({"methodResponses":[]})", {}},
        {R"({"methodResponses":{}})", {}},
        {R"({"methodResponses":[["Email/get",{"list":[]},"0"]]})", {}},
        {R"({"methodResponses":[["error",{"type":"serverFail","description":"kaputt"},"0"]]})", "kaputt"},
        {R"({"methodResponses":[["error",{"type":"serverFail"},"0"]]})", "serverFail"},
        {R"({"methodResponses":[["error",{},"0"]]})", "error"},
        {R"({"methodResponses":[["error"]]})", "error"},
        {R"({"methodResponses":[["error",{"description":5,"type":"t"}]]})", "error"},
        {R"({"methodResponses":[["Email/set",{"notCreated":{"k2":{"type":"b"},"k1":{"type":"a"}}}]]})", "a"},
        {R"({"methodResponses":[["Email/set",{"notCreated":{"k":{"type":"t","description":""}}}]]})", ""},
        {R"({"methodResponses":[["Email/set",{"notCreated":{"k":{}}}]]})", "refused"},
        {R"({"methodResponses":[["Email/set",{"notCreated":{},"notUpdated":null,"notDestroyed":{"m":{"type":"notFound"}}}]]})", "notFound"},
        {R"({"methodResponses":[["Email/set",{"notUpdated":{"m":{"type":"u"}},"notDestroyed":{"m":{"type":"d"}}}]]})", "u"},
        {R"({"methodResponses":[["Email/set",{"created":{}}],["error",{"type":"late"}]]})", "late"},
        {R"({"methodResponses":["x",["error",{"type":"late"}]]})", {}},
        {R"({"methodResponses":[[],["error",{"type":"late"}]]})", {}},
        {R"({"methodResponses":[[5,{}],["error",{"type":"late"}]]})", {}},
        {R"({"methodResponses":[["Email/set"],["error",{"type":"late"}]]})", "late"},
    };
    for (const auto& c : cases) EXPECT_EQ(jmap_response_error(as_bytes(c.body)), c.error) << c.body;
}

TEST(AddressEmail, OnlyAStringMember) {
    EXPECT_EQ(address_email(json{{"email", "a@b"}, {"name", "A"}}), "a@b");
    EXPECT_FALSE(address_email(json{{"email", 5}}));
    EXPECT_FALSE(address_email(json{{"name", "A"}}));
    // A bare string or an array gives an empty result too, instead of an exception.
    EXPECT_FALSE(address_email(json("a@b")));
    EXPECT_FALSE(address_email(json::array({"a@b"})));
}
