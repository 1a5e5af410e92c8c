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

// The checks of open, structure by structure, over one file's bytes; each false refuses the file.
class CompoundFile::Opener {
public:
    explicit Opener(ByteView data) : data_(data) {}

    std::optional<CompoundFile> open() {
        if (!read_header() || !read_allocation_table() || !read_directory() || !link_tree() || !place_streams() ||
            !place_mini_streams())
            return std::nullopt;
        return std::move(file_);
    }

private:
    // The fixed header: a version 3 file has 512-byte sectors, a version 4 file 4096-byte ones.
    bool read_header() {
        if (data_.size() < 512 || std::memcmp(data_.data(), kSignature, 8) != 0) return false;
        if (u16(data_, 0x1C) != 0xFFFE) return false;
        major_ = u16(data_, 0x1A);
        shift_ = u16(data_, 0x1E);
        if (!((major_ == 3 && shift_ == 9) || (major_ == 4 && shift_ == 12))) return false;
        if (u16(data_, 0x20) != 6) return false;
        sector_ = std::size_t(1) << shift_;
        if (data_.size() < sector_) return false;
        mini_cutoff_ = u32(data_, 0x38);
        if (mini_cutoff_ != 4096) return false;
        file_.data_ = data_;
        file_.sector_shift_ = shift_;
        // Sector n starts at (n + 1) * sector size; a last sector cut short still counts, reads past the end fail.
        sectors_ = Sectors((data_.size() - 1) / sector_);
        per_sector_ = sector_ / 4;
        return true;
    }

    std::optional<ByteView> sector_bytes(std::uint32_t s) const {
        std::size_t at = (std::size_t(s) + 1) << shift_;
        if (at + sector_ > data_.size()) return std::nullopt;
        return data_.subspan(at, sector_);
    }

    // The first `size` bytes of a chain's sectors.
    std::optional<Bytes> read_chain(const std::vector<std::uint32_t>& chain, std::uint64_t size) const {
        Bytes out;
        out.reserve(std::size_t(size));
        for (auto s : chain) {
            auto bytes = sector_bytes(s);
            std::size_t want = std::min<std::uint64_t>(sector_, size - out.size());
            if (!bytes) {
                // Only the last sector may be cut short by the end of the file, and only past its data.
                std::size_t at = (std::size_t(s) + 1) << shift_;
                if (at + want > data_.size()) return std::nullopt;
                bytes = data_.subspan(at, want);
            }
            out.insert(out.end(), bytes->begin(), bytes->begin() + want);
        }
        return out;
    }

    // The links that a table's sectors hold, one after another.
    bool append_table(const std::vector<std::uint32_t>& table_sectors, std::vector<std::uint32_t>& table) const {
        for (auto s : table_sectors) {
            auto bytes = sector_bytes(s);
            if (!bytes) return false;
            for (std::size_t i = 0; i < per_sector_; ++i) table.push_back(u32(*bytes, 4 * i));
        }
        return true;
    }

    // The sectors of the allocation table: 109 in the header, the rest in a chain of their own.
    bool read_allocation_table() {
        const std::uint32_t fat_count = u32(data_, 0x2C);
        if (fat_count > sectors_.count()) return false;
        std::vector<std::uint32_t> fat_sectors;
        for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(u32(data_, 0x4C + 4 * i));
        std::uint32_t difat = u32(data_, 0x44);
        std::uint32_t difat_count = u32(data_, 0x48);
        for (std::uint32_t n = 0; fat_sectors.size() < fat_count; ++n) {
            if (n >= difat_count || difat > kMaxRegular || !sectors_.take(difat)) return false;
            auto bytes = sector_bytes(difat);
            if (!bytes) return false;
            for (std::size_t i = 0; i + 1 < per_sector_ && fat_sectors.size() < fat_count; ++i)
                fat_sectors.push_back(u32(*bytes, 4 * i));
            difat = u32(*bytes, sector_ - 4);
        }
        fat_.reserve(fat_sectors.size() * per_sector_);
        for (auto s : fat_sectors)
            if (s > kMaxRegular || !sectors_.take(s)) return false;
        return append_table(fat_sectors, fat_);
    }

    // The directory: 128-byte entries in its own chain; the first is the root.
    bool read_directory() {
        auto dir_chain = follow(fat_, u32(data_, 0x30), std::nullopt, sectors_);
        if (!dir_chain || dir_chain->empty()) return false;
        auto dir = read_chain(*dir_chain, std::uint64_t(dir_chain->size()) * sector_);
        if (!dir) return false;
        const std::size_t entry_count = dir->size() / 128;
        links_.resize(entry_count);
        file_.entries_.resize(entry_count);
        for (std::size_t i = 0; i < entry_count; ++i) {
            ByteView e = ByteView(*dir).subspan(128 * i, 128);
            std::size_t name_bytes = u16(e, 0x40);
            Entry& entry = file_.entries_[i];
            entry.type = e[0x42];
            if (name_bytes > 64 || name_bytes % 2 != 0) {
                if (entry.type != 0) return false;
                name_bytes = 0;
            }
            entry.name = utf16le_to_utf8(e.subspan(0, name_bytes >= 2 ? name_bytes - 2 : 0));
            links_[i] = {u32(e, 0x44), u32(e, 0x48), u32(e, 0x4C), u32(e, 0x74)};
            entry.size = major_ == 3 ? u32(e, 0x78) : (std::uint64_t(u32(e, 0x7C)) << 32 | u32(e, 0x78));
        }
        return entry_count != 0 && file_.entries_[0].type == 5;
    }

    // The tree: each storage's children form a tree of their own through the sibling links. Every entry
    // may be reached once; a second visit is a loop.
    bool link_tree() {
        const std::size_t entry_count = links_.size();
        std::vector<Entry>& entries = file_.entries_;
        seen_.assign(entry_count, false);
        seen_[0] = true;
        std::vector<std::uint32_t> storages{0};
        while (!storages.empty()) {
            std::uint32_t parent = storages.back();
            storages.pop_back();
            std::vector<std::uint32_t> pending;
            if (links_[parent].child != kNoStream) pending.push_back(links_[parent].child);
            while (!pending.empty()) {
                std::uint32_t id = pending.back();
                pending.pop_back();
                if (id >= entry_count || seen_[id]) return false;
                seen_[id] = true;
                Entry& entry = entries[id];
                if (entry.type != 1 && entry.type != 2) return false;
                entries[parent].children.push_back(id);
                if (links_[id].left != kNoStream) pending.push_back(links_[id].left);
                if (links_[id].right != kNoStream) pending.push_back(links_[id].right);
                if (entry.type == 1) storages.push_back(id);
                else if (links_[id].child != kNoStream) return false;
            }
            Entry& storage = entries[parent];
            std::ranges::sort(storage.children);
            storage.by_name.reserve(storage.children.size());
            for (auto id : storage.children) storage.by_name.emplace_back(ascii_lowered(entries[id].name), id);
            std::ranges::sort(storage.by_name);
            // Two children that one path names (equal but for ASCII case, or alike once decoded) are a
            // fault: the second could only be reached as the first, and a reader that lists a storage and
            // opens each child by its name would read the first once per name, so that many such entries
            // of a few bytes would stand for many copies of one large stream.
            if (std::ranges::adjacent_find(storage.by_name, {}, &std::pair<std::string, std::uint32_t>::first) !=
                storage.by_name.end())
                return false;
        }
        return true;
    }

    static std::size_t sectors_for(std::uint64_t size, std::size_t unit) { return std::size_t((size + unit - 1) / unit); }

    // Streams: larger ones in regular sectors, smaller ones in the mini stream, which is the root's data.
    bool place_streams() {
        const std::uint64_t limit = data_.size();
        if (file_.entries_[0].size > limit) return false;
        for (std::size_t i = 1; i < links_.size(); ++i) {
            Entry& e = file_.entries_[i];
            if (!seen_[i] || e.type != 2) continue;
            if (e.size > limit) return false;
            if (e.size == 0) continue;
            if (e.size < mini_cutoff_) {
                e.mini = true;
                any_mini_ = true;
                continue;
            }
            auto chain = follow(fat_, links_[i].start, sectors_for(e.size, sector_), sectors_);
            if (!chain) return false;
            // The data must lie inside the file; only the file's last sector may be short.
            const std::size_t last_at = (std::size_t(chain->back()) + 1) << shift_;
            const std::size_t last_want = std::size_t(e.size - std::uint64_t(chain->size() - 1) * sector_);
            for (std::size_t k = 0; k + 1 < chain->size(); ++k)
                if (!sector_bytes((*chain)[k])) return false;
            if (last_at + last_want > data_.size()) return false;
            e.chain = std::move(*chain);
        }
        return true;
    }

    // The mini stream and its own allocation table, read only when a stream lies there.
    bool place_mini_streams() {
        if (!any_mini_) return true;
        const Entry& root = file_.entries_[0];
        auto container_chain = follow(fat_, links_[0].start, sectors_for(root.size, sector_), sectors_);
        if (!container_chain) return false;
        auto container = read_chain(*container_chain, root.size);
        if (!container) return false;
        file_.mini_stream_ = std::move(*container);
        auto minifat_chain = follow(fat_, u32(data_, 0x3C), std::nullopt, sectors_);
        if (!minifat_chain) return false;
        std::vector<std::uint32_t> minifat;
        if (!append_table(*minifat_chain, minifat)) return false;
        // Mini sectors past the end of the mini stream do not exist.
        minifat.resize(std::min(minifat.size(), file_.mini_stream_.size() / 64));
        Sectors minis(minifat.size());
        for (std::size_t i = 1; i < links_.size(); ++i) {
            Entry& e = file_.entries_[i];
            if (!e.mini) continue;
            auto chain = follow(minifat, links_[i].start, sectors_for(e.size, 64), minis);
            if (!chain) return false;
            e.chain = std::move(*chain);
        }
        return true;
    }

    // The tree links and the first sector of one directory entry.
    struct Links {
        std::uint32_t left, right, child, start;
    };

    ByteView data_;
    std::uint16_t major_ = 0;
    std::uint16_t shift_ = 0;
    std::size_t sector_ = 0;
    std::size_t per_sector_ = 0;
    std::uint32_t mini_cutoff_ = 0;
    Sectors sectors_{0};
    std::vector<std::uint32_t> fat_;
    std::vector<Links> links_;
    std::vector<bool> seen_;  // the entries the tree reaches
    bool any_mini_ = false;
    CompoundFile file_;
};

std::optional<CompoundFile> CompoundFile::open(ByteView data) { return Opener(data).open(); }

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
