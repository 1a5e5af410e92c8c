// Opening links under the headless pipe shell: the driver is told with an "open_url" line, and the
// desktop's own opener still runs, so that a person at the desk gets the page in their browser.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "platform/launcher.h"

namespace vn::platform {

class PipeLauncher final : public Launcher {
public:
    using Emit = std::function<void(const ordered_json&)>;
    // `inner` may be null: then only the line is written.
    PipeLauncher(Emit emit, std::shared_ptr<Launcher> inner);

    // Writes {"op":"open_url","url":...}, then asks the inner launcher.
    Status open_default(const std::string& url) override;
    // The inner launcher's second way; no second line.
    Status open_fallback(const std::string& url) override;

private:
    Emit emit_;
    std::shared_ptr<Launcher> inner_;
};

}  // namespace vn::platform
