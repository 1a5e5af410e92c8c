// The web front end compiled into the program: one Brotli stream per file of ui/dist, found by exact key
// through a perfect-hash index that the build computes. Every lookup decompresses anew.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.h"

namespace vn::shell {

struct AssetEntry {
    std::string_view key;         // absolute path below ui/dist, beginning with "/"
    const std::uint8_t* data;     // one complete Brotli stream
    std::size_t size;             // compressed size
    std::size_t original_size;    // size after decompression
};

// The generated table. A key's slot: seeds[asset_hash(key, 0) % seeds.size()] is the seed of its bucket,
// asset_hash(key, seed) % slots.size() the slot, and slots[slot] the entry's index (-1: empty).
struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::uint64_t> seeds;
    std::span<const std::int32_t> slots;
};

const AssetTable& asset_table();  // defined in the generated source

// The entry with exactly this key, or null.
const AssetEntry* find_asset_entry(std::string_view key);

// The decompressed bytes of the entry with exactly this key; none when there is no such entry (or its
// stream does not decode to the recorded size, which a correct build never produces).
std::optional<Bytes> lookup_asset(std::string_view key);

// Decompresses one entry; none when its stream is broken.
std::optional<Bytes> decompress_asset(const AssetEntry& entry);

}  // namespace vn::shell
