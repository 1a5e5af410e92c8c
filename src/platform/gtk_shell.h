// The desktop shell backend: GTK 3 windows with one WebKitGTK web view each and a StatusNotifierItem
// tray icon. This header carries no GTK or WebKit include; the code lives in platform/gtk/, built as a
// module the program loads only when it takes the desktop shell (and linked into the engine tests).
//
// The engine cannot let a program answer https requests itself, so the pages of a registered scheme S
// live at "S://localhost/...". The backend translates both ways: everything above it sees only the
// canonical "https://S.localhost/..." form (request URIs, the Origin of the program's own pages, window
// URLs, navigations, new-window targets, cookie URLs).
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/window_core.h"

namespace vn::platform {

// "https://S.localhost/x" (or http, any case) -> "S://localhost/x"; any other URI unchanged.
std::string to_engine_uri(const std::vector<std::string>& schemes, const std::string& uri);
// "S://localhost/x" -> "https://S.localhost/x"; any other URI unchanged.
std::string from_engine_uri(const std::vector<std::string>& schemes, const std::string& uri);
// An Origin header the engine sent: exactly "S://localhost" becomes "https://S.localhost"; every other
// value stays as the engine sent it.
std::string from_engine_origin(const std::vector<std::string>& schemes, const std::string& origin);

struct GtkShellOptions {
    std::optional<RgbaImage> window_icon;  // every window's icon
    // Where the web views keep cookies, storage and cache; none: an ephemeral store in memory.
    std::optional<std::filesystem::path> data_folder;
    std::optional<std::filesystem::path> cache_folder;
    // The folder a download is proposed in; none: the user's download folder.
    std::optional<std::filesystem::path> download_folder;
    // Trust roots beside the system's for the pages' own connections: PEM files, and folders of them.
    std::vector<std::filesystem::path> trust_roots;
};

// The trust roots the program's own connections take besides the system's: SSL_CERT_FILE, and each folder
// of SSL_CERT_DIR (separated by ":"), where set.
std::vector<std::filesystem::path> environment_trust_roots(const EnvReader& env = read_environment);

// True when a graphical session is there: WAYLAND_DISPLAY or DISPLAY set and not empty.
bool display_available();

// Loads the desktop shell module that lies beside the running program and makes its shell, so that a start
// without a desktop (the pipe shell, a second start handing over) never loads GTK and WebKit. The module
// stays loaded: GTK cannot be unloaded. Call on the thread that will run the loop.
Result<ShellPtr> load_gtk_shell(GtkShellOptions options);

// The module's one entry point, looked up under the name kGtkShellEntry.
using GtkShellEntry = Result<ShellPtr> (*)(GtkShellOptions options);
inline constexpr const char* kGtkShellEntry = "varnelo_gtk_shell_create";

// A window of the desktop shell: its widget and web view live in platform/gtk.
struct GtkWindowViews;
struct GtkWindowRecord : WindowRecord {
    std::shared_ptr<GtkWindowViews> views;
};

class GtkShell : public WindowCore<GtkWindowRecord> {
public:
    // Fails when GTK cannot open the display. Call on the thread that will run the loop.
    static Result<std::shared_ptr<GtkShell>> create(GtkShellOptions options = {});
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    int run(std::function<void()> on_ready) override;
    void exit(int code) override;
    void post_to_main(std::function<void()> task) override;
    bool on_main_thread() const override;

    void register_scheme(const std::string& name, SchemeHandler handler) override;
    // The address the web view shows now.
    std::optional<std::string> window_url(const std::string& label) override;
    Result<std::vector<Cookie>> get_cookies(const std::string& label, const std::string& url) override;
    // Off the main thread these wait until the engine has done it.
    Status delete_cookie(const std::string& label, const Cookie& cookie) override;
    Status clear_browsing_data(const std::string& label) override;
    // While a StatusNotifierWatcher is on the bus and says a host is registered. The item's Activate (a
    // left click) reaches the click handler as a left click.
    bool tray_shown() override;
    // The token goes with the first show or focus of a window (gtk_window_set_startup_id); one no window
    // took ends its sequence all the same.
    void with_startup_id(const std::string& startup_id, const std::function<void()>& bring_forward) override;

    // Beyond the common interface.
    // Runs `body` as the body of an async function in the window's page and waits for its settled value,
    // as JSON text (a rejection is an error). Not on the main thread.
    Result<std::string> call_script(const std::string& label, const std::string& body);
    // Asks the window to close as its title bar's close button does: the window event handler decides.
    Status request_close(const std::string& label);
    bool window_visible(const std::string& label);
    // Called on the main thread whenever tray_shown changes, with its new value.
    void set_tray_host_handler(std::function<void(bool shown)> handler);
    // Called on the main thread whenever a page of the window has finished loading, with its address.
    void set_load_handler(const std::string& label, std::function<void(const std::string& url)> handler);

protected:
    Status open_window(GtkWindowRecord& window, GtkWindowRecord* asker) override;
    // The task bar has no count badge on Linux: a badge is accepted and not shown.
    Status carry_out(GtkWindowRecord& window, const WindowChange& change) override;
    void last_window_closed() override;
    // Under a StatusNotifierItem the desktop opens the menu on a click itself: the menu handler gets
    // every choice, the click handler the item's Activate (a left click) as a left click.
    Status show_tray(const TraySpec& spec) override;
    Status show_tray_tooltip(const std::string& id, const std::string& tooltip) override;

private:
    struct Impl;
    friend struct GtkWindowViews;
    explicit GtkShell(GtkShellOptions options);
    void release_windows();
    std::shared_ptr<Impl> impl_;
};

}  // namespace vn::platform
