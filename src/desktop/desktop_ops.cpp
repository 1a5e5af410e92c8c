/*
 * Carries out the program's desktop actions: toasts, badge, titles, autostart, mail handler
 * registration, updates and opening links. Window work goes to the shell's main thread in closures
 * that hold the shell by reference, so the shell must outlive them. Toasts and launcher counts go
 * through run_detached when it is set and otherwise run in place. Notifier, session, registry and
 * updater may be absent: their steps are then skipped, answered with false or, for updates, passed
 * to inert_.
 */
#include "desktop/desktop_ops.h"

#include <cmath>
#include <utility>

#include "common/ascii.h"
#include "desktop/open_external.h"
#include "desktop/window_title.h"
#include "platform/registry_read.h"

namespace vn::desktop {

DesktopOps::DesktopOps(platform::Shell& shell, DesktopOpsParts parts) : shell_(shell), parts_(std::move(parts)) {}

void DesktopOps::show_toast(Notice notice) {
    if (!parts_.notifier) return;
    // The task owns what it needs: the notifier, a counted reference to the callback and the notice.
    auto task = [notifier = parts_.notifier, callback = parts_.notification_action, notice = std::move(notice)]() mutable {
        // The captures are moved out here, which is why the lambda is mutable and why the task is
        // good for one run only.
        desktop::show_toast(*notifier, std::move(callback), std::move(notice));
    };
    if (parts_.run_detached) {
        parts_.run_detached(std::move(task));
    } else {
        task();
    }
}

bool DesktopOps::notification_permission() { return true; }

namespace {

// Digits 1 to 9 as five rows of three cells. There is no zero, so digit d sits at index d - 1.
constexpr const char* kGlyphs[9][5] = {
    {".#.", "##.", ".#.", ".#.", "###"}, {"###", "..#", "###", "#..", "###"}, {"###", "..#", "###", "..#", "###"},
    {"#.#", "#.#", "###", "..#", "..#"}, {"###", "#..", "###", "..#", "###"}, {"###", "#..", "###", "#.#", "###"},
    {"###", "..#", ".#.", ".#.", ".#."}, {"###", "#.#", "###", "#.#", "###"}, {"###", "#.#", "###", "..#", "###"},
};

void put(platform::RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Rows follow each other without padding, four bytes a pixel: in a 20 wide image x = 7, y = 5
    // is at (5 * 20 + 7) * 4 = 428. Callers keep x and y inside the image.
    std::uint8_t* p = image.rgba.data() + (size_t(y) * image.width + x) * 4;
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = 0xFF;
}

}  // namespace

platform::RgbaImage badge_image(std::uint32_t count) {
    platform::RgbaImage image{20, 20, Bytes(20 * 20 * 4, 0)};
    // Zero gives a fully transparent image, and leaving here also keeps digit - 1 below from
    // wrapping around.
    if (count == 0) return image;
    for (std::uint32_t y = 0; y < 20; ++y)
        for (std::uint32_t x = 0; x < 20; ++x) {
            float dx = float(x) - 9.5f, dy = float(y) - 9.5f;
            // The centre lies between pixels 9 and 10. In row 0 only x from 7 to 12 falls within
            // the radius, so the corners stay transparent.
            if (std::sqrt(dx * dx + dy * dy) <= 10.0f) put(image, x, y, 0x3F, 0x46, 0xC0);
        }
    const std::uint32_t digit = count < 9 ? count : 9;
    // Each cell is drawn as 2 by 2 pixels, so a digit is 6 wide: columns 7 to 12 when alone. From
    // 10 on the badge shows a 9 in columns 5 to 10, which leaves room for the dot at 13 to 16.
    const std::uint32_t x0 = count <= 9 ? 7 : 5;
    for (std::uint32_t r = 0; r < 5; ++r)
        for (std::uint32_t c = 0; c < 3; ++c)
            if (kGlyphs[digit - 1][r][c] == '#')
                for (std::uint32_t dy = 0; dy < 2; ++dy)
                    for (std::uint32_t dx = 0; dx < 2; ++dx) put(image, x0 + 2 * c + dx, 5 + 2 * r + dy, 0xFF, 0xFF, 0xFF);
    if (count >= 10)
        for (std::uint32_t y = 8; y <= 11; ++y)
            for (std::uint32_t x = 13; x <= 16; ++x)
                if (!((y == 8 || y == 11) && (x == 13 || x == 16))) put(image, x, y, 0xFF, 0xFF, 0xFF);
    return image;
}

// Puts quotes around the program path in an unquoted Run value, so that a space in the path cannot
// split it: C:\My App\a.exe -x becomes "C:\My App\a.exe" -x. Values already quoted, or without
// ".exe", stay as they are.
void repair_run_values(platform::Registry& registry) {
    using namespace vn::platform;
    for (RegRoot root : {RegRoot::current_user, RegRoot::local_machine}) {
        auto key = platform::reg_open_key(registry, root, kRunKey, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
        // Write access to the machine-wide key usually needs elevation; a root that does not open
        // is passed over.
        if (!key) continue;
        auto value = platform::reg_read_string(*key, "Varnelo Mail");
        if (value) {
            std::string_view v = *value;
            size_t start = v.find_first_not_of(" \t");
            bool quoted = start != std::string_view::npos && v[start] == '"';
            const std::string lower = ascii_lowered(v);
            // Lowering ASCII letters keeps every byte in place, so an offset found in the lowered
            // copy also cuts the original.
            size_t exe = lower.find(".exe");
            if (!quoted && exe != std::string::npos) {
                std::string fixed = "\"" + std::string(v.substr(0, exe + 4)) + "\"" + std::string(v.substr(exe + 4));
                (void)platform::reg_write_string(*key, "Varnelo Mail", fixed);
            }
        }
        platform::release_reg_key(std::move(key));
    }
}

// The path is empty both when no program_path function is set and when it fails; callers pass the
// empty text on.
std::string DesktopOps::program() const {
    auto path = parts_.registration.program_path ? parts_.registration.program_path() : Result<std::string>(std::string());
    return path ? *path : std::string();
}

void DesktopOps::set_taskbar_badge(std::uint32_t count) {
    platform::Shell& shell = shell_;
    // Apart from the shell, all is captured by value, so the closure does not touch this object
    // when it runs.
    shell.run_on_main([&shell, session = parts_.session, detach = parts_.run_detached, count] {
        // Without the main window the launcher count is skipped too, not just the badge and
        // tooltip.
        if (!shell.has_window("main")) return;
        (void)shell.set_badge("main", count == 0 ? std::nullopt : std::optional<std::uint32_t>(count));
        (void)shell.set_tray_tooltip("main", count == 0 ? "Varnelo Mail" : "Varnelo Mail: " + std::to_string(count));
        if (!session) return;
        // The launcher entry's count goes over the session bus, which may be slow to answer.
        auto task = [session, count] { (void)session->set_launcher_count(count); };
        if (detach) {
            detach(std::move(task));
        } else {
            task();
        }
    });
}

void DesktopOps::signal_app_events() {
    platform::Shell& shell = shell_;
    shell.run_on_main([&shell] {
        // No window "main" yet or any more: the events wait for the page's next fetch.
        if (shell.has_window("main")) (void)shell.eval_script("main", kWakeUpScript);
    });
}

bool DesktopOps::is_autostart_enabled() { return parts_.session && parts_.session->autostart_enabled(); }

void DesktopOps::set_autostart(bool on) {
    if (parts_.session) (void)parts_.session->set_autostart(on, program());
    // Only switching on repairs, and it comes after the session's step so that it sees whatever
    // that step wrote.
    if (on && parts_.registry) repair_run_values(*parts_.registry);
}

bool DesktopOps::is_default_mail_client() { return parts_.session && parts_.session->is_default_mail_handler(); }

// Each step goes on when the one before failed.
void DesktopOps::make_default_mail_client() {
    if (parts_.registry) {
        (void)register_mail_client(*parts_.registry, parts_.registration);
        (void)platform::write_user_reg_string(*parts_.registry, kMailClientsKey, "", kClientName);
    }
    if (parts_.session) {
        (void)parts_.session->install_mail_entry(program());
        (void)parts_.session->make_default_mail_handler();
    }
}

asio::awaitable<json> DesktopOps::start_update_check(std::string channel) {
    if (!parts_.updater) return inert_.start_update_check(std::move(channel));
    // Check and install are both handed parts_.pending_update, the link between the two calls.
    return check_for_update(parts_.updater, std::move(channel), parts_.pending_update);
}

asio::awaitable<json> DesktopOps::start_update_install() {
    if (!parts_.updater) return inert_.start_update_install();
    return install_update(parts_.updater, parts_.pending_update);
}

void DesktopOps::spawn_open_external(std::string url) { desktop::spawn_open_external(parts_.launcher, url); }

void DesktopOps::set_all_window_titles(std::optional<std::string> label) {
    platform::Shell& shell = shell_;
    // The title is built before posting, while the labels are read inside the closure, so the
    // windows renamed are those present when it runs.
    shell.run_on_main([&shell, title = desktop::window_title(label)] {
        for (auto& window : shell.window_labels()) (void)shell.set_window_title(window, title);
    });
}

void DesktopOps::clear_all_browsing_data() {
    platform::Shell& shell = shell_;
    shell.call_on_main([&shell] {
        // The result is dropped, so a failure in one window does not keep the rest from being
        // cleared.
        for (auto& window : shell.window_labels()) (void)shell.clear_browsing_data(window);
    });
}

}  // namespace vn::desktop
