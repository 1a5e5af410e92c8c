// A reader of OLE compound files (the container of Outlook item files) held in memory. The file is
// hostile input: every structure is checked once when it is opened, and a fault (a sector chain that
// loops, points past the end or is too short for its stream, a directory tree that loops, a sector used
// twice, two children of a storage under one name) refuses the whole file instead of being followed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace vn::desktop {

class CompoundFile {
public:
    // None for anything that is not a sound compound file (also fewer than 512 bytes, a wrong signature).
    // The data must outlive the file: streams are read from it.
    static std::optional<CompoundFile> open(ByteView data);

    // Paths are "" for the root and "/name/name" below it; names compare with ASCII case ignored.
    std::optional<Bytes> stream(std::string_view path) const;
    // The names of the storages (not streams) directly inside a storage.
    std::vector<std::string> child_storages(std::string_view path) const;

private:
    struct Entry {
        std::string name;  // UTF-8
        std::uint8_t type = 0;  // 1 storage, 2 stream, 5 root
        std::uint64_t size = 0;
        bool mini = false;                 // its data lies in the mini stream
        std::vector<std::uint32_t> chain;  // sectors (or mini sectors) holding its data, in order
        std::vector<std::uint32_t> children;  // entry ids, in id order
        // (ASCII lower-cased name, id) of the children, sorted: a path step is a search, not a walk
        // over every sibling (a message's storage holds one child per recipient and attachment).
        std::vector<std::pair<std::string, std::uint32_t>> by_name;
    };
    class Opener;  // the checks open makes
    CompoundFile() = default;
    const Entry* find(std::string_view path) const;

    ByteView data_;
    std::uint32_t sector_shift_ = 9;
    std::vector<Entry> entries_;
    Bytes mini_stream_;
};

}  // namespace vn::desktop
