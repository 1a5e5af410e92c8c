// Desktop hooks for tests that count the wake-ups, title changes and browsing-data clears they were asked for.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "state/desktop_hooks.h"

namespace vn::test {

class RecordingHooks : public DesktopHooks {
public:
    std::atomic<int> signals{0};
    std::atomic<int> browsing_data_cleared{0};
    std::function<void()> on_signal;  // runs inside signal_app_events
    std::mutex titles_mutex;
    std::vector<std::optional<std::string>> titles;  // the labels of set_all_window_titles, in order
    std::vector<std::uint32_t> badges;                // every set_taskbar_badge count, in order
    std::atomic<int> default_mail_made{0};
    std::vector<std::string> update_channels;         // the channels of start_update_check

    std::vector<Notice> toasts;  // every show_toast, in order (under titles_mutex)

    void show_toast(Notice notice) override {
        std::lock_guard lock(titles_mutex);
        toasts.push_back(std::move(notice));
    }
    bool notification_permission() override { return true; }
    void set_taskbar_badge(std::uint32_t count) override {
        std::lock_guard lock(titles_mutex);
        badges.push_back(count);
    }
    void signal_app_events() override {
        ++signals;
        if (on_signal) on_signal();
    }
    bool is_autostart_enabled() override { return false; }
    void set_autostart(bool) override {}
    bool is_default_mail_client() override { return false; }
    void make_default_mail_client() override { ++default_mail_made; }
    asio::awaitable<json> start_update_check(std::string channel) override {
        {
            std::lock_guard lock(titles_mutex);
            update_channels.push_back(channel);
        }
        co_return json{{"available", false}};
    }
    asio::awaitable<json> start_update_install() override { co_return json::object(); }
    void spawn_open_external(std::string) override {}
    void set_all_window_titles(std::optional<std::string> label) override {
        std::lock_guard lock(titles_mutex);
        titles.push_back(std::move(label));
    }
    void clear_all_browsing_data() override { ++browsing_data_cleared; }
};

}  // namespace vn::test
