// Desktop notifications: show one with a title, a body and buttons, and hear back when the user clicks it.
// Backends: MemoryNotifier (tests) and DbusNotifier (the freedesktop notification service on the session bus).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vn::platform {

struct NotificationAction {
    std::string key;    // what comes back on activation ("reply", "archive")
    std::string label;  // the button's text
    bool operator==(const NotificationAction&) const = default;
};

// What the user did with a notification. `action` is "open" for a click on the notification itself.
struct NotificationActivation {
    std::string id;  // the caller's id of the notification
    std::string action;
    std::optional<std::string> input;  // text typed into an inline reply, where the platform offers one
    bool operator==(const NotificationActivation&) const = default;
};

// Called on a thread of the backend's choosing, possibly long after `show` returned.
struct NotificationCallbacks {
    std::function<void(const NotificationActivation&)> activated;
    std::function<void(const std::string& id)> closed;  // dismissed, expired or withdrawn; may be empty
};

struct Notification {
    std::string id;
    std::string title;
    std::string body;  // plain text: never read as markup
    std::vector<NotificationAction> actions;  // buttons in order; a click on the notification itself is always "open"
    std::string document;  // the program's own toast document, for platforms that take one; D-Bus ignores it
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows a new notification; earlier ones stay. The callbacks live as long as the platform keeps it.
    virtual Status show(const Notification& notification, NotificationCallbacks callbacks) = 0;
};

// Records what it shows; the test plays the user.
class MemoryNotifier final : public Notifier {
public:
    Status show(const Notification& notification, NotificationCallbacks callbacks) override;

    std::vector<Notification> shown() const;
    // Blocks until at least n notifications were shown or the timeout passed; true when they were.
    bool wait_shown(size_t n, int timeout_ms = 5000) const;
    // Activates the index-th shown notification; false when there is none.
    bool activate(size_t index, const std::string& action, std::optional<std::string> input = {});
    bool close(size_t index);
    void fail_next_show(Error error);

private:
    struct Entry {
        Notification notification;
        NotificationCallbacks callbacks;
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
    std::optional<Error> next_failure_;
};

// Escapes the characters that the freedesktop body markup gives a meaning ("&", "<", ">"), so that a
// server that reads markup shows the text as it is.
std::string escape_body_markup(const std::string& text);

// The freedesktop notification service ("org.freedesktop.Notifications") over D-Bus. Connects on first use
// and again after a failure; a notifier without a bus fails each `show` and does nothing else.
class DbusNotifier final : public Notifier {
public:
    // No address: the user's session bus. Otherwise a bus address ("unix:path=...").
    explicit DbusNotifier(std::optional<std::string> bus_address = {}, std::string app_name = "Varnelo Mail",
                          std::string desktop_entry = "com.varnelo.mail");
    ~DbusNotifier() override;
    DbusNotifier(const DbusNotifier&) = delete;
    DbusNotifier& operator=(const DbusNotifier&) = delete;

    Status show(const Notification& notification, NotificationCallbacks callbacks) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vn::platform
