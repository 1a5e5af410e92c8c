#include "store/wal_checkpoints.h"

#include <sqlite3.h>

#include <string>

#include "common/log.h"

namespace vn::store {

WalCheckpoints::WalCheckpoints(Database& writer, const std::filesystem::path& path, int ask_at, int most)
    : writer_(writer.handle()), ask_at_(ask_at), most_(most) {
    if (!writer_) return;
    // A restarted log keeps at most this much of its file; one larger answer grows it again for a while.
    // Straight to the engine: a fault armed on the writer for a test counts the store's own statements.
    const std::string limit = "pragma journal_size_limit=" + std::to_string(kKeptLogBytes);
    (void)sqlite3_exec(writer_, limit.c_str(), nullptr, nullptr, nullptr);
    auto own = Database::open(path);
    if (!own) {
        log_line("store: the log is checkpointed on the writer's commits: " + own.error().text());
        sqlite3_wal_autocheckpoint(writer_, ask_at_);
        return;
    }
    own_ = std::move(*own);
    // The hook takes the place of the engine's own checkpoint on commit.
    sqlite3_wal_hook(writer_, &WalCheckpoints::on_commit, this);
    thread_ = std::thread([this] { run(); });
}

WalCheckpoints::~WalCheckpoints() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    sqlite3_wal_hook(writer_, nullptr, nullptr);
}

int WalCheckpoints::on_commit(void* self, sqlite3* db, const char* name, int frames) {
    auto& me = *static_cast<WalCheckpoints*>(self);
    if (frames >= me.most_) {
        // The log passed its bound: the writer lets the thread's copy end, copies the rest and waits
        // (within its busy time) for the readers of the old frames, so that the next commit starts the
        // log over.
        me.wait_idle();
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        return SQLITE_OK;
    }
    if (frames >= me.ask_at_) {
        {
            std::lock_guard hold(me.lock_);
            me.asked_ = true;
        }
        me.wake_.notify_one();
    }
    return SQLITE_OK;
}

void WalCheckpoints::run() {
    std::unique_lock hold(lock_);
    for (;;) {
        wake_.wait(hold, [&] { return asked_ || stopping_; });
        if (stopping_) break;
        asked_ = false;
        running_ = true;
        hold.unlock();
        // Passive: it copies what no reader still needs and never waits for a writer or a reader.
        (void)sqlite3_wal_checkpoint_v2(own_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        hold.lock();
        running_ = false;
        ++taken_;
        idle_.notify_all();
    }
    running_ = false;
    idle_.notify_all();
}

void WalCheckpoints::wait_idle() {
    std::unique_lock hold(lock_);
    idle_.wait(hold, [&] { return (!asked_ && !running_) || !thread_.joinable() || stopping_; });
}

std::uint64_t WalCheckpoints::taken() {
    std::lock_guard hold(lock_);
    return taken_;
}

}  // namespace vn::store
