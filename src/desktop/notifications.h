// Desktop notifications of the program: the toast document of a Notice, showing it through the platform's
// notifier, and carrying a click on it back to the web interface as a "notification" event.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/notifier.h"
#include "state/notice.h"

namespace vn::desktop {

inline constexpr const char* kApplicationId = "com.varnelo.mail";

// The notification-action callback: the notice's id and the action text ("open", "reply", "archive").
using NotificationActionCallback = std::function<void(const std::string& id, const std::string& action)>;
using NotificationActionCallbackPtr = std::shared_ptr<const NotificationActionCallback>;

// Text made safe for an XML element or attribute: the five special characters become entities, and what XML
// cannot carry at all (invalid UTF-8, control characters but tab, line feed and carriage return) becomes
// U+FFFD, so that no outside text can break the document.
std::string escape_toast_text(std::string_view text);

// "ToastGeneric" on current systems, "ToastText04" on those of major version 6 and older.
std::string toast_template(std::uint32_t os_major_version);

// The toast document of a notice: toast > visual > binding[template] > text[id=1] title, text[id=2] body, and
// with the actions flag an "actions" element with the reply and then the archive button.
std::string toast_xml(const Notice& notice, std::string_view binding_template = "ToastGeneric");

// The notice as the platform notifier takes it, its toast document included.
platform::Notification toast_notification(const Notice& notice);

// Shows the notice; a later click reaches `callback` with the notice's id. Failures are dropped: the caller
// learns nothing, as no caller could do anything about a notification that did not appear.
void show_toast(platform::Notifier& notifier, NotificationActionCallbackPtr callback, Notice notice);

// A click on a toast: `arguments` is the platform's action text; none or empty is a click on the toast
// itself ("open"). Always succeeds.
bool on_toast_activated(const std::string& id, const NotificationActionCallbackPtr& callback,
                        const std::optional<std::string>& arguments);

// What an activation needs of the running program. Start-up fills both: `push_app_event` of State and
// `bring_main_window_forward`.
struct NotificationTargets {
    std::function<void(json)> push_app_event;
    std::function<void()> bring_main_window_forward;
};

// {"kind":"notification","id":...,"action":...}
json notification_event(const std::string& id, const std::string& action);

// Queues the notification event and, unless the action is "archive", brings window "main" forward.
void on_notification_action(const NotificationTargets& targets, const std::string& id, const std::string& action);

// The callback that start-up keeps in the desktop operations, bound to its targets.
NotificationActionCallbackPtr make_notification_action_callback(NotificationTargets targets);

}  // namespace vn::desktop
