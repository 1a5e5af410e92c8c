// Opens links that leave the program's own interface in the user's browser, never in a web view. Returns at
// once: the slow part runs on a small pool of opener threads (the rest of a burst waits its turn), so the
// main thread and the run time's workers can call it alike.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "common/url.h"
#include "platform/launcher.h"

namespace vn::desktop {

using LauncherPtr = std::shared_ptr<platform::Launcher>;

// Lines about what happened to a link ("nach aussen ...", "zweiter Weg: ..."); the program keeps no log, so
// by default they go nowhere. Set once before the first link.
void set_open_external_diagnostics(std::function<void(const std::string&)> sink);

// Only "http" and "https" are opened; any other scheme is dropped without a word. The launcher is the
// program's opener facility: without one the process stops, as it cannot do what it promised.
void open_external(LauncherPtr launcher, const Url& url);

// Parses the text as a URL and opens it; a text that does not parse is ignored.
void spawn_open_external(LauncherPtr launcher, const std::string& text);

}  // namespace vn::desktop
