// Checkpoints of offline.db's write-ahead log taken off the writers' path: a commit that leaves the log
// past a threshold wakes a thread of the store's own, which copies the log into the file on a connection
// of its own while the writers go on. A commit is durable once its log frames are synced; the checkpoint
// only keeps the log short, so a commit never waits for the copy of what earlier commits wrote.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "store/database.h"

namespace vn::store {

class WalCheckpoints {
public:
    // Frames in the log past which a commit asks for a checkpoint (the engine's own default), and past
    // which the committing writer takes one itself, restarting the log: the bound that holds when the
    // thread cannot keep up or a reader keeps the log from being reused.
    static constexpr int kFrames = 1000;
    static constexpr int kMostFrames = 16384;
    // The bytes a log that was restarted is cut back to.
    static constexpr std::int64_t kKeptLogBytes = std::int64_t(64) << 20;

    // Takes over the checkpoints of `writer` (which must outlive this object), with a connection of its
    // own to `path`; when that cannot be opened, the writer checkpoints on its commits as the engine does.
    // Tests give smaller thresholds.
    WalCheckpoints(Database& writer, const std::filesystem::path& path, int ask_at = kFrames, int most = kMostFrames);
    ~WalCheckpoints();
    WalCheckpoints(const WalCheckpoints&) = delete;
    WalCheckpoints& operator=(const WalCheckpoints&) = delete;

    // Returns once no checkpoint is asked for or under way (tests, and a store about to close).
    void wait_idle();
    // Checkpoints taken by the thread so far.
    std::uint64_t taken();

private:
    static int on_commit(void* self, sqlite3* db, const char* name, int frames);
    void run();

    sqlite3* writer_ = nullptr;
    const int ask_at_, most_;
    std::optional<Database> own_;
    std::mutex lock_;
    std::condition_variable wake_, idle_;
    bool asked_ = false, running_ = false, stopping_ = false;
    std::uint64_t taken_ = 0;
    std::thread thread_;
};

}  // namespace vn::store
