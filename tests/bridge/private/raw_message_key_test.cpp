#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/private_blobs.h"

namespace vn::bridge {
namespace {

// The key both the reader of bodies and the blob download keep and look up a message's bytes under.
TEST(RawMessageKey, NamesAccountAndMessage) {
    struct Row {
        std::string account, email, key;
    };
    const std::vector<Row> rows = {
        {"ext:1", "m1-5-42", "ext-raw:ext:1:m1-5-42"},
        {"ext:12", "", "ext-raw:ext:12:"},
        {"", "m", "ext-raw::m"},
    };
    for (const Row& row : rows) EXPECT_EQ(raw_message_key(row.account, row.email), row.key);
}

}  // namespace
}  // namespace vn::bridge
