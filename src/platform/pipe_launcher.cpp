/*
 * Puts an "open_url" line in front of another launcher's default open; where that launcher exists,
 * its status is what the caller gets, for both ways of opening.
 */
#include "platform/pipe_launcher.h"

#include <utility>

namespace vn::platform {

PipeLauncher::PipeLauncher(Emit emit, std::shared_ptr<Launcher> inner, Hold hold)
    : emit_(std::move(emit)), hold_(std::move(hold)), inner_(std::move(inner)) {}

std::shared_ptr<void> PipeLauncher::hold_until_opened() { return hold_ ? hold_() : nullptr; }

Status PipeLauncher::open_default(const std::string& url) {
    if (emit_) {
        ordered_json line;
        line["op"] = "open_url";
        line["url"] = url;
        emit_(line);
    }
    // Without an inner launcher the open counts as done, even if `emit_` was empty too.
    if (!inner_) return ok();
    return inner_->open_default(url);
}

Status PipeLauncher::open_fallback(const std::string& url) {
    if (!inner_) return ok();
    return inner_->open_fallback(url);
}

}  // namespace vn::platform
