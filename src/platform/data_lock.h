// The lock that makes one program the only one on a data folder: it is held (flock on "varnelo.lock"
// beside offline.db) for the program's life and names the holder's single-instance socket, so that a
// second start on the same data, even one whose runtime folder differs, can hand over to the holder.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>

#include "common/result.h"

namespace vn::platform {

class DataFolderLock {
public:
    // Takes the lock on `folder` (created 0700 when missing) and records `socket` in it. Fails with the
    // code "held" when another program holds it, the holder's socket then in `holder_socket`.
    static Result<std::unique_ptr<DataFolderLock>> take(const std::filesystem::path& folder,
                                                        const std::filesystem::path& socket,
                                                        std::optional<std::filesystem::path>* holder_socket = nullptr);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

private:
    explicit DataFolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace vn::platform
