/*
 * A link with an accepted scheme is queued for a pool of at most four detached threads, each of
 * which asks the launcher for the default browser and, if that fails, tries its second way. The
 * caller checks, reports and queues, so the outcome of a launch reaches the diagnostic sink and
 * not the caller. Callers and pool threads share the sink through an atomic shared pointer, and
 * the queue and thread counts through the pool's mutex.
 */
#include "desktop/open_external.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/fail_fast.h"
#include "common/threads.h"

namespace vn::desktop {

namespace {

using Sink = std::function<void(const std::string&)>;
std::atomic<std::shared_ptr<const Sink>> g_sink;

void say(const std::string& line) {
    // The loaded pointer keeps this sink alive during the call, even if another thread stores a
    // new one meanwhile.
    if (auto sink = g_sink.load(); sink && *sink) (*sink)(line);
}

// A few threads open the links one after another; more links than threads wait their turn, so a burst
// of links starts a bounded number of threads and openers at once.
class OpenerPool {
public:
    static constexpr size_t kThreads = 4;

    void run(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(task));
        if (idle_ == 0 && threads_ < kThreads) {
            ++threads_;
            lock.unlock();
            // The new thread is given no task directly: it takes its work from the queue, where
            // this task already lies.
            start_thread("Thread fuer Link", [this] { work(); }).detach();
            return;
        }
        lock.unlock();
        wake_.notify_one();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [&] { return !queue_.empty(); });
            --idle_;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            // Frees what the task captured before the mutex is taken again, so those destructors
            // do not run under the lock and nothing is held while the thread waits.
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    size_t threads_ = 0;
    size_t idle_ = 0;
};

// Never destroyed: its threads live as long as the process.
OpenerPool& opener_pool() {
    static OpenerPool* pool = new OpenerPool();
    return *pool;
}

}  // namespace

void set_open_external_diagnostics(std::function<void(const std::string&)> sink) {
    g_sink.store(std::make_shared<const Sink>(std::move(sink)));
}

void open_external(LauncherPtr launcher, const Url& url) {
    if (url.scheme() != "http" && url.scheme() != "https") {
        say("nach aussen abgelehnt, Schema " + url.scheme());
        return;
    }
    if (!launcher) fail_fast("Oeffner: kein Oeffner eingerichtet");
    say("nach aussen " + url.host().value_or("?"));
    std::string text = url.href();
    // Taken on the calling thread and moved into the task, so the hold also covers the time in the
    // queue and lasts until both attempts are over.
    auto hold = launcher->hold_until_opened();
    opener_pool().run([launcher = std::move(launcher), text = std::move(text), hold = std::move(hold)] {
        auto opened = launcher->open_default(text);
        if (opened) return;
        say("Browser fehlgeschlagen: " + opened.error().text());
        auto second = launcher->open_fallback(text);
        say(std::string("zweiter Weg: ") + (second ? "gestartet" : "fehlgeschlagen"));
    });
}

void spawn_open_external(LauncherPtr launcher, const std::string& text) {
    auto url = Url::parse(text);
    if (!url) return;
    open_external(std::move(launcher), *url);
}

}  // namespace vn::desktop
