// One desktop for the whole engine test program: a virtual X server, a private session bus with a
// stand-in StatusNotifierWatcher on it (it learns who shows a tray icon), a fake Varnelo server, and the
// program's setup step running in this process on a GtkShell whose loop has a thread of its own.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../e2e_gateway/program_driver.h"
#include "common/json.h"
#include "fakes/varnelo_server.h"
#include "platform/file_revealer.h"
#include "platform/gtk_shell.h"
#include "platform/launcher.h"

namespace vn {
class Runtime;
}

namespace vn::test {

inline constexpr auto kEngineWait = std::chrono::seconds(60);  // a safety net against a hanging test, not a measure

// Values that arrive on the shell's thread, waited for on the test's.
template <class T>
class Arrivals {
public:
    void add(T value) {
        {
            std::lock_guard lock(mutex_);
            values_.push_back(std::move(value));
        }
        changed_.notify_all();
    }
    // Waits until one value satisfies `pred`; false after the safety limit.
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kEngineWait, [&] { return std::ranges::any_of(values_, pred); });
    }
    bool wait_for(const T& value) {
        return wait([&](const T& v) { return v == value; });
    }
    std::vector<T> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};

// One request of a web view to the program's scheme, as the shell handed it over, and the status of
// its answer (0 while it has none).
struct SchemeExchange {
    platform::SchemeRequest request;
    int status = 0;
};

// The file manager as the program's downloads meet it: what it was asked to show, waited for.
class RevealedFiles final : public platform::FileRevealer {
public:
    Status show_file(const std::filesystem::path& file) override {
        calls.add("show " + file.string());
        return ok();
    }
    Status open_folder(const std::filesystem::path& folder) override {
        calls.add("open " + folder.string());
        return ok();
    }
    Arrivals<std::string> calls;
};

class DesktopSession : public ::testing::Environment {
public:
    static DesktopSession& get();

    void SetUp() override;
    void TearDown() override;

    platform::GtkShell& shell() { return *shell_; }
    // The program's shared state: its "background" flag, and an event pushed to the page.
    bool background();
    void push_app_event(json event);
    FakeVarneloServer& server() { return server_; }
    // The program's opener of links and its file manager: stand-ins, so nothing leaves the test.
    platform::MemoryLauncher& launcher() { return *launcher_; }
    RevealedFiles& revealer() { return *revealer_; }
    const ProgramHome& home() const { return *home_; }
    std::filesystem::path download_folder() const { return root_ / "downloads"; }
    const std::string& bus_address() const { return bus_address_; }
    const std::filesystem::path& root() const { return root_.path(); }

    // Requests of the web views to the program's scheme whose URI contains `part`, with their answers.
    std::vector<SchemeExchange> exchanges(const std::string& part);

    // The tray icons registered with the watcher so far: (bus name of the sender, the item it named).
    std::vector<std::pair<std::string, std::string>> tray_items();
    // Waits until `pred` holds for the registered tray items (bounded).
    bool wait_tray(const std::function<bool(const std::vector<std::pair<std::string, std::string>>&)>& pred);
    void tray_registered(std::string sender, std::string item);

private:
    TempDir root_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> bus_;
    std::string bus_address_;
    std::unique_ptr<ProgramHome> home_;
    FakeVarneloServer server_;
    std::shared_ptr<platform::MemoryLauncher> launcher_ = std::make_shared<platform::MemoryLauncher>();
    std::shared_ptr<RevealedFiles> revealer_ = std::make_shared<RevealedFiles>();
    std::shared_ptr<platform::GtkShell> shell_;
    std::shared_ptr<Runtime> runtime_;
    std::thread loop_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<SchemeExchange>> exchanges_;
    std::vector<std::pair<std::string, std::string>> tray_items_;
};

}  // namespace vn::test
