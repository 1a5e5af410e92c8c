// The desktop shell with the real engine: pages of the program's scheme, its local API and gateway to a
// fake Varnelo server, app events, closing to the tray, navigation, new windows, downloads and cookies.
// Then the real program on the desktop: without "--shell" and with a display it opens the GTK shell,
// shows its tray icon with the three items, and "Beenden", chosen through the tray's D-Bus menu as a
// desktop's panel chooses it, ends it with exit code 0, its data and the engine's the user's alone.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "common/json.h"
#include "desktop/launch.h"
#include "gate/gate.h"
#include "desktop_session.h"
#include "root_watch.h"

namespace vn::test {
namespace {

using platform::GtkShell;

const std::string kUi = "https://varnelo-app-ui.localhost";
const std::string kRead = R"({"using":["urn:ietf:params:jmap:mail"],"calls":[["Mailbox/get",{"accountId":"a1"},"0"]]})";
const std::string kAnswer = R"({"methodResponses":[["Mailbox/get",{"list":[]},"0"]]})";

GtkShell& shell() { return DesktopSession::get().shell(); }

// The loads of one window, from the moment it is watched.
std::shared_ptr<Arrivals<std::string>> watch_loads(const std::string& label) {
    auto loads = std::make_shared<Arrivals<std::string>>();
    shell().set_load_handler(label, [loads](const std::string& url) { loads->add(url); });
    return loads;
}

// Opens a window at `url` and waits until the page has loaded.
std::shared_ptr<Arrivals<std::string>> open_window(const std::string& label, const std::string& url) {
    auto loads = watch_loads(label);
    platform::WindowSpec spec;
    spec.label = label;
    spec.url = url;
    spec.title = label;
    EXPECT_TRUE(shell().create_window(spec));
    EXPECT_TRUE(loads->wait_for(url)) << label << " did not load " << url;
    return loads;
}

json script(const std::string& label, const std::string& body) {
    auto result = shell().call_script(label, body);
    if (!result) {
        ADD_FAILURE() << label << ": " << result.error().text();
        return nullptr;
    }
    return json::parse(*result);
}

// A site of another origin on loopback http: a page, a script that marks the page it runs in, a file the
// server hands out as an attachment, and a page that sets two cookies.
class ForeignSite {
public:
    ForeignSite() {
        server_.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>fremd</title><p>fremd</p>", "text/html");
        });
        server_.Get("/seite-.*", [this](const httplib::Request&, httplib::Response& res) {
            ++page_fetches;
            res.set_content("<!doctype html><p>fremde Seite</p>", "text/html");
        });
        server_.Get("/evil.js", [this](const httplib::Request&, httplib::Response& res) {
            ++script_fetches;
            res.set_content("window.__evil = 1;", "text/javascript");
        });
        server_.Get("/datei", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"bericht.txt\"");
            res.set_content("Inhalt der Datei", "application/octet-stream");
        });
        server_.Get("/cookie", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "sorte=hafer; Path=/");
            res.headers.emplace("Set-Cookie", "farbe=blau; Path=/");
            res.set_content("<!doctype html><p>Kekse</p>", "text/html");
        });
        server_.set_keep_alive_max_count(1);  // no idle connection holds up the end of the test
        // Nor for long one that the engine opened ahead of a navigation it then never made (a link handed on).
        server_.set_keep_alive_timeout(2);
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Bound already: the engine's connections wait in the backlog until the thread takes them.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ForeignSite() {
        server_.stop();
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::atomic<int> script_fetches{0};
    std::atomic<int> page_fetches{0};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Adds a script from `src` to the page; what became of it.
std::string add_script(const std::string& src, bool expect_violation) {
    std::string body = "const s = document.createElement('script'); s.src = '" + src + "';";
    if (expect_violation)
        body += "const violation = new Promise(r => document.addEventListener('securitypolicyviolation', "
                "e => r(e.violatedDirective), {once: true}));";
    body += "const outcome = new Promise(r => { s.onload = () => r('geladen'); s.onerror = () => r('blockiert'); });"
            "document.documentElement.appendChild(s);"
            "const o = await outcome;";
    body += expect_violation ? "return [o, await violation, typeof window.__evil];" : "return [o, typeof window.__evil];";
    return body;
}

TEST(GtkShellEngine, TheIndexPageLoadsAndItsPolicyKeepsForeignScriptsOut) {
    ForeignSite foreign;
    open_window("index", kUi + "/mail");
    // Above the shell the page has its canonical address; inside the engine it lives under the scheme.
    EXPECT_EQ(shell().window_url("index"), kUi + "/mail");
    auto page = script("index", "return [location.href, document.querySelectorAll('script[src^=\"/assets/\"]').length];");
    EXPECT_EQ(page, json::array({"varnelo-app-ui://localhost/mail", 1}));
    auto served = DesktopSession::get().exchanges(kUi + "/mail");
    std::erase_if(served, [](const SchemeExchange& e) { return e.request.window != "index"; });
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].request.method, "GET");
    EXPECT_EQ(served[0].status, 200);

    auto blocked = script("index", add_script(foreign.origin() + "/evil.js", true));
    ASSERT_EQ(blocked.size(), 3u) << blocked.dump();
    EXPECT_EQ(blocked[0], "blockiert");
    EXPECT_TRUE(blocked[1].get<std::string>().starts_with("script-src")) << blocked.dump();
    EXPECT_EQ(blocked[2], "undefined");
    EXPECT_EQ(foreign.script_fetches, 0);

    // The same script runs in a page without the policy.
    open_window("fremd-skript", foreign.origin() + "/page.html");
    EXPECT_EQ(script("fremd-skript", add_script(foreign.origin() + "/evil.js", false)), json::array({"geladen", "number"}));
    EXPECT_EQ(foreign.script_fetches, 1);
    EXPECT_TRUE(shell().close_window("index"));
    EXPECT_TRUE(shell().close_window("fremd-skript"));
}

std::string jmap_fetch(const std::string& target) {
    return "const r = await fetch('" + target +
           "', {method: 'POST', headers: {'X-Varnelo-App': '1', 'Content-Type': 'application/json'}, body: " +
           json(kRead).dump() + "}); return [r.status, await r.text()];";
}

size_t jmap_posts() {
    size_t n = 0;
    for (const auto& r : DesktopSession::get().server().requests_to("/api/jmap")) n += r.method == "POST";
    return n;
}

TEST(GtkShellEngine, ThePagesJmapFetchReachesTheServerAndAForeignPagesIsRefused) {
    auto& session = DesktopSession::get();
    session.server().reply("POST", "/api/jmap", FakeReply(200, kAnswer));
    size_t before = jmap_posts();
    open_window("jmap", kUi + "/icon.svg");
    EXPECT_EQ(script("jmap", jmap_fetch("/api/jmap")), json::array({200, kAnswer}));
    EXPECT_EQ(jmap_posts(), before + 1);
    auto own = session.exchanges("/api/jmap");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].request.uri, kUi + "/api/jmap");
    EXPECT_EQ(own[0].request.method, "POST");
    EXPECT_EQ(to_string(own[0].request.body), kRead);
    for (const auto& [name, value] : own[0].request.headers) {
        if (name == "Origin" || name == "origin") {
            EXPECT_EQ(value, kUi);
        }
    }

    // A page of another origin sends its true Origin: refused before the local API, so nothing leaves.
    ForeignSite foreign;
    open_window("fremd-jmap", foreign.origin() + "/page.html");
    auto answer = script("fremd-jmap", "try { " + jmap_fetch("varnelo-app-ui://localhost/api/jmap") +
                                           " } catch (e) { return ['abgewiesen', String(e)]; }");
    auto all = session.exchanges("/api/jmap");
    ASSERT_EQ(all.size(), 2u) << answer.dump();
    EXPECT_EQ(all[1].status, 403);
    EXPECT_EQ(all[1].request.window, "fremd-jmap");
    std::optional<std::string> origin;
    for (const auto& [name, value] : all[1].request.headers) {
        if (name == "Origin" || name == "origin") origin = value;
    }
    EXPECT_EQ(origin, foreign.origin());
    EXPECT_EQ(jmap_posts(), before + 1);
    EXPECT_NE(answer, json::array({200, kAnswer}));
    EXPECT_TRUE(shell().close_window("jmap"));
    EXPECT_TRUE(shell().close_window("fremd-jmap"));
}

TEST(GtkShellEngine, AnAppEventWakesTheMainPageAndTheEventsCommandDrainsIt) {
    // A page of the program without the web interface, so that only the test drains the events.
    auto loads = watch_loads("main");
    ASSERT_TRUE(shell().navigate("main", kUi + "/icon.svg"));
    ASSERT_TRUE(loads->wait_for(kUi + "/icon.svg"));
    script("main", "window.__woke = new Promise(r => window.addEventListener('vn:app-events', () => r(true), {once: true})); return true;");
    DesktopSession::get().push_app_event(json{{"kind", "pruefung"}, {"n", 7}});
    auto drained = script("main",
                          "await window.__woke;"
                          "const take = async () => (await fetch('/app/events', {method: 'POST', headers: {'X-Varnelo-App': '1'}})).text();"
                          "const first = await take(); return [first, await take()];");
    ASSERT_EQ(drained.size(), 2u);
    EXPECT_EQ(json::parse(drained[0].get<std::string>()), json::array({json{{"kind", "pruefung"}, {"n", 7}}}));
    EXPECT_EQ(json::parse(drained[1].get<std::string>()), json::array());
}

// Waits until the shell knows whether a tray host shows its icon, as it learns from the bus.
void wait_for_tray_host(bool shown) {
    Arrivals<bool> changes;
    shell().set_tray_host_handler([&changes](bool now) { changes.add(now); });
    bool seen = shell().tray_shown() == shown || changes.wait_for(shown);
    shell().set_tray_host_handler({});
    ASSERT_TRUE(seen) << "the tray host did not become " << shown;
}

TEST(GtkShellEngine, ClosingMainWithBackgroundOnHidesItAndOtherWindowsClose) {
    ASSERT_TRUE(DesktopSession::get().background());
    wait_for_tray_host(true);
    ASSERT_TRUE(shell().request_close("main"));
    EXPECT_TRUE(shell().has_window("main"));
    EXPECT_FALSE(shell().window_visible("main"));
    ASSERT_TRUE(shell().focus_window("main"));
    EXPECT_TRUE(shell().window_visible("main"));

    open_window("neben", kUi + "/icon.svg");
    ASSERT_TRUE(shell().request_close("neben"));
    EXPECT_FALSE(shell().has_window("neben"));
    EXPECT_TRUE(shell().has_window("main"));
}

// The desktop shell's windows keep the rules of every backend, with the same codes.
TEST(GtkShellEngine, WindowOperationsAnswerWithTheCodesOfEveryBackend) {
    platform::WindowSpec spec;
    spec.label = "regeln";
    spec.url = kUi + "/icon.svg";
    spec.visible = false;
    ASSERT_TRUE(shell().create_window(spec));
    platform::WindowSpec unnamed = spec;
    unnamed.label.clear();
    auto cookies = shell().get_cookies("nirgends", kUi + "/");
    struct Case {
        const char* what;
        Status got;
        const char* code;
    };
    for (const Case& c : {Case{"taken", shell().create_window(spec), "window_exists"},
                          Case{"unnamed", shell().create_window(unnamed), "bad_label"},
                          Case{"focus", shell().focus_window("nirgends"), "not_found"},
                          Case{"title", shell().set_window_title("nirgends", "x"), "not_found"},
                          Case{"badge", shell().set_badge("nirgends", 1u), "not_found"},
                          Case{"minimize", shell().minimize_window("nirgends"), "not_found"},
                          Case{"clear", shell().clear_browsing_data("nirgends"), "not_found"},
                          Case{"close", shell().close_window("nirgends"), "not_found"},
                          Case{"cookies", cookies ? ok() : Status(std::unexpected(cookies.error())), "not_found"}}) {
        ASSERT_FALSE(c.got) << c.what;
        EXPECT_EQ(c.got.error().code, c.code) << c.what;
    }
    ASSERT_TRUE(shell().close_window("regeln"));
    EXPECT_FALSE(shell().has_window("regeln"));
    EXPECT_TRUE(shell().has_window("main"));
}

TEST(GtkShellEngine, NavigationsAndNewWindowsGoThroughTheirHandlers) {
    ForeignSite foreign;
    auto loads = open_window("nav", kUi + "/icon.svg");
    auto asked = std::make_shared<Arrivals<std::string>>();
    shell().set_navigation_handler("nav", [asked](const std::string& url) {
        asked->add(url);
        return !url.ends_with("/verboten");
    });
    script("nav", "location.href = '/verboten'; return true;");
    ASSERT_TRUE(asked->wait_for(kUi + "/verboten"));
    script("nav", "location.href = '/logo.svg'; return true;");
    ASSERT_TRUE(loads->wait_for(kUi + "/logo.svg"));
    EXPECT_EQ(asked->values(), (std::vector<std::string>{kUi + "/verboten", kUi + "/logo.svg"}));
    EXPECT_EQ(shell().window_url("nav"), kUi + "/logo.svg");

    auto wanted = std::make_shared<Arrivals<std::pair<std::string, std::string>>>();
    shell().set_new_window_handler("nav", [wanted](const std::string& url, const platform::WindowFeatures& features)
                                              -> platform::NewWindowDecision {
        wanted->add({url, features.opener});
        if (!url.starts_with(kUi + "/window/")) return platform::NewWindowDeny{};
        platform::WindowSpec spec;
        spec.label = "nav-kind";
        spec.url = url;
        return platform::NewWindowCreate{spec};
    });
    auto child_loads = watch_loads("nav-kind");
    script("nav", "window.open('/window/neu'); return true;");
    ASSERT_TRUE(child_loads->wait_for(kUi + "/window/neu"));
    EXPECT_TRUE(shell().has_window("nav-kind"));

    script("nav", "window.open('" + foreign.origin() + "/page.html'); return true;");
    ASSERT_TRUE(wanted->wait_for({foreign.origin() + "/page.html", "nav"}));
    EXPECT_EQ(wanted->values().front(), (std::pair<std::string, std::string>{kUi + "/window/neu", "nav"}));
    auto labels = shell().window_labels();
    EXPECT_EQ(std::ranges::count(labels, "nav-kind"), 1);
    EXPECT_EQ(labels.size(), 3u) << "main, nav and nav-kind";
    EXPECT_TRUE(shell().close_window("nav-kind"));
    EXPECT_TRUE(shell().close_window("nav"));
}

TEST(GtkShellEngine, ADownloadsDestinationComesFromItsHandlerAndItsEndIsReported) {
    ForeignSite foreign;
    auto& session = DesktopSession::get();
    open_window("laden", foreign.origin() + "/page.html");
    auto target = session.root() / "ersetzt.txt";
    auto requested = std::make_shared<Arrivals<std::pair<std::string, std::string>>>();
    auto finished = std::make_shared<Arrivals<std::pair<std::string, bool>>>();
    shell().set_download_handler("laden", [=](platform::DownloadEvent& event) {
        if (auto* r = std::get_if<platform::DownloadRequested>(&event)) {
            requested->add({r->url, r->destination});
            r->destination = target.string();
        } else {
            auto& f = std::get<platform::DownloadFinished>(event);
            finished->add({f.path, f.success});
        }
        return true;
    });
    ASSERT_TRUE(shell().navigate("laden", foreign.origin() + "/datei"));
    ASSERT_TRUE(finished->wait_for({target.string(), true}));
    EXPECT_EQ(requested->values(), (std::vector<std::pair<std::string, std::string>>{
                                       {foreign.origin() + "/datei", (session.root() / "downloads" / "bericht.txt").string()}}));
    EXPECT_EQ(read_file(target), "Inhalt der Datei");
    EXPECT_FALSE(std::filesystem::exists(session.root() / "downloads" / "bericht.txt"));
    EXPECT_TRUE(shell().close_window("laden"));
}

TEST(GtkShellEngine, CookiesAreReadDeletedAndClearedWithTheBrowsingData) {
    ForeignSite foreign;
    open_window("kekse", foreign.origin() + "/cookie");
    auto names = [&] {
        std::vector<std::string> out;
        auto cookies = shell().get_cookies("kekse", foreign.origin() + "/");
        EXPECT_TRUE(cookies) << cookies.error().text();
        if (cookies)
            for (const auto& c : *cookies) out.push_back(c.name + "=" + c.value);
        std::ranges::sort(out);
        return out;
    };
    auto cookies = shell().get_cookies("kekse", foreign.origin() + "/");
    ASSERT_TRUE(cookies);
    ASSERT_EQ(cookies->size(), 2u);
    auto sorte = *std::ranges::find(*cookies, std::string("sorte"), &platform::Cookie::name);
    EXPECT_EQ(sorte.value, "hafer");
    EXPECT_EQ(sorte.domain, "127.0.0.1");
    EXPECT_EQ(sorte.path, "/");
    EXPECT_FALSE(sorte.expires);

    ASSERT_TRUE(shell().delete_cookie("kekse", sorte));
    EXPECT_EQ(names(), (std::vector<std::string>{"farbe=blau"}));
    ASSERT_TRUE(shell().clear_browsing_data("kekse"));
    EXPECT_EQ(names(), std::vector<std::string>{});
    EXPECT_FALSE(shell().get_cookies("kein-fenster", foreign.origin() + "/"));
    EXPECT_TRUE(shell().close_window("kekse"));
}

// A TLS site on loopback with a page the engine must never show: its certificate is the given one.
class TlsSite {
public:
    TlsSite(const std::filesystem::path& cert, const std::filesystem::path& key, const std::string& address)
        : server_(cert.c_str(), key.c_str()), address_(address) {
        server_.Get("/geheim", [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content("<!doctype html><p>geheim</p>", "text/html");
        });
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port(address);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~TlsSite() {
        server_.stop();
        thread_.join();
    }
    bool ok() const { return port_ > 0; }
    std::string url() const { return "https://" + address_ + ":" + std::to_string(port_) + "/geheim"; }
    std::atomic<int> requests{0};

private:
    httplib::SSLServer server_;
    std::string address_;
    int port_ = 0;
    std::thread thread_;
};

TEST(GtkShellEngine, PagesTrustTheProgramsFurtherRootsForTheHostsTheyNameOnly) {
    auto& session = DesktopSession::get();
    TempDir other;
    std::string error;
    auto unknown_ca = TestPki::make(other.path(), &error);  // a CA the program was never given
    ASSERT_TRUE(unknown_ca.ok()) << error;
    const auto& known = session.server().pki();
    struct Case {
        const char* what;
        std::filesystem::path cert, key;
        std::string address;
    };
    const Case cases[] = {
        {"a CA nobody trusts", unknown_ca.server_cert, unknown_ca.server_key, "127.0.0.1"},
        {"the trusted CA, for another host", known.server_cert, known.server_key, "127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TlsSite site(c.cert, c.key, c.address);
        ASSERT_TRUE(site.ok());
        auto loads = open_window("tls", site.url());
        EXPECT_EQ(site.requests, 0);
        EXPECT_NE(script("tls", "return document.body ? document.body.innerText : '';"), "geheim");
        EXPECT_TRUE(shell().close_window("tls"));
    }
    // The same certificate on the host it names is trusted: the fake server's own page.
    session.server().reply("GET", "/vertraut", [] {
        FakeReply page(200, "<!doctype html><p>vertraut</p>");
        page.content_type = "text/html";
        return page;
    }());
    open_window("tls", session.server().url() + "/vertraut");
    EXPECT_EQ(script("tls", "return document.body.innerText;"), "vertraut");
    EXPECT_TRUE(shell().close_window("tls"));
}

// The program's own handlers on window "main" from here on: its guard, new windows and downloads.

TEST(GtkShellEngine, ASignInOnTheServersPageHandsTheSessionToTheGateway) {
    auto& session = DesktopSession::get();
    auto& server = session.server();
    const std::string secret = "Sitzung-aus-dem-Browser-4711";
    server.serve_sign_in_page(secret);
    server.reply("POST", "/api/app/session", FakeReply(200, "{}"));
    auto loads = watch_loads("main");

    // The app's sign-in page is the server's, with the hints in the fragment.
    ASSERT_TRUE(shell().navigate("main", kUi + "/login"));
    ASSERT_TRUE(loads->wait_for(server.url() + "/login#app=1")) << testing::PrintToString(loads->values());
    // Posting the form sets the session in the engine; the server's way on to its start page is the cue.
    script("main", "document.forms[0].submit(); return true;");
    ASSERT_TRUE(loads->wait_for(kUi + "/mail")) << testing::PrintToString(loads->values());

    EXPECT_EQ(server.requests_to("/login").size(), 2u);
    EXPECT_TRUE(server.requests_to("/mail").empty()) << "the server's start page is never shown";
    auto binding = server.requests_to("/api/app/session");
    ASSERT_EQ(binding.size(), 1u);
    EXPECT_EQ(binding[0].header("cookie"), "vnm_session=" + secret);
    ASSERT_TRUE(binding[0].dpop);
    EXPECT_TRUE(binding[0].dpop->valid) << binding[0].dpop->error;

    auto gate = shell().state<gate::Gate>();
    ASSERT_TRUE(gate);
    EXPECT_EQ(*gate->cookies.lock(), (gate::CookieJar{{"vnm_session", secret}}));
    auto sealed = read_file(session.home().session_file());
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find(secret), std::string::npos) << "the saved session is sealed";
    auto left = shell().get_cookies("main", server.url() + "/");
    ASSERT_TRUE(left) << left.error().text();
    EXPECT_TRUE(left->empty()) << left->front().name;
    EXPECT_EQ(shell().window_url("main"), kUi + "/mail");
}

TEST(GtkShellEngine, LinksToForeignSitesGoToTheLauncherAndNeverIntoAWindow) {
    ForeignSite foreign;
    auto& launcher = DesktopSession::get().launcher();
    auto loads = watch_loads("main");
    ASSERT_TRUE(shell().navigate("main", kUi + "/mail"));
    ASSERT_TRUE(loads->wait_for(kUi + "/mail"));
    struct Case {
        const char* how;
        std::string script;
        std::string opened;
    };
    const std::string link = "const a = document.createElement('a'); a.href = '" + foreign.origin();
    const Case cases[] = {
        {"a link", link + "/seite-1'; document.body.appendChild(a); a.click(); return true;", foreign.origin() + "/seite-1"},
        {"a link to a new window", link + "/seite-2'; a.target = '_blank'; document.body.appendChild(a); a.click(); return true;",
         foreign.origin() + "/seite-2"},
        {"window.open", "window.open('" + foreign.origin() + "/seite-3'); return true;", foreign.origin() + "/seite-3"},
        {"location", "location.href = '" + foreign.origin() + "/seite-4'; return true;", foreign.origin() + "/seite-4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        size_t before = launcher.calls().size();
        script("main", c.script);
        ASSERT_TRUE(launcher.wait_calls(before + 1, 60000));
        EXPECT_EQ(launcher.calls().back(), (platform::MemoryLauncher::Call{false, c.opened}));
    }
    EXPECT_EQ(foreign.page_fetches, 0) << "the foreign site never saw the engine";
    EXPECT_EQ(shell().window_url("main"), kUi + "/mail");
    EXPECT_EQ(shell().window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(loads->values(), std::vector<std::string>{kUi + "/mail"});
}

TEST(GtkShellEngine, ADownloadArrivesInTheDownloadFolderUnderItsSafeName) {
    auto& session = DesktopSession::get();
    FakeReply file(200, "%PDF-1.4 Rechnung");
    file.content_type = "application/pdf";
    // The name in its RFC 5987 form (UTF-8, escaped), with a plain fallback; both try to leave the folder.
    file.headers = {{"Content-Disposition",
                     "attachment; filename=\"../Rechnung.pdf\"; filename*=UTF-8''..%5C..%5CRechnung%3A%20M%C3%A4rz%3F.pdf"}};
    session.server().reply("GET", "/api/blob/a1/B7", file);
    auto loads = watch_loads("main");
    ASSERT_TRUE(shell().navigate("main", kUi + "/mail"));
    ASSERT_TRUE(loads->wait_for(kUi + "/mail"));

    auto folder = session.download_folder();
    const std::filesystem::path names[] = {folder / "Rechnung_ M\xc3\xa4rz_.pdf", folder / "Rechnung_ M\xc3\xa4rz_ (2).pdf"};
    for (const auto& expected : names) {
        SCOPED_TRACE(expected.string());
        script("main", "const a = document.createElement('a'); a.href = '/api/blob/a1/B7';"
                       "document.body.appendChild(a); a.click(); return true;");
        ASSERT_TRUE(session.revealer().calls.wait_for("show " + expected.string()))
            << testing::PrintToString(session.revealer().calls.values()) << " at " << *shell().window_url("main");
        EXPECT_EQ(read_file(expected), "%PDF-1.4 Rechnung");
    }
    // What the engine cannot show is saved as well, named after the address when the answer names nothing.
    FakeReply unnamed(200, "PK Archiv");
    unnamed.content_type = "application/octet-stream";
    session.server().reply("GET", "/api/blob/a1/B9", unnamed);
    script("main", "const a = document.createElement('a'); a.href = '/api/blob/a1/B9';"
                   "document.body.appendChild(a); a.click(); return true;");
    ASSERT_TRUE(session.revealer().calls.wait_for("show " + (folder / "B9").string()));
    EXPECT_EQ(read_file(folder / "B9"), "PK Archiv");

    std::vector<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) listed.push_back(entry.path().filename());
    std::ranges::sort(listed);
    EXPECT_EQ(listed, (std::vector<std::string>{"B9", "Rechnung_ M\xc3\xa4rz_ (2).pdf", "Rechnung_ M\xc3\xa4rz_.pdf"}));
    EXPECT_EQ(shell().window_url("main"), kUi + "/mail") << "the page stays";
}

TEST(GtkShellEngine, TheProgramsOwnAttachmentNeverReplacesAFileNorWritesThroughALink) {
    auto& session = DesktopSession::get();
    FakeReply file(200, "neuer Inhalt");
    file.headers = {{"Content-Disposition", "attachment; filename=\"Brief.txt\""}};
    session.server().reply("GET", "/api/blob/a1/B8", file);
    auto loads = open_window("eigen", kUi + "/mail");
    TempDir dir;
    write_file(dir / "da.txt", "alter Inhalt");
    std::filesystem::create_symlink(dir / "ziel.txt", dir / "verweis.txt");
    struct Case {
        std::filesystem::path destination;
        bool success;
    };
    const Case cases[] = {{dir / "da.txt", false}, {dir / "verweis.txt", false}, {dir / "frei.txt", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination.string());
        auto requested = std::make_shared<Arrivals<std::pair<std::string, std::string>>>();
        auto finished = std::make_shared<Arrivals<std::pair<std::string, bool>>>();
        shell().set_download_handler("eigen", [=](platform::DownloadEvent& event) {
            if (auto* r = std::get_if<platform::DownloadRequested>(&event)) {
                requested->add({r->url, r->destination});
                r->destination = c.destination.string();
            } else {
                auto& f = std::get<platform::DownloadFinished>(event);
                finished->add({f.path, f.success});
            }
            return true;
        });
        script("eigen", "const a = document.createElement('a'); a.href = '/api/blob/a1/B8';"
                        "document.body.appendChild(a); a.click(); return true;");
        ASSERT_TRUE(finished->wait_for({c.destination.string(), c.success}))
            << testing::PrintToString(finished->values());
        EXPECT_EQ(requested->values(), (std::vector<std::pair<std::string, std::string>>{
                                           {kUi + "/api/blob/a1/B8", (session.download_folder() / "Brief.txt").string()}}));
    }
    EXPECT_EQ(read_file(dir / "da.txt"), "alter Inhalt");
    EXPECT_FALSE(std::filesystem::exists(dir / "ziel.txt"));
    EXPECT_EQ(read_file(dir / "frei.txt"), "neuer Inhalt");
    EXPECT_EQ(shell().window_url("eigen"), kUi + "/mail");
    EXPECT_TRUE(shell().close_window("eigen"));
}

// The tray as a panel sees it, over D-Bus.
GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (!reply) {
        ADD_FAILURE() << method << ": " << (error ? error->message : "no reply");
        if (error) g_error_free(error);
    }
    return reply;
}

std::uint32_t pid_of(GDBusConnection* bus, const std::string& name) {
    GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!reply) return 0;
    std::uint32_t pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

// The menu's top-level items as (id, label), in order.
std::vector<std::pair<int, std::string>> menu_items(GDBusConnection* bus, const std::string& dest, const std::string& menu) {
    std::vector<std::pair<int, std::string>> items;
    GVariant* reply = call(bus, dest, menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return items;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        GVariant* grand = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grand);
        const gchar* label = nullptr;
        g_variant_lookup(props, "label", "&s", &label);
        items.emplace_back(id, label ? label : "");
        g_variant_unref(props);
        g_variant_unref(grand);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
}

// Hidden to the tray only while a host shows the icon; the icon's Activate (a left click) brings the
// hidden window back. With the watcher gone from the bus, hiding leaves the window on the task bar
// (minimised), and it is withdrawn once a host shows the icon again. (Closing without a host ends the
// program: the startup tests and the program's own test below show that.)
TEST(GtkShellEngine, WithoutATrayHostHidingMinimisesAndTheIconsActivateShowsTheWindow) {
    auto& session = DesktopSession::get();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    const std::string own = g_dbus_connection_get_unique_name(bus);
    std::pair<std::string, std::string> item;
    ASSERT_TRUE(session.wait_tray([&](const auto& items) {
        for (const auto& i : items)
            if (i.first == own) item = i;
        return !item.first.empty();
    })) << "the shell showed no tray icon";
    wait_for_tray_host(true);
    ASSERT_TRUE(shell().request_close("main"));
    EXPECT_FALSE(shell().window_visible("main"));
    GVariant* activated = call(bus, item.first, item.second, "org.kde.StatusNotifierItem", "Activate",
                               g_variant_new("(ii)", 0, 0), "()");
    ASSERT_TRUE(activated);
    g_variant_unref(activated);
    EXPECT_TRUE(shell().window_visible("main"));

    auto name_call = [&](const char* method, GVariant* args) {
        GVariant* r = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args, "(u)");
        if (r) g_variant_unref(r);
        return r != nullptr;
    };
    ASSERT_TRUE(name_call("ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher")));
    wait_for_tray_host(false);
    ASSERT_TRUE(shell().hide_window("main"));
    EXPECT_TRUE(shell().has_window("main"));
    EXPECT_TRUE(shell().window_visible("main")) << "withdrawn with no tray to bring it back";

    ASSERT_TRUE(name_call("RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u)));
    wait_for_tray_host(true);
    EXPECT_FALSE(shell().window_visible("main")) << "still on the task bar though a tray icon is shown now";
    ASSERT_TRUE(shell().show_window("main"));
    ASSERT_TRUE(shell().unminimize_window("main"));
    g_object_unref(bus);
}

// Waits until each of `names` is in `folder` (made by then), from the file system's own notifications.
bool wait_for_files(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    auto all_there = [&] {
        return std::ranges::all_of(names, [&](const std::string& n) { return std::filesystem::exists(folder / n); });
    };
    bool there = all_there();
    auto deadline = std::chrono::steady_clock::now() + kEngineWait;
    while (!there && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
            char events[4096];
            (void)!::read(fd, events, sizeof events);
        }
        there = all_there();
    }
    ::close(fd);
    return there;
}

// Every folder below `root` is 0700 and every file 0600; the ones that are not, with their modes.
std::vector<std::string> open_entries(const std::filesystem::path& root) {
    std::vector<std::string> open;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        unsigned mode = st.st_mode & 0777;
        if ((S_ISDIR(st.st_mode) && mode != 0700) || (S_ISREG(st.st_mode) && mode != 0600))
            open.push_back(it->path().string() + " " + std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) +
                           std::to_string(mode & 7));
    }
    return open;
}

// The environment of the real program on the test's desktop, on the bus `home` names.
std::vector<std::string> desktop_program_env(const ProgramHome& home) {
    auto env = home.env();
    env.push_back("LSAN_OPTIONS=suppressions=" VARNELO_TEST_SOURCE_DIR "/gtk/lsan.supp");
    env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=" VARNELO_TEST_SOURCE_DIR "/gtk/ubsan.supp");
    // The program loads the desktop libraries with dlopen; so many of them hold thread-local storage that
    // the loader grows its table of it, which g++ 12's sanitizer misreads: its leak check would crash at
    // the end. Its own record of that storage is left off.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":intercept_tls_get_addr=0");
    return env;
}

TEST(DesktopProgram, TheTraysQuitItemEndsTheProgramWithZero) {
    auto& session = DesktopSession::get();
    ProgramHome home;
    home.bus = session.bus_address();
    auto env = desktop_program_env(home);
    // The engine's cache belongs in the user's cache folder; what an older start left below the data moves there.
    const auto cache = home.root / "cache" / "com.varnelo.mail";
    env.push_back("XDG_CACHE_HOME=" + (home.root / "cache").string());
    std::filesystem::create_directories(home.app_data() / "webview" / "cache");
    write_file(home.app_data() / "webview" / "cache" / "alt", "von frueher");
    ChildProcess program({binary_path()}, env);  // no "--shell": the display decides

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    auto pid = std::uint32_t(program.pid());
    std::pair<std::string, std::string> item;
    ASSERT_TRUE(session.wait_tray([&](const auto& items) {
        for (const auto& i : items)
            if (i.first != g_dbus_connection_get_unique_name(bus)) item = i;
        return !item.first.empty();
    })) << "the program showed no tray icon";
    ASSERT_EQ(pid_of(bus, item.first), pid);
    // The engine has written its cookie store and, in the cache folder it is given, its HSTS store, which
    // must be the user's alone.
    const auto webview = home.app_data() / "webview";
    EXPECT_TRUE(wait_for_files(webview, {"cookies.sqlite"}));
    EXPECT_TRUE(wait_for_files(cache / "webview", {"hsts-storage.sqlite"}));
    EXPECT_EQ(read_file(cache / "webview" / "alt"), "von frueher");
    EXPECT_FALSE(std::filesystem::exists(webview / "cache"));

    GVariant* menu = call(bus, item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    ASSERT_TRUE(menu);
    GVariant* path = nullptr;
    g_variant_get(menu, "(v)", &path);
    std::string menu_path = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    g_variant_unref(menu);

    auto items = menu_items(bus, item.first, menu_path);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].second, "Varnelo Mail öffnen");
    EXPECT_EQ(items[1].second, "Neue Mail");
    EXPECT_EQ(items[2].second, "Beenden");
    // Sent without waiting for a reply: the program may end before it answers the click that ends it.
    g_dbus_connection_call(bus, item.first.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", items[2].first, "clicked", g_variant_new_int32(0), 0u), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    ASSERT_TRUE(g_dbus_connection_flush_sync(bus, nullptr, nullptr));
    g_object_unref(bus);

    while (program.read_line()) {
    }  // the program writes nothing under the GTK shell: its output ends when it does
    EXPECT_EQ(program.wait(), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(webview / "cookies.sqlite"));
    EXPECT_TRUE(std::filesystem::is_regular_file(cache / "webview" / "hsts-storage.sqlite"));
    for (const auto& own : {home.app_data(), home.root / "config" / "com.varnelo.mail", cache}) {
        struct stat st {};
        ASSERT_EQ(::lstat(own.c_str(), &st), 0) << own;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << own;
        EXPECT_EQ(open_entries(own), std::vector<std::string>{}) << own;
    }
}


// A start handed over with a launcher's token: window "main" comes forward with it and the launcher's
// startup notification ends (its "remove" message), also when no window takes the token.
TEST(GtkShellEngine, ALaunchTokenBringsMainForwardAndEndsTheLaunchersNotification) {
    RootWatch root;
    ASSERT_TRUE(root.ok()) << "no X connection of the test's own";
    wait_for_tray_host(true);
    ASSERT_TRUE(shell().hide_window("main"));
    ASSERT_FALSE(shell().window_visible("main"));
    shell().with_startup_id("vn-probe-1_TIME4242", [] { desktop::bring_main_window_forward(shell()); });
    EXPECT_TRUE(root.wait_for_message("remove: ID=\"vn-probe-1_TIME4242\""));
    EXPECT_TRUE(shell().window_visible("main"));
    // Already shown: the token still goes with it.
    shell().with_startup_id("vn-probe-2_TIME4243", [] { desktop::bring_main_window_forward(shell()); });
    EXPECT_TRUE(root.wait_for_message("remove: ID=\"vn-probe-2_TIME4243\""));
    // A start that brought nothing forward ends its sequence all the same.
    shell().with_startup_id("vn-probe-3_TIME4244", [] {});
    EXPECT_TRUE(root.wait_for_message("remove: ID=\"vn-probe-3_TIME4244\""));
}

// On a desktop that shows no tray icons (a bus without a StatusNotifierWatcher) the autostart's
// "--minimized" start puts its window on the task bar, minimised rather than withdrawn, and closing it
// ends the program with 0, as "Beenden" does: nothing else would be left to end it. Ctrl+Q ends it too.
TEST(DesktopProgram, WithoutATrayHostAMinimisedStartIsOnTheTaskBarAndClosingEndsIt) {
    for (const std::string way : {"close", "Ctrl+Q"}) {
        SCOPED_TRACE(way);
        ProgramHome home;
        write_file(home.root / "bus.conf", "<busconfig><type>session</type><listen>unix:path=" + (home.root / "bus").string() +
                                               "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        ChildProcess bus({"dbus-daemon", "--nofork", "--config-file=" + (home.root / "bus.conf").string(), "--print-address=1"});
        auto address = bus.read_line(kEngineWait);
        ASSERT_TRUE(address && !address->empty()) << "dbus-daemon gave no address";
        home.bus = *address;
        RootWatch root;
        ASSERT_TRUE(root.ok());
        auto env = desktop_program_env(home);
        env.push_back("GDK_CORE_DEVICE_EVENTS=1");  // the test's key presses are core events
        ChildProcess program({binary_path(), "--minimized"}, env);
        auto window = root.wait_for_iconify_request(program.pid());
        ASSERT_TRUE(window) << "the window never asked to be minimised";
        EXPECT_TRUE(root.mapped(*window)) << "withdrawn: no task bar entry";
        if (way == "close") root.close(*window);
        else root.press_control(*window, "q");
        while (program.read_line()) {
        }
        EXPECT_EQ(program.wait(), 0);
    }
}

}  // namespace
}  // namespace vn::test
