// The desktop operations that the local API and the background tasks call: one interface, held in State
// behind "Schale". State starts with the do-nothing set; start-up installs the desktop one once.
// Every operation may be called on any thread and reports no failure to its caller.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/json.h"
#include "state/notice.h"

namespace vn {

// The slot order is fixed: callers and both implementations follow it.
class DesktopHooks {
public:
    virtual ~DesktopHooks() = default;

    virtual void show_toast(Notice notice) = 0;                       // 0
    virtual bool notification_permission() = 0;                      // 1
    virtual void set_taskbar_badge(std::uint32_t count) = 0;          // 2: 0 removes the badge
    virtual void signal_app_events() = 0;                             // 3: wakes the page
    virtual bool is_autostart_enabled() = 0;                          // 4
    virtual void set_autostart(bool on) = 0;                          // 5
    virtual bool is_default_mail_client() = 0;                        // 6
    virtual void make_default_mail_client() = 0;                      // 7
    // 8 and 9 give pending operations that own what they need: they stay valid after the caller has
    // dropped its reference to the hooks.
    virtual asio::awaitable<json> start_update_check(std::string channel) = 0;  // 8
    virtual asio::awaitable<json> start_update_install() = 0;                   // 9
    virtual void spawn_open_external(std::string url) = 0;                      // 10
    virtual void set_all_window_titles(std::optional<std::string> label) = 0;   // 11
    virtual void clear_all_browsing_data() = 0;                                 // 12
};

// What State holds until start-up installs the desktop set: queries answer false (the permission true),
// actions do nothing, the update check yields {"available":false} and the install {"ok":false}.
class InertDesktopHooks final : public DesktopHooks {
public:
    void show_toast(Notice notice) override;
    bool notification_permission() override;
    void set_taskbar_badge(std::uint32_t count) override;
    void signal_app_events() override;
    bool is_autostart_enabled() override;
    void set_autostart(bool on) override;
    bool is_default_mail_client() override;
    void make_default_mail_client() override;
    asio::awaitable<json> start_update_check(std::string channel) override;
    asio::awaitable<json> start_update_install() override;
    void spawn_open_external(std::string url) override;
    void set_all_window_titles(std::optional<std::string> label) override;
    void clear_all_browsing_data() override;
};

struct State;

// A counted reference to the current desktop operations, taken under the read lock and used after it.
std::shared_ptr<DesktopHooks> get_desktop_hooks(State& state);

// Puts the desktop set in place of the do-nothing one (start-up, once).
void install_desktop_hooks(State& state, std::shared_ptr<DesktopHooks> hooks);

}  // namespace vn
