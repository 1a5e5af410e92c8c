#include "shell/asset_table.h"

#include <brotli/decode.h>

#include "shell/asset_hash.h"

namespace vn::shell {

const AssetEntry* find_asset_entry(std::string_view key) {
    const AssetTable& table = asset_table();
    if (table.entries.empty() || table.seeds.empty() || table.slots.empty()) return nullptr;
    std::uint64_t seed = table.seeds[asset_hash(key, 0) % table.seeds.size()];
    std::int32_t index = table.slots[asset_hash(key, seed) % table.slots.size()];
    if (index < 0 || static_cast<std::size_t>(index) >= table.entries.size()) return nullptr;
    const AssetEntry& entry = table.entries[static_cast<std::size_t>(index)];
    return entry.key == key ? &entry : nullptr;
}

std::optional<Bytes> decompress_asset(const AssetEntry& entry) {
    // One spare byte: a stream that would decode to more than the recorded size then fails the size check
    // instead of being cut short, and an empty file still gets a buffer to point at.
    Bytes out(entry.original_size + 1);
    std::size_t written = out.size();
    BrotliDecoderResult result = BrotliDecoderDecompress(entry.size, entry.data, &written, out.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || written != entry.original_size) return std::nullopt;
    out.resize(written);
    return out;
}

std::optional<Bytes> lookup_asset(std::string_view key) {
    const AssetEntry* entry = find_asset_entry(key);
    if (!entry) return std::nullopt;
    return decompress_asset(*entry);
}

}  // namespace vn::shell
