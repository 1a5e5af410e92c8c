// Builds the perfect-hash index of the asset table (hash and displace): keys fall into buckets by
// asset_hash(key, 0); each bucket, largest first, gets the first seed that puts all of its keys into free
// slots. Used by the build-time packer; header-only so that the packer needs nothing else of ours.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/asset_hash.h"

namespace vn::shell {

struct AssetIndex {
    std::vector<std::uint64_t> seeds;  // one per bucket
    std::vector<std::int32_t> slots;   // key index per slot, -1 when empty
};

// The slot a key lands in under an index.
inline std::size_t asset_slot(const AssetIndex& index, std::string_view key) {
    std::uint64_t seed = index.seeds[asset_hash(key, 0) % index.seeds.size()];
    return asset_hash(key, seed) % index.slots.size();
}

namespace detail {

inline bool place_buckets(const std::vector<std::string>& keys, std::size_t slot_count, std::size_t bucket_count,
                          AssetIndex& index) {
    std::vector<std::vector<std::int32_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < keys.size(); ++i)
        buckets[asset_hash(keys[i], 0) % bucket_count].push_back(static_cast<std::int32_t>(i));
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
    index.seeds.assign(bucket_count, 1);
    index.slots.assign(slot_count, -1);
    std::vector<std::size_t> taken;
    for (std::size_t b : order) {
        const auto& members = buckets[b];
        if (members.empty()) continue;
        bool placed = false;
        for (std::uint64_t seed = 1; seed < (1u << 16) && !placed; ++seed) {
            taken.clear();
            bool fits = true;
            for (std::int32_t i : members) {
                std::size_t slot = asset_hash(keys[static_cast<std::size_t>(i)], seed) % slot_count;
                if (index.slots[slot] != -1 || std::find(taken.begin(), taken.end(), slot) != taken.end()) {
                    fits = false;
                    break;
                }
                taken.push_back(slot);
            }
            if (!fits) continue;
            for (std::size_t k = 0; k < members.size(); ++k) index.slots[taken[k]] = members[k];
            index.seeds[b] = seed;
            placed = true;
        }
        if (!placed) return false;
    }
    return true;
}

}  // namespace detail

// Keys must be distinct. Tries the minimal table first and grows it until every bucket fits; none only for
// an empty or repeated key set.
inline std::optional<AssetIndex> build_asset_index(const std::vector<std::string>& keys) {
    if (keys.empty()) return std::nullopt;
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
    std::size_t buckets = std::max<std::size_t>(1, (keys.size() + 1) / 2);
    AssetIndex index;
    for (std::size_t slots = keys.size(); slots <= keys.size() * 4; ++slots)
        if (detail::place_buckets(keys, slots, buckets, index)) return index;
    return std::nullopt;
}

}  // namespace vn::shell
