/*
 * Hands http and https links to the launcher on a detached thread, so the caller does not wait for
 * a browser to start. Each step reports a line to an optional diagnostics sink, which can be
 * swapped at any time.
 */
#include "shell/open_external.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fail_fast.h"

namespace vn::shell {

namespace {

using Sink = std::function<void(const std::string&)>;
std::atomic<std::shared_ptr<const Sink>> g_sink;

void say(const std::string& line) {
    // The loaded pointer keeps the sink alive during the call, even if another thread replaces it.
    // An empty function is skipped.
    if (auto sink = g_sink.load(); sink && *sink) (*sink)(line);
}

}  // namespace

void set_open_external_diagnostics(std::function<void(const std::string&)> sink) {
    g_sink.store(std::make_shared<const Sink>(std::move(sink)));
}

void open_external(LauncherPtr launcher, const Url& url) {
    // Checked before the launcher, so a refused scheme returns quietly even where none is set up.
    if (url.scheme() != "http" && url.scheme() != "https") {
        say("nach aussen abgelehnt, Schema " + url.scheme());
        return;
    }
    if (!launcher) fail_fast("Oeffner: kein Oeffner eingerichtet");
    // Only the host is reported, not the path or query.
    say("nach aussen " + url.host().value_or("?"));
    std::string text = url.href();
    try {
        std::thread([launcher = std::move(launcher), text = std::move(text)] {
            auto opened = launcher->open_default(text);
            if (opened) return;
            say("Browser fehlgeschlagen: " + opened.error().text());
            // The second way is tried only after the first fails, and its result is merely
            // reported.
            auto second = launcher->open_fallback(text);
            say(std::string("zweiter Weg: ") + (second ? "gestartet" : "fehlgeschlagen"));
        }).detach();
    } catch (const std::system_error& e) {
        fail_fast(std::string("Thread fuer Link: ") + e.what());
    }
}

void spawn_open_external(LauncherPtr launcher, const std::string& text) {
    auto url = Url::parse(text);
    if (!url) return;
    open_external(std::move(launcher), *url);
}

}  // namespace vn::shell
