// GtkShell on GTK 3, WebKitGTK 4.1 and libayatana-appindicator3. Every GTK and WebKit call runs on the
// thread that runs the loop; operations called from elsewhere are posted there and waited for.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/fail_fast.h"
#include "platform/gtk_shell.h"

namespace vn::platform {

namespace {

// How long an operation off the main thread waits for the engine's answer before it gives up.
constexpr auto kEngineTimeout = std::chrono::seconds(30);

std::string text_or_empty(const char* s) { return s ? s : ""; }

bool iequals(const std::string& a, const char* b) { return g_ascii_strcasecmp(a.c_str(), b) == 0; }

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t(image.width) * image.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                  int(image.height), int(image.width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

// The program's own answers to navigations. The engine sees no headers of a response that is not HTTP and
// cannot download from the program's scheme, so the backend keeps, for each web view, where its latest
// navigation went and the program's answer to it (whether it is an attachment, "Content-Disposition:
// attachment", with its file name, and the body) until the engine decides on the response; what is to be
// saved the backend then saves itself. Main thread only; a web view is only compared, never used.
struct OwnAnswers {
    struct Entry {
        std::string uri;  // as the engine names it, without a fragment
        std::optional<std::string> attachment;  // the file name when the answer is an attachment
        GBytes* body = nullptr;
    };
    std::map<const void*, Entry> by_view;

    static std::string without_fragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }
    void navigating(const void* view, const std::string& uri) {
        forget(view);
        by_view[view].uri = without_fragment(uri);
    }
    void answered(const void* view, const std::string& uri, std::optional<std::string> attachment, GBytes* body) {
        auto it = by_view.find(view);
        if (it == by_view.end() || it->second.uri != uri || it->second.body) return;
        it->second.attachment = std::move(attachment);
        it->second.body = g_bytes_ref(body);
    }
    // The answer to the view's navigation to `uri`, taken out; its body is the caller's.
    std::optional<Entry> take(const void* view, const std::string& uri) {
        auto it = by_view.find(view);
        if (it == by_view.end() || !it->second.body || it->second.uri != without_fragment(uri)) return std::nullopt;
        Entry entry = std::move(it->second);
        by_view.erase(it);
        return entry;
    }
    void forget(const void* view) {
        auto it = by_view.find(view);
        if (it == by_view.end()) return;
        if (it->second.body) g_bytes_unref(it->second.body);
        by_view.erase(it);
    }
    ~OwnAnswers() {
        for (auto& [view, entry] : by_view)
            if (entry.body) g_bytes_unref(entry.body);
    }
};

// The disposition's file name when the headers mark an attachment; none otherwise.
std::optional<std::string> attachment_name(SoupMessageHeaders* headers) {
    char* disposition = nullptr;
    GHashTable* params = nullptr;
    if (!soup_message_headers_get_content_disposition(headers, &disposition, &params)) return std::nullopt;
    std::optional<std::string> name;
    if (g_ascii_strcasecmp(disposition, "attachment") == 0)
        name = text_or_empty(static_cast<const char*>(g_hash_table_lookup(params, "filename")));
    g_free(disposition);
    g_hash_table_destroy(params);
    return name;
}

// One answer of the program to a request of the engine: the first answer is taken, a responder dropped
// without answering gives 500. The answer may come from any thread; the request is finished, and its
// reference dropped, on the main thread, as the engine's objects allow nothing else.
struct PendingAnswer {
    WebKitURISchemeRequest* request;
    std::shared_ptr<OwnAnswers> answers;
    std::atomic<bool> answered{false};

    PendingAnswer(WebKitURISchemeRequest* r, std::shared_ptr<OwnAnswers> a)
        : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), answers(std::move(a)) {}
    ~PendingAnswer() { answer(SchemeResponse{500, {}, {}}); }
    void answer(SchemeResponse response) {
        if (answered.exchange(true)) return;
        struct Finish {
            WebKitURISchemeRequest* request;
            std::shared_ptr<OwnAnswers> answers;
            SchemeResponse response;
        };
        auto* finish = new Finish{std::exchange(request, nullptr), answers, std::move(response)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* f = static_cast<Finish*>(data);
                auto& body = f->response.body;
                GBytes* bytes = g_bytes_new(body.data(), body.size());
                GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
                WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body.size()));
                webkit_uri_scheme_response_set_status(response, f->response.status, nullptr);
                SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
                for (const auto& [name, value] : f->response.headers) {
                    soup_message_headers_append(headers, name.c_str(), value.c_str());
                    if (iequals(name, "content-type"))
                        webkit_uri_scheme_response_set_content_type(response, value.c_str());
                }
                f->answers->answered(webkit_uri_scheme_request_get_web_view(f->request),
                                     text_or_empty(webkit_uri_scheme_request_get_uri(f->request)), attachment_name(headers),
                                     bytes);
                webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
                webkit_uri_scheme_request_finish_with_response(f->request, response);
                g_object_unref(response);
                g_object_unref(stream);
                g_bytes_unref(bytes);
                g_object_unref(f->request);
                delete f;
                return G_SOURCE_REMOVE;
            },
            finish, nullptr);
    }
};

Cookie cookie_of(SoupCookie* c) {
    Cookie cookie;
    cookie.name = text_or_empty(soup_cookie_get_name(c));
    cookie.value = text_or_empty(soup_cookie_get_value(c));
    cookie.domain = text_or_empty(soup_cookie_get_domain(c));
    cookie.path = text_or_empty(soup_cookie_get_path(c));
    cookie.secure = soup_cookie_get_secure(c);
    cookie.http_only = soup_cookie_get_http_only(c);
    if (GDateTime* expires = soup_cookie_get_expires(c)) cookie.expires = g_date_time_to_unix(expires);
    return cookie;
}

}  // namespace

// The signals of a window's widget and web view carry it as their data; it lives as long as the window's
// record.
struct GtkWindowViews {
    GtkShell::Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string pending_url;  // a new window's own start URL, loaded once it may be shown
    bool show_when_ready = false;
    // A load refused for its certificate is being loaded again: the engine still ends the refused one,
    // which is no page of ours.
    bool reloading_after_tls = false;
    // Asked to hide while no tray icon was shown: minimised to the task bar instead, withdrawn once a host
    // shows the icon unless the window was brought forward meanwhile.
    bool minimised_for_hide = false;
    int width = 0, height = 0, x = 0, y = 0;
};

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
    using Window = GtkWindowViews;

    // The shell whose window table holds the windows; none once it is gone.
    GtkShell* shell = nullptr;
    GtkShellOptions options;
    std::thread::id main_thread;
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> quit_requested{false};
    std::atomic<int> exit_code{0};

    // Tasks posted from any thread, run in order by one idle source on the main thread.
    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;
    bool wake_scheduled = false;
    std::recursive_mutex late_mutex;  // serialises tasks posted after the end

    // Main-thread state.
    WebKitWebContext* context = nullptr;
    std::vector<std::string> schemes;
    std::map<std::string, SchemeHandler> scheme_handlers;
    std::shared_ptr<OwnAnswers> own_answers = std::make_shared<OwnAnswers>();
    std::map<std::string, std::function<void(const std::string&)>> load_handlers;
    std::vector<GTlsCertificate*> roots;  // the further trust roots, read at their first use
    bool roots_loaded = false;
    std::map<std::string, GTlsCertificate*> allowed_certificates;  // by host
    // The launcher's token of a start handed over, for the next window shown or focused.
    std::string startup_id;
    AppIndicator* tray = nullptr;
    GtkWidget* tray_menu = nullptr;
    // Whether a host shows the icon: the watcher is on the bus and says a host registered.
    bool tray_host = false;
    std::function<void(bool)> tray_host_handler;
    GDBusConnection* tray_bus = nullptr;
    guint tray_watch = 0;
    guint tray_host_signal = 0;
    guint tray_activate_filter = 0;
    GCancellable* tray_cancel = nullptr;

    void post(std::function<void()> task) {
        if (ended) {
            std::lock_guard late(late_mutex);
            task();
            return;
        }
        std::lock_guard lock(queue_mutex);
        queue.push_back(std::move(task));
        if (wake_scheduled) return;
        wake_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
    static gboolean drain(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(self->queue_mutex);
                if (self->queue.empty()) {
                    self->wake_scheduled = false;
                    return G_SOURCE_REMOVE;
                }
                task = std::move(self->queue.front());
                self->queue.pop_front();
            }
            task();
        }
    }

    Window* find(const std::string& label) {
        GtkWindowRecord* record = shell ? shell->find(label) : nullptr;
        return record ? record->views.get() : nullptr;
    }
    std::string label_of(WebKitWebView* view) {
        if (!shell) return {};
        GtkWindowRecord* record =
            shell->find_if([view](const GtkWindowRecord& r) { return r.views && r.views->view == view; });
        return record ? record->spec.label : std::string();
    }
    void window_event(Window* w, WindowEvent event) {
        if (shell) shell->tell_window_event(w->label, event);
    }
    // The download handler's word, allowed without a handler (or once the shell is gone).
    bool decide_download(const std::string& label, DownloadEvent& event) {
        return !shell || shell->decide_download(label, event);
    }

    void register_on_context(const std::string& name) {
        webkit_web_context_register_uri_scheme(context, name.c_str(), &Impl::on_scheme_request, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto pending = std::make_shared<PendingAnswer>(request, self->own_answers);
        std::string scheme = text_or_empty(webkit_uri_scheme_request_get_scheme(request));
        auto it = self->scheme_handlers.find(scheme);
        if (it == self->scheme_handlers.end()) return;  // answered 500 by the pending answer
        SchemeRequest r;
        r.window = self->label_of(webkit_uri_scheme_request_get_web_view(request));
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        r.method = method ? method : "GET";
        r.uri = from_engine_uri(self->schemes, text_or_empty(webkit_uri_scheme_request_get_uri(request)));
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            SoupMessageHeadersIter iter;
            soup_message_headers_iter_init(&iter, headers);
            const char* name = nullptr;
            const char* value = nullptr;
            while (soup_message_headers_iter_next(&iter, &name, &value)) {
                std::string v = text_or_empty(value);
                if (g_ascii_strcasecmp(name, "origin") == 0) v = from_engine_origin(self->schemes, v);
                r.headers.emplace_back(name, std::move(v));
            }
        }
        if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
            // The engine hands the whole body over in memory; none is read past the local API's cap.
            char buf[65536];
            for (;;) {
                gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
                if (n <= 0) break;
                if (r.body.size() + std::size_t(n) > kMaxUploadBody) {
                    r.body_too_large = true;
                    r.body = Bytes();
                    break;
                }
                r.body.insert(r.body.end(), reinterpret_cast<const std::uint8_t*>(buf),
                              reinterpret_cast<const std::uint8_t*>(buf) + n);
            }
            g_object_unref(body);
        }
        it->second(std::move(r), [pending](SchemeResponse response) { pending->answer(std::move(response)); });
    }

    // Windows: the widget and web view of a record the table has taken.
    Status build(GtkWindowRecord& record, WebKitWebView* related) {
        const WindowSpec& spec = record.spec;
        auto w = std::make_shared<Window>();
        w->impl = this;
        w->label = spec.label;
        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (related) {
            w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(related));
        } else {
            w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
        }
        // Whether a page may open a window is the new-window handler's decision, gesture or not.
        webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(w->view), TRUE);
        if (spec.browser_args.find("--disable-gpu") != std::string::npos) {
            webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->view),
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        GtkWindow* window = GTK_WINDOW(w->window);
        gtk_window_set_title(window, spec.title.c_str());
        gtk_window_set_default_size(window, int(spec.size.width), int(spec.size.height));
        if (spec.min_size) {
            GdkGeometry hints{};
            hints.min_width = int(spec.min_size->width);
            hints.min_height = int(spec.min_size->height);
            gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (spec.position) gtk_window_move(window, int(spec.position->x), int(spec.position->y));
        if (options.window_icon) {
            if (GdkPixbuf* icon = pixbuf_of(*options.window_icon)) {
                gtk_window_set_icon(window, icon);
                g_object_unref(icon);
            }
        }
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        Window* raw = w.get();
        g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete), raw);
        g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), raw);
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), raw);
        g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), raw);
        g_signal_connect(w->window, "configure-event", G_CALLBACK(&Impl::on_configure), raw);
        g_signal_connect(w->window, "key-press-event", G_CALLBACK(&Impl::on_key_press), raw);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), raw);
        g_signal_connect(w->view, "create", G_CALLBACK(&Impl::on_create), raw);
        g_signal_connect(w->view, "ready-to-show", G_CALLBACK(&Impl::on_ready_to_show), raw);
        g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), raw);
        g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(&Impl::on_tls_errors), raw);
        record.views = std::move(w);
        gtk_widget_show(GTK_WIDGET(raw->view));
        if (related) {
            // The engine loads the page that asked for the window; it is shown once the page may be.
            raw->show_when_ready = spec.visible;
            raw->pending_url = spec.url;
        } else {
            webkit_web_view_load_uri(raw->view, to_engine_uri(schemes, spec.url).c_str());
            if (spec.visible) gtk_widget_show(raw->window);
        }
        return ok();
    }

    void forget(Window* w) {
        own_answers->forget(w->view);
        g_signal_handlers_disconnect_by_data(w->window, w);
        g_signal_handlers_disconnect_by_data(w->view, w);
        std::string label = w->label;
        load_handlers.erase(label);
        if (shell) shell->window_gone(label);  // w is gone from here on
    }

    void quit(int code) {
        exit_code = code;
        quit_requested = true;
        if (started && !ended && gtk_main_level() > 0) gtk_main_quit();
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        GtkShell* shell = w->impl->shell;
        return !shell || shell->decide_close(w->label) ? FALSE : TRUE;
    }
    // The same road as the window manager's close: a delete event, which the handler may keep.
    static void deliver_delete(GtkWidget* window) {
        gtk_widget_realize(window);
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        event->any.send_event = TRUE;
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    // The desktop's keys, taken before the page sees them: Ctrl+W closes the window as its close button
    // does, Ctrl+Q ends the program with 0 as the tray's "Beenden" does (also where no tray is shown).
    static gboolean on_key_press(GtkWidget* widget, GdkEventKey* e, gpointer data) {
        auto* w = static_cast<Window*>(data);
        if ((e->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
        const guint key = gdk_keyval_to_lower(e->keyval);
        if (key == GDK_KEY_w) {
            deliver_delete(widget);
            return TRUE;
        }
        if (key == GDK_KEY_q) {
            w->impl->quit(0);
            return TRUE;
        }
        return FALSE;
    }
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->impl->forget(w);
    }
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->impl->window_event(w, WindowEvent{WindowEventKind::focused, true});
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->impl->window_event(w, WindowEvent{WindowEventKind::blurred, false});
        return FALSE;
    }
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
        auto* w = static_cast<Window*>(data);
        bool resized = e->width != w->width || e->height != w->height;
        bool moved = e->x != w->x || e->y != w->y;
        w->width = e->width;
        w->height = e->height;
        w->x = e->x;
        w->y = e->y;
        if (resized) w->impl->window_event(w, WindowEvent{WindowEventKind::resized, false});
        if (moved) w->impl->window_event(w, WindowEvent{WindowEventKind::moved, false});
        return FALSE;
    }

    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // What the engine cannot show, or what the server or the program marks as an attachment, is saved.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            WebKitURIResponse* r = webkit_response_policy_decision_get_response(response);
            SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(r);
            const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
            bool attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
            bool shown = webkit_response_policy_decision_is_mime_type_supported(response);
            if (!headers) {
                if (auto own = w->impl->own_answers->take(view, text_or_empty(webkit_uri_response_get_uri(r)))) {
                    if (!own->attachment && shown) {
                        g_bytes_unref(own->body);
                        return FALSE;
                    }
                    webkit_policy_decision_ignore(decision);  // the page stays
                    w->impl->save_own_answer(w->label, std::move(*own));
                    return TRUE;
                }
            }
            if (attachment || !shown) {
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            return FALSE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // new windows: "create"
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        std::string uri = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        GtkShell* shell = w->impl->shell;
        if (!shell || shell->decide_navigation(w->label, from_engine_uri(w->impl->schemes, uri))) {
            w->impl->own_answers->navigating(w->view, uri);
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // The new window shares the asking view's process and loads the page that asked for it itself.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* w = static_cast<Window*>(data);
        Impl* self = w->impl;
        if (!self->shell) return nullptr;
        std::string uri = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        std::string url = from_engine_uri(self->schemes, uri);
        auto decision = self->shell->decide_new_window(w->label, url, WindowFeatures{});
        auto* create = std::get_if<NewWindowCreate>(&decision);
        if (!create) return nullptr;
        Window* made = self->find(create->window.label);
        if (!made) return nullptr;
        if (create->window.url == url) made->pending_url.clear();
        return GTK_WIDGET(made->view);
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (event == WEBKIT_LOAD_STARTED) w->reloading_after_tls = false;
        if (event != WEBKIT_LOAD_FINISHED) return;
        if (std::exchange(w->reloading_after_tls, false)) return;
        auto it = w->impl->load_handlers.find(w->label);
        if (it == w->impl->load_handlers.end()) return;
        auto h = it->second;
        if (h) h(from_engine_uri(w->impl->schemes, text_or_empty(webkit_web_view_get_uri(view))));
    }

    static void on_ready_to_show(WebKitWebView*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (!w->pending_url.empty()) {
            webkit_web_view_load_uri(w->view, to_engine_uri(w->impl->schemes, w->pending_url).c_str());
            w->pending_url.clear();
        }
        if (w->show_when_ready) gtk_widget_show(w->window);
        w->show_when_ready = false;
    }

    // Trust. The engine checks servers against the system's roots only; the further roots the program was
    // given (those its own connections trust as well) vouch for a certificate the engine refused. Such a
    // certificate is allowed for its host and the page loaded again.
    const std::vector<GTlsCertificate*>& further_roots() {
        if (roots_loaded) return roots;
        roots_loaded = true;
        auto add = [this](const std::filesystem::path& file) {
            GList* list = g_tls_certificate_list_new_from_file(file.c_str(), nullptr);
            for (GList* l = list; l; l = l->next) roots.push_back(G_TLS_CERTIFICATE(l->data));
            g_list_free(list);  // the certificates are kept
        };
        for (const auto& path : options.trust_roots) {
            std::error_code ec;
            if (std::filesystem::is_directory(path, ec)) {
                for (const auto& entry : std::filesystem::directory_iterator(path, ec))
                    if (entry.is_regular_file(ec)) add(entry.path());
            } else if (std::filesystem::is_regular_file(path, ec)) {
                add(path);
            }
        }
        return roots;
    }
    bool vouched_for(GTlsCertificate* certificate, GSocketConnectable* identity) {
        for (GTlsCertificate* root : further_roots())
            if (g_tls_certificate_verify(certificate, identity, root) == 0) return true;
        return false;
    }
    static gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                                  GTlsCertificateFlags, gpointer data) {
        auto* w = static_cast<Window*>(data);
        Impl* self = w->impl;
        GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
        if (!uri) return FALSE;
        std::string host = text_or_empty(g_uri_get_host(uri));
        int port = g_uri_get_port(uri);
        g_uri_unref(uri);
        if (host.empty() || !certificate) return FALSE;
        // A certificate allowed before that fails again is not tried a second time: the engine's error stands.
        auto known = self->allowed_certificates.find(host);
        if (known != self->allowed_certificates.end() && g_tls_certificate_is_same(known->second, certificate))
            return FALSE;
        GSocketConnectable* identity = g_network_address_new(host.c_str(), guint16(port > 0 ? port : 443));
        bool trusted = self->vouched_for(certificate, identity);
        g_object_unref(identity);
        if (!trusted) return FALSE;
        if (known != self->allowed_certificates.end()) g_object_unref(known->second);
        self->allowed_certificates[host] = G_TLS_CERTIFICATE(g_object_ref(certificate));
        webkit_web_context_allow_tls_certificate_for_host(self->context, certificate, host.c_str());
        // The allowance travels to the network process on the data manager's channel, the load on the
        // page's: loaded at once, the page can get there first and be refused again. An answer on the
        // data manager's channel comes after the allowance was taken, so the load waits for one.
        w->reloading_after_tls = true;
        webkit_website_data_manager_fetch(webkit_web_context_get_website_data_manager(self->context),
                                          WEBKIT_WEBSITE_DATA_HSTS_CACHE, nullptr, &Impl::on_tls_allowed,
                                          new TlsReload{self, w->label, view, failing_uri});
        return TRUE;
    }
    struct TlsReload {
        Impl* impl;
        std::string label;
        WebKitWebView* view;
        std::string uri;
    };
    static void on_tls_allowed(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<TlsReload> reload(static_cast<TlsReload*>(data));
        GList* fetched = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
        g_list_free_full(fetched, reinterpret_cast<GDestroyNotify>(&webkit_website_data_unref));
        // The window may have closed meanwhile (or another taken its label).
        Window* w = reload->impl->find(reload->label);
        if (w && w->view == reload->view) webkit_web_view_load_uri(w->view, reload->uri.c_str());
    }

    // Downloads.
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        g_signal_connect(download, "decide-destination", G_CALLBACK(&Impl::on_decide_destination), data);
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                             g_object_set_data(G_OBJECT(d), "vn-failed", GINT_TO_POINTER(1));
                         }),
                         nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(&Impl::on_download_finished), data);
    }
    std::string download_label(WebKitDownload* download) {
        WebKitWebView* view = webkit_download_get_web_view(download);
        return view ? label_of(view) : std::string();
    }
    // The folder a download is proposed in, joined with the bare name of `suggested`: a path in a suggested
    // name never leaves the folder.
    std::string proposed_destination(const std::string& suggested) const {
        std::filesystem::path folder =
            options.download_folder.value_or(text_or_empty(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)));
        if (folder.empty()) folder = g_get_home_dir();
        std::string name = std::filesystem::path(suggested).filename().string();
        if (name.empty() || name == "." || name == "..") name = "download";
        return (folder / name).string();
    }
    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string uri = text_or_empty(webkit_uri_request_get_uri(webkit_download_get_request(download)));
        DownloadRequested requested;
        requested.url = from_engine_uri(self->schemes, uri);
        requested.destination = self->proposed_destination(text_or_empty(suggested));
        DownloadEvent event = requested;
        std::string label = self->download_label(download);
        if (!self->decide_download(label, event)) {
            g_object_set_data(G_OBJECT(download), "vn-refused", GINT_TO_POINTER(1));
            webkit_download_cancel(download);
            return TRUE;
        }
        std::string destination = std::get<DownloadRequested>(event).destination;
        g_object_set_data_full(G_OBJECT(download), "vn-path", g_strdup(destination.c_str()), g_free);
        gchar* file_uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
        if (!file_uri) {
            webkit_download_cancel(download);
            return TRUE;
        }
        webkit_download_set_destination(download, file_uri);
        g_free(file_uri);
        return TRUE;
    }
    static void on_download_finished(WebKitDownload* download, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_object_get_data(G_OBJECT(download), "vn-refused")) return;
        DownloadFinished finished;
        finished.path = text_or_empty(static_cast<const char*>(g_object_get_data(G_OBJECT(download), "vn-path")));
        finished.success = !g_object_get_data(G_OBJECT(download), "vn-failed");
        DownloadEvent event = finished;
        (void)self->decide_download(self->download_label(download), event);
    }

    // An answer of the program's own scheme that is to be saved (an attachment, or what the engine cannot
    // show), saved by the backend with the same events as the engine's downloads: the handler gives the
    // destination, the body is written off the main thread into a new file (never over an existing one,
    // never through a link), and the end is reported.
    struct SaveJob {
        std::weak_ptr<Impl> impl;
        std::string label;
        std::string path;
        GBytes* body;
        ~SaveJob() { g_bytes_unref(body); }
    };
    void save_own_answer(const std::string& label, OwnAnswers::Entry entry) {
        std::string name = entry.attachment.value_or("");
        if (name.empty()) {
            if (GUri* u = g_uri_parse(entry.uri.c_str(), G_URI_FLAGS_NONE, nullptr)) {
                name = std::filesystem::path(text_or_empty(g_uri_get_path(u))).filename().string();
                g_uri_unref(u);
            }
        }
        DownloadRequested requested;
        requested.url = from_engine_uri(schemes, entry.uri);
        requested.destination = proposed_destination(name);
        DownloadEvent event = requested;
        if (!decide_download(label, event)) {
            g_bytes_unref(entry.body);
            return;
        }
        auto* job = new SaveJob{weak_from_this(), label, std::get<DownloadRequested>(event).destination, entry.body};
        GTask* task = g_task_new(nullptr, nullptr, &Impl::on_own_answer_saved, nullptr);
        g_task_set_task_data(task, job, [](gpointer d) { delete static_cast<SaveJob*>(d); });
        g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer d, GCancellable*) {
            g_task_return_boolean(t, write_new_file(*static_cast<SaveJob*>(d)));
        });
        g_object_unref(task);
    }
    static bool write_new_file(const SaveJob& job) {
        int fd = ::open(job.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return false;  // taken: nothing of ours to remove
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(job.body, &size));
        bool written = true;
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                written = false;
                break;
            }
            data += n;
            size -= gsize(n);
        }
        if (::close(fd) != 0) written = false;
        if (!written) ::unlink(job.path.c_str());
        return written;
    }
    static void on_own_answer_saved(GObject*, GAsyncResult* result, gpointer) {
        auto* job = static_cast<SaveJob*>(g_task_get_task_data(G_TASK(result)));
        DownloadFinished finished;
        finished.path = job->path;
        finished.success = g_task_propagate_boolean(G_TASK(result), nullptr);
        auto impl = job->impl.lock();
        if (!impl) return;
        DownloadEvent event = finished;
        (void)impl->decide_download(job->label, event);
    }

    // Tray.
    Status make_tray(const TraySpec& spec) {
        if (tray) {
            g_object_unref(tray);
            tray = nullptr;
        }
        tray = app_indicator_new(spec.id.c_str(), "mail-unread", APP_INDICATOR_CATEGORY_COMMUNICATIONS);
        if (!tray) return fail_coded(ErrorKind::unsupported, "tray", "no indicator");
        app_indicator_set_title(tray, spec.tooltip.c_str());
        if (spec.icon) set_tray_icon(spec);
        tray_menu = gtk_menu_new();
        for (const auto& item : spec.menu) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
            g_object_set_data_full(G_OBJECT(entry), "vn-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(&Impl::on_tray_item), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), entry);
        }
        gtk_widget_show_all(tray_menu);
        app_indicator_set_menu(tray, GTK_MENU(tray_menu));
        app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
        watch_tray_host();
        return ok();
    }

    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

    void set_tray_host(bool shown) {
        if (shown == tray_host) return;
        tray_host = shown;
        if (shown && shell) {
            for (const auto& label : shell->window_labels()) {
                Window* w = find(label);
                if (w && std::exchange(w->minimised_for_hide, false)) gtk_widget_hide(w->window);
            }
        }
        if (tray_host_handler) tray_host_handler(shown);
    }
    // The watcher's word on a host, asked without waiting: the watcher may be served by this very loop.
    void ask_watcher_for_host() {
        if (!tray_bus) return;
        g_dbus_connection_call(tray_bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, tray_cancel,
                               &Impl::on_host_answer, this);
    }
    static void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (!reply) return;  // cancelled (the shell is going) or no answer: what is known stands
        auto* self = static_cast<Impl*>(data);
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        self->set_tray_host(value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value));
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
    }
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->ask_watcher_for_host();
    }
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->set_tray_host(false);
    }
    static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                  GVariant*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0) self->set_tray_host(true);
        else if (g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0) self->ask_watcher_for_host();
    }
    // The indicator library answers no Activate (a left click on the icon): it is taken here, before the
    // library would refuse it, and handed to the click handler.
    static GDBusMessage* on_bus_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0 ||
            g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0)
            return message;
        auto* self = static_cast<Impl*>(data);
        GDBusMessage* reply = g_dbus_message_new_method_reply(message);
        self->post([self] {
            if (self->shell) (void)self->shell->tray_click(TrayClick{MouseButton::left, ButtonState::up, false});
        });
        (void)g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        g_object_unref(message);
        return nullptr;
    }
    void watch_tray_host() {
        if (tray_bus) return;
        tray_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!tray_bus) return;
        tray_cancel = g_cancellable_new();
        tray_activate_filter = g_dbus_connection_add_filter(tray_bus, &Impl::on_bus_message, this, nullptr);
        tray_host_signal = g_dbus_connection_signal_subscribe(tray_bus, kWatcherName, kWatcherName, nullptr, kWatcherPath,
                                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_watcher_signal,
                                                              this, nullptr);
        tray_watch = g_bus_watch_name_on_connection(tray_bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, this, nullptr);
    }
    void unwatch_tray_host() {
        if (!tray_bus) return;
        g_cancellable_cancel(tray_cancel);
        g_object_unref(tray_cancel);
        tray_cancel = nullptr;
        g_bus_unwatch_name(tray_watch);
        g_dbus_connection_signal_unsubscribe(tray_bus, tray_host_signal);
        g_dbus_connection_remove_filter(tray_bus, tray_activate_filter);
        g_object_unref(tray_bus);
        tray_bus = nullptr;
    }
    // The indicator takes its image as a file: the PNG goes to the private runtime folder. It is named by
    // its full path (an icon theme folder of our own trips the library's fallback icon code).
    void set_tray_icon(const TraySpec& spec) {
        GdkPixbuf* pixbuf = pixbuf_of(*spec.icon);
        if (!pixbuf) return;
        std::string folder = std::string(g_get_user_runtime_dir()) + "/com.varnelo.mail/tray";
        if (g_mkdir_with_parents(folder.c_str(), 0700) == 0) {
            std::string name = "varnelo-tray-" + spec.id;
            std::string file = folder + "/" + name + ".png";
            if (gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr))
                app_indicator_set_icon_full(tray, file.c_str(), spec.tooltip.c_str());
        }
        g_object_unref(pixbuf);
    }
    static void on_tray_item(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string id = text_or_empty(static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vn-id")));
        if (self->shell) (void)self->shell->tray_menu(id);
    }

    // The engine's objects must go on the thread that ran the loop: tray and web context (the windows go
    // before them, with the shell's table).
    void release() {
        unwatch_tray_host();
        if (tray) g_object_unref(tray);
        tray = nullptr;
        if (context) g_object_unref(context);
        context = nullptr;
        for (GTlsCertificate* root : std::exchange(roots, {})) g_object_unref(root);
        for (auto& [host, certificate] : std::exchange(allowed_certificates, {})) g_object_unref(certificate);
    }
    ~Impl() { release(); }
};

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->shell = this;
}

GtkShell::~GtkShell() {
    release_windows();
    impl_->shell = nullptr;
}

void GtkShell::release_windows() {
    for (auto& [label, record] : take_all()) {
        GtkWindowViews* w = record.views.get();
        if (!w) continue;
        g_signal_handlers_disconnect_by_data(w->window, w);
        g_signal_handlers_disconnect_by_data(w->view, w);
        gtk_widget_destroy(w->window);
    }
}

Result<std::shared_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) return fail_coded(ErrorKind::unsupported, "display", "keine Anzeige");
    g_set_prgname("com.varnelo.mail");
    std::shared_ptr<GtkShell> shell(new GtkShell(std::move(options)));
    Impl& impl = *shell->impl_;
    WebKitWebsiteDataManager* data = nullptr;
    if (impl.options.data_folder) {
        auto base = impl.options.data_folder->string();
        auto cache = impl.options.cache_folder.value_or(*impl.options.data_folder / "cache").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    impl.context = webkit_web_context_new_with_website_data_manager(data);
    if (impl.options.data_folder) {
        auto jar = (*impl.options.data_folder / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), jar.c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    g_object_unref(data);
    g_signal_connect(impl.context, "download-started", G_CALLBACK(&Impl::on_download_started), &impl);
    return shell;
}

int GtkShell::run(std::function<void()> on_ready) {
    impl_->main_thread = std::this_thread::get_id();
    impl_->started = true;
    if (on_ready) {
        std::lock_guard lock(impl_->queue_mutex);
        impl_->queue.push_front(std::move(on_ready));
    }
    impl_->post([] {});  // makes sure the queue is drained once the loop runs
    if (!impl_->quit_requested) gtk_main();
    impl_->ended = true;
    // Tasks that were still queued run now; later ones run on the posting thread and find no window.
    Impl::drain(impl_.get());
    {
        std::lock_guard late(impl_->late_mutex);
        release_windows();
        impl_->release();
    }
    return impl_->exit_code;
}

void GtkShell::exit(int code) {
    auto impl = impl_;
    impl->exit_code = code;
    impl->quit_requested = true;
    impl->post([impl, code] { impl->quit(code); });
}

void GtkShell::post_to_main(std::function<void()> task) { impl_->post(std::move(task)); }

bool GtkShell::on_main_thread() const {
    if (!impl_->started) return true;  // still being built by the thread that will run it
    if (impl_->ended) return false;
    return std::this_thread::get_id() == impl_->main_thread;
}

void GtkShell::register_scheme(const std::string& name, SchemeHandler handler) {
    call_on_main([&] {
        bool fresh = !impl_->scheme_handlers.contains(name);
        impl_->scheme_handlers[name] = std::move(handler);
        if (!fresh) return;
        impl_->schemes.push_back(name);
        impl_->register_on_context(name);
    });
}

std::optional<std::string> GtkShell::window_url(const std::string& label) {
    return call_on_main([&]() -> std::optional<std::string> {
        auto* w = impl_->find(label);
        if (!w) return std::nullopt;
        return from_engine_uri(impl_->schemes, text_or_empty(webkit_web_view_get_uri(w->view)));
    });
}

Status GtkShell::open_window(GtkWindowRecord& window, GtkWindowRecord* asker) {
    return impl_->build(window, asker && asker->views ? asker->views->view : nullptr);
}

Status GtkShell::carry_out(GtkWindowRecord& record, const WindowChange& change) {
    GtkWindowViews* w = record.views.get();
    if ((change.op == WindowOp::show || change.op == WindowOp::focus) && !impl_->startup_id.empty()) {
        // Mapped, the window completes the launcher's sequence at once; else as it maps. Either way the
        // desktop lets the window come forward on the launch's behalf.
        gtk_widget_realize(w->window);
        gtk_window_set_startup_id(GTK_WINDOW(w->window), std::exchange(impl_->startup_id, {}).c_str());
    }
    switch (change.op) {
        case WindowOp::show:
            w->minimised_for_hide = false;
            gtk_widget_show(w->window);
            break;
        case WindowOp::hide:
            if (impl_->tray_host) {
                gtk_widget_hide(w->window);
                break;
            }
            // A withdrawn window could come back through no tray icon: it goes to the task bar minimised.
            w->minimised_for_hide = true;
            gtk_window_iconify(GTK_WINDOW(w->window));
            gtk_widget_show(w->window);
            break;
        case WindowOp::unminimize:
            w->minimised_for_hide = false;
            gtk_window_deiconify(GTK_WINDOW(w->window));
            break;
        case WindowOp::minimize: gtk_window_iconify(GTK_WINDOW(w->window)); break;
        case WindowOp::focus:
            w->minimised_for_hide = false;
            gtk_window_present(GTK_WINDOW(w->window));
            break;
        case WindowOp::close: gtk_widget_destroy(w->window); break;  // "destroy" forgets it
        case WindowOp::title: gtk_window_set_title(GTK_WINDOW(w->window), change.text.c_str()); break;
        case WindowOp::badge: break;
        case WindowOp::navigate:
            webkit_web_view_load_uri(w->view, to_engine_uri(impl_->schemes, change.text).c_str());
            break;
        case WindowOp::eval:
            webkit_web_view_evaluate_javascript(w->view, change.text.c_str(), gssize(change.text.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            break;
        case WindowOp::delete_cookie:
        case WindowOp::clear:
            // The engine's own roads, which the shell's overrides take.
            return fail(ErrorKind::unsupported, window_op_name(change.op));
    }
    return ok();
}

// The desktop's default: the program ends with its last window.
void GtkShell::last_window_closed() { impl_->quit(0); }

Status GtkShell::request_close(const std::string& label) {
    return call_on_main([&]() -> Status {
        auto* w = impl_->find(label);
        if (!w) return no_window(label);
        Impl::deliver_delete(w->window);
        return ok();
    });
}

bool GtkShell::window_visible(const std::string& label) {
    return call_on_main([&] {
        auto* w = impl_->find(label);
        return w && gtk_widget_get_visible(w->window);
    });
}

namespace {

// The result of an engine call that answers on the main loop, waited for off the main thread.
template <class T>
struct Awaited {
    std::promise<Result<T>> promise;
    static Result<T> wait(std::shared_ptr<Awaited> a) {
        auto future = a->promise.get_future();
        if (future.wait_for(kEngineTimeout) != std::future_status::ready) return fail(ErrorKind::timeout, "web view");
        return future.get();
    }
};

std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

Result<std::string> GtkShell::call_script(const std::string& label, const std::string& body) {
    if (on_main_thread()) return fail_coded(ErrorKind::internal, "main_thread", "call_script");
    using A = Awaited<std::string>;
    auto awaited = std::make_shared<A>();
    post_to_main([this, label, body, awaited] {
        auto* w = impl_->find(label);
        if (!w) return awaited->promise.set_value(no_window(label));
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<A>> a(static_cast<std::shared_ptr<A>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) return (*a)->promise.set_value(fail_coded(ErrorKind::internal, "script", error_text(error)));
                char* json = jsc_value_to_json(value, 0);
                (*a)->promise.set_value(std::string(json ? json : "null"));
                g_free(json);
                g_object_unref(value);
            },
            new std::shared_ptr<A>(awaited));
    });
    return A::wait(awaited);
}

Result<std::vector<Cookie>> GtkShell::get_cookies(const std::string& label, const std::string& url) {
    if (on_main_thread()) return fail_coded(ErrorKind::internal, "main_thread", "get_cookies");
    using A = Awaited<std::vector<Cookie>>;
    auto awaited = std::make_shared<A>();
    post_to_main([this, label, url, awaited] {
        if (!impl_->find(label)) return awaited->promise.set_value(no_window(label));
        auto* jar = webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(impl_->context));
        webkit_cookie_manager_get_cookies(
            jar, to_engine_uri(impl_->schemes, url).c_str(), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<A>> a(static_cast<std::shared_ptr<A>*>(data));
                GError* error = nullptr;
                GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
                if (error) return (*a)->promise.set_value(fail_coded(ErrorKind::io, "cookies", error_text(error)));
                std::vector<Cookie> cookies;
                for (GList* l = list; l; l = l->next) cookies.push_back(cookie_of(static_cast<SoupCookie*>(l->data)));
                g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                (*a)->promise.set_value(std::move(cookies));
            },
            new std::shared_ptr<A>(awaited));
    });
    return A::wait(awaited);
}

namespace {

// Starts an engine operation that ends with a GAsyncReadyCallback; off the main thread its end is waited
// for, so that what the caller does next sees it done.
using Finisher = gboolean (*)(GObject*, GAsyncResult*, GError**);
Status run_engine_op(Shell& shell, std::function<Status(GAsyncReadyCallback, gpointer)> start, Finisher finish) {
    using A = Awaited<std::monostate>;
    struct Call {
        std::shared_ptr<A> awaited;
        Finisher finish;
    };
    auto awaited = std::make_shared<A>();
    bool waits = !shell.on_main_thread();
    auto begin = [start, finish, awaited] {
        auto* call = new Call{awaited, finish};
        auto started = start(
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> c(static_cast<Call*>(data));
                GError* error = nullptr;
                if (!c->finish(source, result, &error) && error) {
                    c->awaited->promise.set_value(fail_coded(ErrorKind::io, "web_view", error_text(error)));
                } else {
                    c->awaited->promise.set_value(std::monostate{});
                }
            },
            call);
        if (!started) {
            delete call;
            awaited->promise.set_value(std::unexpected(started.error()));
        }
    };
    if (!waits) {
        begin();
        return ok();
    }
    shell.post_to_main(begin);
    auto done = A::wait(awaited);
    if (!done) return std::unexpected(done.error());
    return ok();
}

}  // namespace

Status GtkShell::delete_cookie(const std::string& label, const Cookie& cookie) {
    return run_engine_op(
        *this,
        [this, label, cookie](GAsyncReadyCallback cb, gpointer data) -> Status {
            if (!impl_->find(label)) return no_window(label);
            auto* jar = webkit_website_data_manager_get_cookie_manager(
                webkit_web_context_get_website_data_manager(impl_->context));
            SoupCookie* c = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                            cookie.path.c_str(), -1);
            soup_cookie_set_secure(c, cookie.secure);
            soup_cookie_set_http_only(c, cookie.http_only);
            webkit_cookie_manager_delete_cookie(jar, c, nullptr, cb, data);
            soup_cookie_free(c);
            return ok();
        },
        [](GObject* source, GAsyncResult* result, GError** error) {
            return webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, error);
        });
}

Status GtkShell::clear_browsing_data(const std::string& label) {
    return run_engine_op(
        *this,
        [this, label](GAsyncReadyCallback cb, gpointer data) -> Status {
            if (!impl_->find(label)) return no_window(label);
            webkit_website_data_manager_clear(webkit_web_context_get_website_data_manager(impl_->context),
                                              WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, cb, data);
            return ok();
        },
        [](GObject* source, GAsyncResult* result, GError** error) {
            return webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, error);
        });
}

void GtkShell::set_load_handler(const std::string& label, std::function<void(const std::string&)> handler) {
    call_on_main([&] { impl_->load_handlers[label] = std::move(handler); });
}

Status GtkShell::show_tray(const TraySpec& spec) { return impl_->make_tray(spec); }

Status GtkShell::show_tray_tooltip(const std::string& id, const std::string& tooltip) {
    if (!impl_->tray) return fail(ErrorKind::not_found, "no tray " + id);
    app_indicator_set_title(impl_->tray, tooltip.c_str());
    return ok();
}

void GtkShell::with_startup_id(const std::string& startup_id, const std::function<void()>& bring_forward) {
    call_on_main([&] {
        impl_->startup_id = startup_id;
        bring_forward();
        if (auto left = std::exchange(impl_->startup_id, {}); !left.empty()) gdk_notify_startup_complete_with_id(left.c_str());
    });
}

bool GtkShell::tray_shown() {
    return call_on_main([&] { return impl_->tray && impl_->tray_host; });
}

void GtkShell::set_tray_host_handler(std::function<void(bool)> handler) {
    call_on_main([&] { impl_->tray_host_handler = std::move(handler); });
}

}  // namespace vn::platform
