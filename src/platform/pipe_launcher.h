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
    using Hold = std::function<std::shared_ptr<void>()>;
    // `inner` may be null: then only the line is written. `hold` (PipeShell::hold_end) keeps the shell
    // from ending while a queued link's line is still due.
    PipeLauncher(Emit emit, std::shared_ptr<Launcher> inner, Hold hold = {});

    // Writes {"op":"open_url","url":...}, then asks the inner launcher.
    Status open_default(const std::string& url) override;
    // The inner launcher's second way; no second line.
    Status open_fallback(const std::string& url) override;
    std::shared_ptr<void> hold_until_opened() override;

private:
    Emit emit_;
    Hold hold_;
    std::shared_ptr<Launcher> inner_;
};

}  // namespace vn::platform
