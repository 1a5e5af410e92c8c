/*
 * Answers requests for new windows and wires up the handlers of each app window.
 * install_window_handlers gives "main" the handler that may create windows. That handler calls
 * install_window_handlers again for the label it has just made up, and this time the denying
 * variant is chosen, so the chain ends after one step. Requests that get no window are passed to
 * the browser where an address can be formed. The label counter is the only state shared between
 * calls.
 */
#include "shell/new_window.h"

#include <atomic>

#include "desktop/window_title.h"
#include "gate/gate.h"
#include "gate/server_address.h"
#include "shell/ui_scheme.h"
#include "state/state.h"

namespace vn::shell {

namespace {

// Atomic, so two requests cannot draw the same number; the first window is "mail-1".
std::atomic<std::uint64_t> further_window_counter{1};

void open_in_browser(const WindowHandlers& handlers, const std::string& text) {
    if (auto url = Url::parse(text)) desktop::open_external(handlers.app.launcher, *url);
}

}  // namespace

// Without a shell, a gate or a chosen server the label stays empty, and window_title gets none.
std::string current_window_title(const WindowHandlers& handlers) {
    std::optional<std::string> label;
    auto state = handlers.app.shell ? handlers.app.shell->state<State>() : nullptr;
    if (state && state->gate && state->gate->configured.load()) {
        Url server = gate::current_server_url(*state->gate);
        if (!gate::is_default_server(server)) label = gate::server_host_label(server);
    }
    return desktop::window_title(label);
}

platform::NewWindowDecision handle_new_window(const WindowHandlers& handlers, const std::string& url,
                                              const platform::WindowFeatures& features) {
    auto target = Url::parse(url);
    if (!target) return platform::NewWindowDeny{};
    // "/window/" is eight characters long, so that bare path qualifies while "/window" does not.
    if (is_ui_origin(*target, app_ui_url("/")) && target->path().size() >= 8 && target->path().starts_with("/window/")) {
        std::string label = kFurtherWindowPrefix + std::to_string(further_window_counter.fetch_add(1));
        platform::WindowSpec spec;
        spec.label = label;
        // The requested page itself: the web view loads it into the new window, and a shell that would
        // otherwise load the start address after it does not replace it.
        spec.url = url;
        spec.title = current_window_title(handlers);
        // Without a requested size the default of WindowSpec stands.
        if (features.size) spec.size = *features.size;
        spec.position = features.position;
        spec.opener = features.opener;
        // The handlers are registered under the label before the decision is returned, so they are
        // in place before the shell is told to create the window.
        if (handlers.app.shell) install_window_handlers(*handlers.app.shell, handlers, label);
        return platform::NewWindowCreate{std::move(spec)};
    }
    Url outside = *target;
    if (is_ui_origin(*target, app_ui_url("/"))) {
        auto state = handlers.app.shell ? handlers.app.shell->state<State>() : nullptr;
        // Without a gate there is no server to put the page on, so nothing is opened at all.
        if (!state || !state->gate) return platform::NewWindowDeny{};
        // The app origin means nothing to a browser, so the page is rebuilt on the server: path
        // and query are kept, the fragment is dropped.
        outside = gate::current_server_url(*state->gate);
        outside.set_path(target->path());
        outside.set_query(target->query());
        outside.set_fragment(std::nullopt);
    }
    desktop::open_external(handlers.app.launcher, outside);
    return platform::NewWindowDeny{};
}

platform::NewWindowDecision deny_new_window(const WindowHandlers& handlers, const std::string& url) {
    open_in_browser(handlers, url);
    return platform::NewWindowDeny{};
}

void install_window_handlers(platform::Shell& shell, const WindowHandlers& handlers, const std::string& label) {
    shell.set_navigation_handler(label, navigation_guard_for(handlers.app, label));
    if (label == "main") {
        // The lambdas hold copies of the handlers, since the reference passed in need not outlive
        // this call.
        shell.set_new_window_handler(label, [handlers](const std::string& url, const platform::WindowFeatures& f) {
            return handle_new_window(handlers, url, f);
        });
    } else {
        shell.set_new_window_handler(label, [handlers](const std::string& url, const platform::WindowFeatures&) {
            return deny_new_window(handlers, url);
        });
    }
    shell.set_download_handler(label, [place = handlers.downloads](platform::DownloadEvent& event) {
        return desktop::handle_download(place, event);
    });
}

}  // namespace vn::shell
