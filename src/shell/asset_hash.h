// The hash of the embedded asset table's index, shared by the build-time packer and the lookup so that
// both place every key in the same slot. Header-only and free of dependencies on purpose.
#pragma once
#include <cstdint>
#include <string_view>

namespace vn::shell {

// FNV-1a over the key, started from the seed and finished with a 64-bit mixer.
constexpr std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

}  // namespace vn::shell
