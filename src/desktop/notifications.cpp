/*
 * Builds desktop notifications from a Notice and carries a click back into the program. show_toast
 * hands the notifier both plain fields and an XML document, along with a handler that keeps the
 * notice's id. On a click the handler runs on_toast_activated, which settles the action name and
 * calls the shared callback; the one from make_notification_action_callback ends in
 * on_notification_action, which queues an event and may raise the window.
 */
#include "desktop/notifications.h"

#include <glib.h>

#include <utility>

namespace vn::desktop {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// True for a code point that an XML 1.0 document may hold.
bool xml_char(gunichar c) {
    if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    // These two are valid UTF-8 and pass the repair in escape_toast_text, so they have to be
    // caught here.
    return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

}  // namespace

std::string escape_toast_text(std::string_view text) {
    // The length is passed, so a NUL inside the text counts as invalid and is replaced; the loop
    // below, which stops at a NUL, therefore sees the whole text. The copy belongs to this
    // function until g_free.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out;
    out.reserve(text.size());
    for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        switch (c) {
            // Each `continue` moves on to the next character of the source, so an entity just
            // written is not escaped again: "a<b" becomes "a&lt;b".
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\'': out += "&apos;"; continue;
            default: break;
        }
        if (!xml_char(c)) {
            out += kReplacement;
            continue;
        }
        out.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    }
    g_free(valid);
    return out;
}

std::string toast_template(std::uint32_t os_major_version) {
    return os_major_version > 6 ? "ToastGeneric" : "ToastText04";
}

std::string toast_xml(const Notice& notice, std::string_view binding_template) {
    std::string xml = "<toast><visual><binding template=\"";
    xml += escape_toast_text(binding_template);
    xml += "\"><text id=\"1\">";
    xml += escape_toast_text(notice.title);
    xml += "</text><text id=\"2\">";
    xml += escape_toast_text(notice.body);
    xml += "</text></binding></visual>";
    if (notice.actions) {
        xml += "<actions><action content=\"";
        xml += escape_toast_text(notice.reply_label);
        // The "arguments" words are what a click hands back as its action. They must match the
        // names in toast_notification and the "archive" test in on_notification_action.
        xml += "\" arguments=\"reply\"/><action content=\"";
        xml += escape_toast_text(notice.archive_label);
        xml += "\" arguments=\"archive\"/></actions>";
    }
    xml += "</toast>";
    return xml;
}

platform::Notification toast_notification(const Notice& notice) {
    platform::Notification n;
    n.id = notice.id;
    n.title = notice.title;
    n.body = notice.body;
    if (notice.actions) {
        // Same names and order as the buttons in the document, so a click means the same whichever
        // form the notifier uses.
        n.actions.push_back({"reply", notice.reply_label});
        n.actions.push_back({"archive", notice.archive_label});
    }
    n.document = toast_xml(notice);
    return n;
}

void show_toast(platform::Notifier& notifier, NotificationActionCallbackPtr callback, Notice notice) {
    // Each toast's handler holds its own copy of the id and a counted reference to the callback.
    platform::NotificationCallbacks callbacks;
    callbacks.activated = [id = notice.id, callback](const platform::NotificationActivation& activation) {
        on_toast_activated(id, callback, activation.action);
    };
    (void)notifier.show(toast_notification(notice), std::move(callbacks));
}

bool on_toast_activated(const std::string& id, const NotificationActionCallbackPtr& callback,
                        const std::optional<std::string>& arguments) {
    std::string action = arguments && !arguments->empty() ? *arguments : "open";
    // Both a null pointer and an empty function are skipped; calling an empty std::function would
    // throw.
    if (callback && *callback) (*callback)(id, action);
    return true;
}

json notification_event(const std::string& id, const std::string& action) {
    return json{{"kind", "notification"}, {"id", id}, {"action", action}};
}

void on_notification_action(const NotificationTargets& targets, const std::string& id, const std::string& action) {
    // The event is queued before the window comes forward. Either target may be unset and is then
    // passed over.
    if (targets.push_app_event) targets.push_app_event(notification_event(id, action));
    // Archiving happens in the interface without showing the message.
    if (action != "archive" && targets.bring_main_window_forward) targets.bring_main_window_forward();
}

NotificationActionCallbackPtr make_notification_action_callback(NotificationTargets targets) {
    // The targets move into the function object, which lives as long as any toast handler still
    // holds a reference to it.
    return std::make_shared<const NotificationActionCallback>(
        [targets = std::move(targets)](const std::string& id, const std::string& action) {
            on_notification_action(targets, id, action);
        });
}

}  // namespace vn::desktop
