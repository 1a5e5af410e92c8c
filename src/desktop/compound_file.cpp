#include "desktop/compound_file.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"
#include "desktop/text_decode.h"

namespace vn::desktop {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kMaxRegular = 0xFFFFFFFA;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

std::uint16_t u16(ByteView d, std::size_t at) { return std::uint16_t(d[at] | (d[at + 1] << 8)); }
std::uint32_t u32(ByteView d, std::size_t at) {
    return std::uint32_t(d[at]) | (std::uint32_t(d[at + 1]) << 8) | (std::uint32_t(d[at + 2]) << 16) |
           (std::uint32_t(d[at + 3]) << 24);
}

// Sectors of one file: which exist, and which are already taken by a chain. A sector taken twice is a
// fault: in a sound file every sector belongs to one structure, and following shared sectors would let a
// small file stand for many times its size.
class Sectors {
public:
    Sectors(std::size_t count) : taken_(count, false) {}
    std::size_t count() const { return taken_.size(); }
    bool take(std::uint32_t s) {
        if (s >= taken_.size() || taken_[s]) return false;
        taken_[s] = true;
        return true;
    }

private:
    std::vector<bool> taken_;
};

// Follows a chain through a table from `start` for at most `needed` links (all of it when needed is
// none), taking each sector; none on a loop, a link out of range or a chain shorter than needed.
std::optional<std::vector<std::uint32_t>> follow(const std::vector<std::uint32_t>& table, std::uint32_t start,
                                                 std::optional<std::size_t> needed, Sectors& sectors) {
    std::vector<std::uint32_t> chain;
    std::uint32_t s = start;
    while (!needed || chain.size() < *needed) {
        if (s == kEndOfChain) break;
        if (s > kMaxRegular || s >= table.size() || !sectors.take(s)) return std::nullopt;
        chain.push_back(s);
        s = table[s];
    }
    if (needed && chain.size() < *needed) return std::nullopt;
    return chain;
}

}  // namespace

std::optional<CompoundFile> CompoundFile::open(ByteView data) {
    if (data.size() < 512 || std::memcmp(data.data(), kSignature, 8) != 0) return std::nullopt;
    if (u16(data, 0x1C) != 0xFFFE) return std::nullopt;
    const std::uint16_t major = u16(data, 0x1A);
    const std::uint16_t shift = u16(data, 0x1E);
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) return std::nullopt;
    if (u16(data, 0x20) != 6) return std::nullopt;
    const std::size_t sector = std::size_t(1) << shift;
    if (data.size() < sector) return std::nullopt;
    const std::uint32_t mini_cutoff = u32(data, 0x38);
    if (mini_cutoff != 4096) return std::nullopt;

    CompoundFile file;
    file.data_ = data;
    file.sector_shift_ = shift;
    // Sector n starts at (n + 1) * sector size; a last sector cut short still counts, reads past the end fail.
    Sectors sectors((data.size() - 1) / sector);
    auto sector_bytes = [&](std::uint32_t s) -> std::optional<ByteView> {
        std::size_t at = (std::size_t(s) + 1) << shift;
        if (at + sector > data.size()) return std::nullopt;
        return data.subspan(at, sector);
    };
    const std::size_t per_sector = sector / 4;

    // The sectors of the allocation table: 109 in the header, the rest in a chain of their own.
    const std::uint32_t fat_count = u32(data, 0x2C);
    if (fat_count > sectors.count()) return std::nullopt;
    std::vector<std::uint32_t> fat_sectors;
    for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(u32(data, 0x4C + 4 * i));
    std::uint32_t difat = u32(data, 0x44);
    std::uint32_t difat_count = u32(data, 0x48);
    for (std::uint32_t n = 0; fat_sectors.size() < fat_count; ++n) {
        if (n >= difat_count || difat > kMaxRegular || !sectors.take(difat)) return std::nullopt;
        auto bytes = sector_bytes(difat);
        if (!bytes) return std::nullopt;
        for (std::size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_count; ++i)
            fat_sectors.push_back(u32(*bytes, 4 * i));
        difat = u32(*bytes, sector - 4);
    }
    std::vector<std::uint32_t> fat;
    fat.reserve(fat_sectors.size() * per_sector);
    for (auto s : fat_sectors) {
        if (s > kMaxRegular || !sectors.take(s)) return std::nullopt;
        auto bytes = sector_bytes(s);
        if (!bytes) return std::nullopt;
        for (std::size_t i = 0; i < per_sector; ++i) fat.push_back(u32(*bytes, 4 * i));
    }

    auto read_chain = [&](const std::vector<std::uint32_t>& chain, std::uint64_t size) -> std::optional<Bytes> {
        Bytes out;
        out.reserve(std::size_t(size));
        for (auto s : chain) {
            auto bytes = sector_bytes(s);
            std::size_t want = std::min<std::uint64_t>(sector, size - out.size());
            if (!bytes) {
                // Only the last sector may be cut short by the end of the file, and only past its data.
                std::size_t at = (std::size_t(s) + 1) << shift;
                if (at + want > data.size()) return std::nullopt;
                bytes = data.subspan(at, want);
            }
            out.insert(out.end(), bytes->begin(), bytes->begin() + want);
        }
        return out;
    };

    // The directory: 128-byte entries in its own chain.
    auto dir_chain = follow(fat, u32(data, 0x30), std::nullopt, sectors);
    if (!dir_chain || dir_chain->empty()) return std::nullopt;
    auto dir = read_chain(*dir_chain, std::uint64_t(dir_chain->size()) * sector);
    if (!dir) return std::nullopt;
    const std::size_t entry_count = dir->size() / 128;
    struct Raw {
        std::uint32_t left, right, child, start;
    };
    std::vector<Raw> raw(entry_count);
    file.entries_.resize(entry_count);
    for (std::size_t i = 0; i < entry_count; ++i) {
        ByteView e = ByteView(*dir).subspan(128 * i, 128);
        std::size_t name_bytes = u16(e, 0x40);
        Entry& entry = file.entries_[i];
        entry.type = e[0x42];
        if (name_bytes > 64 || name_bytes % 2 != 0) {
            if (entry.type != 0) return std::nullopt;
            name_bytes = 0;
        }
        entry.name = utf16le_to_utf8(e.subspan(0, name_bytes >= 2 ? name_bytes - 2 : 0));
        raw[i] = {u32(e, 0x44), u32(e, 0x48), u32(e, 0x4C), u32(e, 0x74)};
        entry.size = major == 3 ? u32(e, 0x78) : (std::uint64_t(u32(e, 0x7C)) << 32 | u32(e, 0x78));
    }
    if (entry_count == 0 || file.entries_[0].type != 5) return std::nullopt;

    // The tree: each storage's children form a tree of their own through the sibling links. Every entry
    // may be reached once; a second visit is a loop.
    std::vector<bool> seen(entry_count, false);
    seen[0] = true;
    std::vector<std::uint32_t> storages{0};
    while (!storages.empty()) {
        std::uint32_t parent = storages.back();
        storages.pop_back();
        std::vector<std::uint32_t> pending;
        if (raw[parent].child != kNoStream) pending.push_back(raw[parent].child);
        while (!pending.empty()) {
            std::uint32_t id = pending.back();
            pending.pop_back();
            if (id >= entry_count || seen[id]) return std::nullopt;
            seen[id] = true;
            Entry& entry = file.entries_[id];
            if (entry.type != 1 && entry.type != 2) return std::nullopt;
            file.entries_[parent].children.push_back(id);
            if (raw[id].left != kNoStream) pending.push_back(raw[id].left);
            if (raw[id].right != kNoStream) pending.push_back(raw[id].right);
            if (entry.type == 1) storages.push_back(id);
            else if (raw[id].child != kNoStream) return std::nullopt;
        }
        Entry& storage = file.entries_[parent];
        std::ranges::sort(storage.children);
        storage.by_name.reserve(storage.children.size());
        for (auto id : storage.children) storage.by_name.emplace_back(ascii_lowered(file.entries_[id].name), id);
        // Of equal names the lowest id stays first, as a walk in id order would find it.
        std::ranges::sort(storage.by_name);
    }

    // Streams: larger ones in regular sectors, smaller ones in the mini stream, which is the root's data.
    const std::uint64_t limit = data.size();
    auto sectors_for = [](std::uint64_t size, std::size_t unit) { return std::size_t((size + unit - 1) / unit); };
    Entry& root = file.entries_[0];
    if (root.size > limit) return std::nullopt;
    bool any_mini = false;
    for (std::size_t i = 1; i < entry_count; ++i) {
        Entry& e = file.entries_[i];
        if (!seen[i] || e.type != 2) continue;
        if (e.size > limit) return std::nullopt;
        if (e.size == 0) continue;
        if (e.size < mini_cutoff) {
            e.mini = true;
            any_mini = true;
            continue;
        }
        auto chain = follow(fat, raw[i].start, sectors_for(e.size, sector), sectors);
        if (!chain) return std::nullopt;
        // The data must lie inside the file; only the file's last sector may be short.
        const std::size_t last_at = (std::size_t(chain->back()) + 1) << shift;
        const std::size_t last_want = std::size_t(e.size - std::uint64_t(chain->size() - 1) * sector);
        for (std::size_t k = 0; k + 1 < chain->size(); ++k)
            if (!sector_bytes((*chain)[k])) return std::nullopt;
        if (last_at + last_want > data.size()) return std::nullopt;
        e.chain = std::move(*chain);
    }
    if (any_mini) {
        auto container_chain = follow(fat, raw[0].start, sectors_for(root.size, sector), sectors);
        if (!container_chain) return std::nullopt;
        auto container = read_chain(*container_chain, root.size);
        if (!container) return std::nullopt;
        file.mini_stream_ = std::move(*container);
        auto minifat_chain = follow(fat, u32(data, 0x3C), std::nullopt, sectors);
        if (!minifat_chain) return std::nullopt;
        std::vector<std::uint32_t> minifat;
        for (auto s : *minifat_chain) {
            auto bytes = sector_bytes(s);
            if (!bytes) return std::nullopt;
            for (std::size_t k = 0; k < per_sector; ++k) minifat.push_back(u32(*bytes, 4 * k));
        }
        // Mini sectors past the end of the mini stream do not exist.
        minifat.resize(std::min(minifat.size(), file.mini_stream_.size() / 64));
        Sectors minis(minifat.size());
        for (std::size_t i = 1; i < entry_count; ++i) {
            Entry& e = file.entries_[i];
            if (!e.mini) continue;
            auto chain = follow(minifat, raw[i].start, sectors_for(e.size, 64), minis);
            if (!chain) return std::nullopt;
            e.chain = std::move(*chain);
        }
    }
    return file;
}

const CompoundFile::Entry* CompoundFile::find(std::string_view path) const {
    const Entry* at = &entries_[0];
    while (!path.empty()) {
        if (path.front() != '/') return nullptr;
        path.remove_prefix(1);
        auto end = path.find('/');
        std::string_view name = path.substr(0, end);
        path = end == std::string_view::npos ? std::string_view() : path.substr(end);
        const std::string key = ascii_lowered(name);
        auto it = std::ranges::lower_bound(at->by_name, key, {}, &std::pair<std::string, std::uint32_t>::first);
        if (it == at->by_name.end() || it->first != key) return nullptr;
        at = &entries_[it->second];
    }
    return at;
}

std::optional<Bytes> CompoundFile::stream(std::string_view path) const {
    const Entry* e = find(path);
    if (!e || e->type != 2) return std::nullopt;
    Bytes out;
    out.reserve(std::size_t(e->size));
    const std::size_t unit = e->mini ? 64 : std::size_t(1) << sector_shift_;
    for (auto s : e->chain) {
        std::size_t want = std::min<std::uint64_t>(unit, e->size - out.size());
        const std::uint8_t* from = e->mini ? mini_stream_.data() + std::size_t(s) * 64
                                           : data_.data() + ((std::size_t(s) + 1) << sector_shift_);
        out.insert(out.end(), from, from + want);
    }
    return out;
}

std::vector<std::string> CompoundFile::child_storages(std::string_view path) const {
    std::vector<std::string> out;
    const Entry* e = find(path);
    if (!e || (e->type != 1 && e->type != 5)) return out;
    for (auto id : e->children)
        if (entries_[id].type == 1) out.push_back(entries_[id].name);
    return out;
}

}  // namespace vn::desktop
