// A shell for the scheme tests that only keeps managed state; every window, tray and cookie operation
// is a no-op. Requests are handed to spawn_ui_request by the test itself.
#pragma once
#include "platform/shell.h"

namespace vn::test {

// Operations return at once and record nothing, so a test can call code that needs a Shell without
// an event loop. What the tests use is the state handling inherited from Shell, such as manage.
class SchemeOnlyShell : public platform::Shell {
public:
    // Returns at once and never calls the callback it is given.
    int run(std::function<void()>) override { return 0; }
    void exit(int) override {}
    // Runs the task inside the call, on the caller's thread. A caller holding a non-recursive lock
    // that the task also takes would deadlock here.
    void post_to_main(std::function<void()> task) override { task(); }
    // True on every thread, which agrees with post_to_main running tasks in place.
    bool on_main_thread() const override { return true; }
    void register_scheme(const std::string&, platform::SchemeHandler) override {}
    Status create_window(const platform::WindowSpec&) override { return ok(); }
    // Stays false even after create_window has reported success, because no window is kept;
    // window_labels and window_url agree with that.
    bool has_window(const std::string&) override { return false; }
    std::vector<std::string> window_labels() override { return {}; }
    std::optional<std::string> window_url(const std::string&) override { return std::nullopt; }
    Status show_window(const std::string&) override { return ok(); }
    Status hide_window(const std::string&) override { return ok(); }
    Status unminimize_window(const std::string&) override { return ok(); }
    Status focus_window(const std::string&) override { return ok(); }
    Status close_window(const std::string&) override { return ok(); }
    Status set_window_title(const std::string&, const std::string&) override { return ok(); }
    Status set_badge(const std::string&, std::optional<std::uint32_t>) override { return ok(); }
    Status navigate(const std::string&, const std::string&) override { return ok(); }
    Status eval_script(const std::string&, const std::string&) override { return ok(); }
    // The empty list is a success, so callers see a window without cookies and not an error.
    Result<std::vector<platform::Cookie>> get_cookies(const std::string&, const std::string&) override {
        return std::vector<platform::Cookie>{};
    }
    Status delete_cookie(const std::string&, const platform::Cookie&) override { return ok(); }
    Status clear_browsing_data(const std::string&) override { return ok(); }
    void set_navigation_handler(const std::string&, platform::NavigationHandler) override {}
    void set_new_window_handler(const std::string&, platform::NewWindowHandler) override {}
    void set_download_handler(const std::string&, platform::DownloadHandler) override {}
    void set_window_event_handler(const std::string&, platform::WindowEventHandler) override {}
    Status create_tray(const platform::TraySpec&) override { return ok(); }
    Status set_tray_tooltip(const std::string&, const std::string&) override { return ok(); }
    void set_tray_click_handler(platform::TrayClickHandler) override {}
    void set_tray_menu_handler(platform::TrayMenuHandler) override {}
};

}  // namespace vn::test
