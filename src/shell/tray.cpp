/*
 * Describes the tray icon and turns its menu choices and clicks into calls on a set of actions.
 * Building creates the icon first and then installs two handlers, which share one read-only copy
 * of the actions. Each action is tested before its call, because calling an empty std::function
 * throws.
 */
#include "shell/tray.h"

#include <memory>
#include <utility>

namespace vn::shell {

json empty_compose_request() {
    // Each inner list is a pair led by a string, so the whole becomes a JSON object; json::array()
    // is spelled out because a default json value would be null.
    return json{{"kind", "compose"},       {"to", json::array()},   {"cc", json::array()},
                {"bcc", json::array()},    {"subject", ""},          {"body", ""},
                {"attachments", json::array()}};
}

platform::TraySpec tray_spec(const std::optional<platform::RgbaImage>& icon) {
    platform::TraySpec spec;
    spec.id = kTrayId;
    spec.tooltip = kTrayTooltip;
    spec.menu = {{"open", "Varnelo Mail öffnen"}, {"compose", "Neue Mail"}, {"quit", "Beenden"}};
    spec.menu_on_left_click = false;
    spec.icon = icon;
    return spec;
}

void handle_tray_menu(const TrayActions& actions, const std::string& item_id) {
    if (item_id == "open") {
        if (actions.bring_main_window_forward) actions.bring_main_window_forward();
    } else if (item_id == "compose") {
        if (actions.push_app_event) actions.push_app_event(empty_compose_request());
        if (actions.bring_main_window_forward) actions.bring_main_window_forward();
    } else if (item_id == "quit") {
        if (actions.exit) actions.exit(0);
    }
}

void handle_tray_click(const TrayActions& actions, const platform::TrayClick& click) {
    // Tested before button and state, so a left release flagged as a double click is dropped too.
    if (click.double_click) return;
    if (click.button != platform::MouseButton::left || click.state != platform::ButtonState::up) return;
    if (actions.bring_main_window_forward) actions.bring_main_window_forward();
}

bool build_tray(platform::Shell& shell, const std::optional<platform::RgbaImage>& icon, TrayActions actions) {
    // On failure the actions are discarded and no handler is installed.
    if (!shell.create_tray(tray_spec(icon))) return false;
    // Both lambdas hold this pointer, so the actions live as long as either handler does.
    auto shared = std::make_shared<const TrayActions>(std::move(actions));
    shell.set_tray_menu_handler([shared](const std::string& id) { handle_tray_menu(*shared, id); });
    shell.set_tray_click_handler([shared](const platform::TrayClick& click) { handle_tray_click(*shared, click); });
    return true;
}

}  // namespace vn::shell
