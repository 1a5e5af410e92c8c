// Desktop notifications for the headless pipe shell: each notification becomes a "toast" line for the
// driver, and the driver's "toast_activated" line carries a click back to the notification's handler.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "common/json.h"
#include "platform/notifier.h"

namespace vn::platform {

class PipeNotifier final : public Notifier {
public:
    using Emit = std::function<void(const ordered_json&)>;
    // Notifications whose clicks are still taken; older ones are forgotten, as a desktop forgets old ones.
    static constexpr std::size_t kKept = 256;

    explicit PipeNotifier(Emit emit);

    // {"op":"toast","id","title","body","actions","reply_label","archive_label"}: "actions" tells whether the
    // reply and archive buttons are offered, with their labels (empty when not).
    Status show(const Notification& notification, NotificationCallbacks callbacks) override;

    // One "toast_activated" line: "id" (text) names the notification, "action" (optional text) the button;
    // absent or empty is a click on the notification itself ("open"). The latest notification with that id
    // takes it. Fails with "bad_member" or "unknown_id"; the handler then is not called.
    Status activate(const json& line);

private:
    struct Shown {
        std::string id;
        NotificationCallbacks callbacks;
    };
    Emit emit_;
    std::mutex mutex_;
    std::deque<Shown> shown_;
};

}  // namespace vn::platform
