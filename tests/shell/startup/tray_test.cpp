// The tray's menu and clicks as the handlers see them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/tray.h"

namespace vn {
namespace {

// Checks how tray input turns into actions, with no shell or window involved. A Record supplies
// callbacks that write down each call in order, and the tests pass these to the menu and click
// handlers and compare the resulting list. The callbacks hold a pointer to their Record, so it
// must outlive the actions made from it.
struct Record {
    std::vector<std::string> calls;
    std::vector<json> events;
    shell::TrayActions actions() {
        return {[this] { calls.push_back("forward"); },
                [this](json e) {
                    calls.push_back("push");
                    events.push_back(std::move(e));
                },
                [this](int code) { calls.push_back("exit " + std::to_string(code)); }};
    }
};

TEST(Tray, SpecHasTheThreeGermanItemsInOrderAndNoMenuOnLeftClick) {
    // Two pixels by one at four bytes each make the 8 bytes of the buffer.
    platform::RgbaImage icon{2, 1, Bytes(8, 7)};
    auto spec = shell::tray_spec(icon);
    EXPECT_EQ(spec.id, "main");
    EXPECT_EQ(spec.tooltip, "Varnelo Mail");
    ASSERT_EQ(spec.menu.size(), 3u);
    EXPECT_EQ(spec.menu[0].id, "open");
    // The literal is split because a hex escape takes every hex digit that follows: without the
    // break, the "ff" would be read as part of \xB6.
    EXPECT_EQ(spec.menu[0].text, "Varnelo Mail \xC3\xB6" "ffnen");
    EXPECT_EQ(spec.menu[1].id, "compose");
    EXPECT_EQ(spec.menu[1].text, "Neue Mail");
    EXPECT_EQ(spec.menu[2].id, "quit");
    EXPECT_EQ(spec.menu[2].text, "Beenden");
    EXPECT_FALSE(spec.menu_on_left_click);
    ASSERT_TRUE(spec.icon);
    EXPECT_EQ(spec.icon->rgba, icon.rgba);
    EXPECT_FALSE(shell::tray_spec(std::nullopt).icon);
}

TEST(Tray, MenuItemsDoWhatTheySayAndOnlyExactIds) {
    struct Case {
        std::vector<std::string> items;
        std::vector<std::string> calls;
    };
    // The request is pushed before the window comes forward, and two clicks push two requests. Ids
    // that differ in case or by a trailing space do nothing.
    std::vector<Case> cases = {
        {{"open"}, {"forward"}},
        {{"compose"}, {"push", "forward"}},
        {{"compose", "compose"}, {"push", "forward", "push", "forward"}},
        {{"quit"}, {"exit 0"}},
        {{"Open", "QUIT", "compose ", "", "settings"}, {}},
    };
    for (auto& c : cases) {
        Record r;
        auto actions = r.actions();
        for (auto& item : c.items) shell::handle_tray_menu(actions, item);
        EXPECT_EQ(r.calls, c.calls) << c.items.front();
        for (auto& e : r.events) {
            EXPECT_EQ(e, shell::empty_compose_request());
        }
    }
    EXPECT_EQ(dump_json(shell::empty_compose_request()),
              R"({"attachments":[],"bcc":[],"body":"","cc":[],"kind":"compose","subject":"","to":[]})");
}

TEST(Tray, OnlyTheLeftReleaseBringsTheWindowForward) {
    using B = platform::MouseButton;
    using S = platform::ButtonState;
    struct Case {
        platform::TrayClick click;
        bool forward;
    };
    // Pressing, the other buttons and a double click leave the window alone, so one left click
    // acts once, on release.
    std::vector<Case> cases = {
        {{B::left, S::up, false}, true},    {{B::left, S::down, false}, false},
        {{B::right, S::up, false}, false},  {{B::middle, S::up, false}, false},
        {{B::left, S::up, true}, false},
    };
    for (auto& c : cases) {
        Record r;
        shell::handle_tray_click(r.actions(), c.click);
        EXPECT_EQ(r.calls.size(), c.forward ? 1u : 0u) << int(c.click.button) << int(c.click.state) << c.click.double_click;
    }
}

}  // namespace
}  // namespace vn
