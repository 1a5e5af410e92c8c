/*
 * Keeps each notification's callbacks under its id when it is shown, and looks them up again when
 * a click for that id arrives. Both paths share the `shown_` deque under `mutex_`, which is
 * released before a line is written or a handler runs.
 */
#include "platform/pipe_notifier.h"

#include <optional>
#include <utility>

namespace vn::platform {

namespace {

std::string label_of(const Notification& n, const std::string& key) {
    for (auto& a : n.actions)
        if (a.key == key) return a.label;
    return {};
}

}  // namespace

PipeNotifier::PipeNotifier(Emit emit) : emit_(std::move(emit)) {}

Status PipeNotifier::show(const Notification& notification, NotificationCallbacks callbacks) {
    if (!emit_) return fail_coded(ErrorKind::unsupported, "no_pipe", "keine Ausgabe fuer Benachrichtigungen");
    ordered_json line;
    line["op"] = "toast";
    line["id"] = notification.id;
    line["title"] = notification.title;
    line["body"] = notification.body;
    line["actions"] = !notification.actions.empty();
    line["reply_label"] = label_of(notification, "reply");
    line["archive_label"] = label_of(notification, "archive");
    {
        // Registered before the line goes out, so that an immediate click finds its handler.
        std::lock_guard lock(mutex_);
        shown_.push_back({notification.id, std::move(callbacks)});
        // The front is the oldest: the 257th entry pushes out the first, whose id is then unknown
        // unless a later entry repeats it.
        if (shown_.size() > kKept) shown_.pop_front();
    }
    emit_(line);
    return ok();
}

Status PipeNotifier::activate(const json& line) {
    auto id = json_string(line, "id");
    if (!id) return fail_coded(ErrorKind::invalid, "bad_member", "id");
    std::string action = "open";
    if (line.contains("action") && !line["action"].is_null()) {
        auto given = json_string(line, "action");
        if (!given) return fail_coded(ErrorKind::invalid, "bad_member", "action");
        if (!given->empty()) action = *given;
    }
    std::function<void(const NotificationActivation&)> handler;
    {
        std::lock_guard lock(mutex_);
        // Ids can repeat, since show() appends without replacing, so the walk starts at the
        // newest.
        for (auto it = shown_.rbegin(); it != shown_.rend(); ++it) {
            if (it->id == *id) {
                // Copied, so that it outlives the entry if show() drops that once the lock is
                // released.
                handler = it->callbacks.activated;
                break;
            }
        }
        // Empty for two reasons: the id is not stored, which is an error, or its notification came
        // without an `activated` callback, which succeeds with nothing called.
        if (!handler) {
            bool known = false;
            for (auto& s : shown_) known = known || s.id == *id;
            if (!known) return fail_coded(ErrorKind::not_found, "unknown_id", "keine Benachrichtigung mit dieser id");
        }
    }
    // Outside the lock: the handler queues an event and may ask the shell for window operations.
    if (handler) handler(NotificationActivation{*id, action, std::nullopt});
    return ok();
}

}  // namespace vn::platform
