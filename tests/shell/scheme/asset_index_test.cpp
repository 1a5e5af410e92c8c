/*
 * Checks the index that gives each asset key a slot of its own, so that a lookup needs one slot
 * computation and one comparison. Each test builds an index from a key list and follows every key
 * through asset_slot back to its position in that list.
 */
#include "shell/asset_index.h"

#include <gtest/gtest.h>

#include <set>

namespace vn::shell {
namespace {

TEST(AssetIndex, EveryKeyGetsItsOwnSlot) {
    for (std::size_t count : {1u, 2u, 9u, 27u, 500u, 3000u}) {
        SCOPED_TRACE(count);
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < count; ++i)
            keys.push_back(i % 3 ? "/assets/chunk-" + std::to_string(i) + ".js" : "/open-source/" + std::to_string(i));
        auto index = build_asset_index(keys);
        ASSERT_TRUE(index);
        // The table may have at most two slots per key, which limits how much room is spent on
        // avoiding collisions.
        EXPECT_LE(index->slots.size(), count * 2);
        std::set<std::size_t> used;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::size_t slot = asset_slot(*index, keys[i]);
            ASSERT_LT(slot, index->slots.size());
            // A slot stores the position of its key in the list handed to the builder, so the
            // order of that list matters to the caller.
            EXPECT_EQ(index->slots[slot], static_cast<std::int32_t>(i)) << keys[i];
            used.insert(slot);
        }
        EXPECT_EQ(used.size(), count);
    }
}

TEST(AssetIndex, OddKeysAndRefusals) {
    // The explicit length of 4 keeps the NUL and the "b" after it in the key. "/a" and "/A" are
    // different keys.
    std::vector<std::string> keys{"/", "/a", "/A", std::string("/a\0b", 4), "/caf\xC3\xA9", "/with space", "/x\\y"};
    auto index = build_asset_index(keys);
    ASSERT_TRUE(index);
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(index->slots[asset_slot(*index, keys[i])], static_cast<std::int32_t>(i));
    EXPECT_FALSE(build_asset_index({}));
    // A key listed twice could not have two slots, so the builder refuses the list, as it does an
    // empty one.
    EXPECT_FALSE(build_asset_index({"/a", "/b", "/a"}));
}

}  // namespace
}  // namespace vn::shell
