// One desktop for the whole engine test program: a virtual X server, a private session bus with a
// stand-in StatusNotifierWatcher on it (it learns who shows a tray icon), a fake Varnelo server, and the
// program's setup step running in this process on a GtkShell whose loop has a thread of its own.
#pragma once
#include <gtest/gtest.h>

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
#include "platform/gtk_shell.h"

namespace vn {
class Runtime;
}

namespace vn::test {

// One request of a web view to the program's scheme, as the shell handed it over, and the status of
// its answer (0 while it has none).
struct SchemeExchange {
    platform::SchemeRequest request;
    int status = 0;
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
    std::shared_ptr<platform::GtkShell> shell_;
    std::shared_ptr<Runtime> runtime_;
    std::thread loop_;
    std::promise<void> loop_ended_;  // set when the loop thread leaves, whichever way

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<SchemeExchange>> exchanges_;
    std::vector<std::pair<std::string, std::string>> tray_items_;
};

}  // namespace vn::test
