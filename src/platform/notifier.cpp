/*
 * Shows desktop notifications and routes the user's answer back to the callbacks given with each
 * one. The in-memory half stores entries that a test then activates or closes by index. In the
 * D-Bus half, show runs on the caller's thread: it connects if needed, learns whether the server
 * reads markup, sends Notify and files the callbacks under the number the server returned. Signals
 * arrive on a separate GLib loop thread, where on_signal looks that number up and calls back. The
 * two threads share the table of tracked notifications, which has a mutex of its own.
 */
#include "platform/notifier.h"

#include <gio/gio.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "platform/gerror_text.h"

namespace vn::platform {

// ---- in-memory backend ----

Status MemoryNotifier::show(const Notification& notification, NotificationCallbacks callbacks) {
    std::lock_guard lock(mutex_);
    // A planned failure is used up by one call. That call records no entry and wakes no waiter, so
    // shown() lists successful shows only.
    if (next_failure_) {
        Error e = std::move(*next_failure_);
        next_failure_.reset();
        return std::unexpected(std::move(e));
    }
    entries_.push_back({notification, std::move(callbacks)});
    changed_.notify_all();
    return ok();
}

std::vector<Notification> MemoryNotifier::shown() const {
    std::lock_guard lock(mutex_);
    std::vector<Notification> out;
    for (const auto& e : entries_) out.push_back(e.notification);
    return out;
}

bool MemoryNotifier::wait_shown(size_t n, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return entries_.size() >= n; });
}

bool MemoryNotifier::activate(size_t index, const std::string& action, std::optional<std::string> input) {
    NotificationCallbacks callbacks;
    std::string id;
    {
        std::lock_guard lock(mutex_);
        if (index >= entries_.size()) return false;
        // The callbacks and id are copied out so that the callback runs without the mutex; it may
        // then call show, which takes the same non-recursive mutex.
        callbacks = entries_[index].callbacks;
        id = entries_[index].notification.id;
    }
    if (callbacks.activated) callbacks.activated({id, action, std::move(input)});
    return true;
}

// The entry stays in the list after closing, so the indexes of the others do not shift, and
// closing the same index twice calls closed twice.
bool MemoryNotifier::close(size_t index) {
    NotificationCallbacks callbacks;
    std::string id;
    {
        std::lock_guard lock(mutex_);
        if (index >= entries_.size()) return false;
        callbacks = entries_[index].callbacks;
        id = entries_[index].notification.id;
    }
    if (callbacks.closed) callbacks.closed(id);
    return true;
}

void MemoryNotifier::fail_next_show(Error error) {
    std::lock_guard lock(mutex_);
    next_failure_ = std::move(error);
}

std::string escape_body_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is fine for UTF-8, since the bytes of multi-byte characters never equal
    // these three. Escape a text once only: "a<b" becomes "a&lt;b", and a second pass would make
    // that "a&amp;lt;b".
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// ---- freedesktop notifications over D-Bus ----

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;
// Servers that keep notifications forever never tell us they closed; the oldest are forgotten past this.
constexpr size_t kMaxTracked = 256;

// D-Bus strings must be UTF-8; outside text may not be.
std::string dbus_text(const std::string& text) {
    // The explicit length turns an inner NUL into a replacement character instead of cutting the text.
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    // GLib returns a newly allocated buffer, so the text is copied before it is freed.
    std::string out(fixed);
    g_free(fixed);
    return out;
}

}  // namespace

// Holds the state behind DbusNotifier and the thread that receives its signals. Methods ending in
// _locked expect the caller to hold connection_mutex; drop_connection_locked takes tracked_mutex
// itself, so that one must be free when it is called.
struct DbusNotifier::Impl {
    std::optional<std::string> bus_address;
    std::string app_name;
    std::string desktop_entry;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread loop_thread;

    // "connection" guards the bus connection and what we know of the server; "tracked" guards the table of our
    // notifications and is held across the Notify call, so that a signal about the new notification waits on
    // the loop thread until it is in the table. Order: connection before tracked.
    std::mutex connection_mutex;
    // Null while not connected. A connection the bus has closed stays here, non-null, until
    // drop_connection_locked releases it.
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    bool server_reads_markup = true;
    bool capabilities_known = false;
    struct Tracked {
        std::string id;
        NotificationCallbacks callbacks;
    };
    std::mutex tracked_mutex;
    std::map<std::uint32_t, Tracked> tracked;
    // The keys of tracked, oldest first and each once. Both containers change together under
    // tracked_mutex, or the eviction in show would remove the wrong entries.
    std::deque<std::uint32_t> order;

    // Runs f on the loop thread, where the context is the thread default, and waits for it.
    void run_on_loop(const std::function<void()>& f) {
        // On the loop thread itself, queueing the job and waiting would block the only thread that
        // can run it.
        if (std::this_thread::get_id() == loop_thread.get_id()) {
            f();
            return;
        }
        // The job lives on this stack frame and points to the caller's function. That holds only
        // because this method does not return before the promise is set.
        struct Job {
            const std::function<void()>* f;
            std::promise<void> done;
        } job{&f, {}};
        auto finished = job.done.get_future();
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer p) -> gboolean {
                auto* j = static_cast<Job*>(p);
                (*j->f)();
                j->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &job, nullptr);
        g_source_attach(source, context);
        // The context keeps its own reference from the attach until the callback returns
        // G_SOURCE_REMOVE.
        g_source_unref(source);
        finished.wait();
    }

    void drop_connection_locked() {
        if (!connection) return;
        if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
        subscription = 0;
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        connection = nullptr;
        // The numbers belong to the server reached over the old connection, and a later one could
        // hand them out again for other notifications. The entries go without their closed
        // callback being called.
        std::lock_guard lock(tracked_mutex);
        tracked.clear();
        order.clear();
    }

    Status connect_locked() {
        // A connection that the bus closed fails this test and is cleaned up below before a new
        // one is made.
        if (connection && !g_dbus_connection_is_closed(connection)) return ok();
        drop_connection_locked();
        GError* error = nullptr;
        std::string address;
        if (bus_address) {
            address = *bus_address;
        } else {
            gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (!found) return fail_coded(ErrorKind::network, "no_bus", gerror_text(error));
            address = found;
            g_free(found);
        }
        // A private connection: the shared session connection would end the process when the bus goes away.
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection) return fail_coded(ErrorKind::network, "no_bus", gerror_text(error));
        g_dbus_connection_set_exit_on_close(connection, FALSE);

        // Signals are delivered on our loop thread; only those sent by the owner of the service name count.
        run_on_loop([&] {
            // GDBus delivers signals to the context that is the thread default at the moment of
            // subscribing, so the subscription has to be made on the loop thread and not on the
            // caller's.
            subscription = g_dbus_connection_signal_subscribe(connection, kService, kInterface, nullptr, kPath,
                                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal,
                                                              this, nullptr);
        });

        // Another server may answer on the new connection, so its capabilities are asked for
        // afresh.
        capabilities_known = false;
        return ok();
    }

    // Markup in the body is read only by servers that say so; for the others the text is shown as sent. Asked
    // again until a server answered: one may start after us.
    void learn_capabilities_locked() {
        if (capabilities_known) return;
        GError* error = nullptr;
        GVariant* caps = g_dbus_connection_call_sync(connection, kService, kPath, kInterface, "GetCapabilities",
                                                     nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                     kCallTimeoutMs, nullptr, &error);
        // Set before the reply is checked, so a failed call leaves escaping on and
        // capabilities_known false, and the next show asks again.
        server_reads_markup = true;  // unknown: escaping is the safe side
        if (!caps) {
            g_clear_error(&error);
            return;
        }
        capabilities_known = true;
        // From here the answer decides: a list of "actions" and "body" leaves this false and the
        // body goes out unescaped, while "body-markup" anywhere in the list turns it on.
        server_reads_markup = false;
        GVariantIter* iter = nullptr;
        const gchar* cap = nullptr;
        g_variant_get(caps, "(as)", &iter);
        // "&s" lends a pointer into caps instead of copying the string, so caps is released only
        // after the loop.
        while (g_variant_iter_next(iter, "&s", &cap))
            if (g_strcmp0(cap, "body-markup") == 0) server_reads_markup = true;
        g_variant_iter_free(iter);
        g_variant_unref(caps);
    }

    static std::string action_of(const gchar* key) {
        // The default action is a click on the notification itself; anything we did not offer counts as one.
        if (g_strcmp0(key, "reply") == 0) return "reply";
        if (g_strcmp0(key, "archive") == 0) return "archive";
        return "open";
    }

    // Runs on the loop thread. Each branch checks the parameter types before unpacking, because
    // g_variant_get requires a format that matches the value; a signal with another name or shape
    // is ignored.
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                          GVariant* parameters, gpointer user_data) {
        auto* self = static_cast<Impl*>(user_data);
        std::uint32_t nid = 0;
        enum class Kind { action, replied, closed } kind;
        std::string text;
        if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            const gchar* key = nullptr;
            g_variant_get(parameters, "(u&s)", &nid, &key);
            kind = Kind::action;
            // The key points into parameters; action_of turns it into a string of our own.
            // "default", the key show offers for a click on the notification, comes out as "open".
            text = action_of(key);
        } else if (g_strcmp0(name, "NotificationReplied") == 0 &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            const gchar* reply = nullptr;
            g_variant_get(parameters, "(u&s)", &nid, &reply);
            kind = Kind::replied;
            text = reply ? reply : "";
        } else if (g_strcmp0(name, "NotificationClosed") == 0 &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            std::uint32_t reason = 0;
            g_variant_get(parameters, "(uu)", &nid, &reason);
            kind = Kind::closed;
        } else {
            return;
        }

        Tracked found;
        {
            std::lock_guard lock(self->tracked_mutex);
            auto it = self->tracked.find(nid);
            if (it == self->tracked.end()) return;  // another program's notification
            found = it->second;
            // Only a close ends the tracking. After an action or a reply the entry stays, so the
            // close that may follow still finds its callback.
            if (kind == Kind::closed) {
                self->tracked.erase(it);
                std::erase(self->order, nid);
            }
        }
        // Outside the lock: a callback may show the next notification.
        switch (kind) {
            case Kind::action:
                if (found.callbacks.activated) found.callbacks.activated({found.id, text, std::nullopt});
                break;
            case Kind::replied:
                // Typed text arrives as the action "reply" with input set, while a plain press of
                // a "reply" button comes through the branch above with no input.
                if (found.callbacks.activated) found.callbacks.activated({found.id, "reply", text});
                break;
            case Kind::closed:
                if (found.callbacks.closed) found.callbacks.closed(found.id);
                break;
        }
    }

    // Blocks the caller until the server has answered or the call timed out. connection_mutex is
    // held throughout, so shows from several threads go out one after another.
    Status show(const Notification& n, NotificationCallbacks callbacks) {
        std::lock_guard lock(connection_mutex);
        if (auto st = connect_locked(); !st) return st;
        learn_capabilities_locked();

        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // The list is flat, a key followed by its label. One "reply" action gives four strings:
        // "default", "Öffnen", "reply" and its label.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Öffnen");
        for (const auto& a : n.actions) {
            g_variant_builder_add(&actions, "s", dbus_text(a.key).c_str());
            g_variant_builder_add(&actions, "s", dbus_text(a.label).c_str());
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry.c_str()));

        std::string body = dbus_text(n.body);
        // Escaping comes after the UTF-8 repair and depends on what the server said, so
        // learn_capabilities_locked has to run before this.
        if (server_reads_markup) body = escape_body_markup(body);
        // The 0 asks for a new notification instead of replacing an earlier one, and the -1 leaves
        // the display time to the server. The call consumes both builders, and sending the message
        // consumes params, so none of them is freed here.
        GVariant* params = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", dbus_text(n.title).c_str(),
                                         body.c_str(), &actions, &hints, -1);
        std::unique_lock track(tracked_mutex);
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(connection, kService, kPath, kInterface, "Notify", params,
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) {
            // drop_connection_locked locks tracked_mutex itself, so holding it any longer would
            // deadlock.
            track.unlock();
            std::string text = gerror_text(error);
            // An error on a connection that is still open, such as a timeout, keeps the connection
            // and the callbacks of earlier notifications. Only a closed one is dropped, and the
            // next show connects again.
            if (g_dbus_connection_is_closed(connection)) drop_connection_locked();
            return fail_coded(ErrorKind::network, "notify", text);
        }
        std::uint32_t nid = 0;
        g_variant_get(reply, "(u)", &nid);
        g_variant_unref(reply);

        // A server may return a number that is still in the table. It then keeps its one place in
        // order, and the new id and callbacks replace the old ones.
        if (!tracked.contains(nid)) order.push_back(nid);
        tracked[nid] = {n.id, std::move(callbacks)};
        // With 256 entries tracked, a 257th pushes out the oldest. That notification may stay on
        // screen, but on_signal no longer finds it and its callbacks are not called.
        while (order.size() > kMaxTracked) {
            tracked.erase(order.front());
            order.pop_front();
        }
        return ok();
    }
};

// Starts the loop thread but does not touch the bus; the first show connects, so a missing bus is
// reported there and not here.
DbusNotifier::DbusNotifier(std::optional<std::string> bus_address, std::string app_name, std::string desktop_entry)
    : impl_(std::make_unique<Impl>()) {
    impl_->bus_address = std::move(bus_address);
    impl_->app_name = dbus_text(app_name);
    impl_->desktop_entry = dbus_text(desktop_entry);
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->loop_thread = std::thread([ctx = impl_->context, loop = impl_->loop] {
        // Makes this context the thread default before any job runs, which the signal subscription
        // made through run_on_loop relies on.
        g_main_context_push_thread_default(ctx);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(ctx);
    });
}

// Must not run on the loop thread, for example from a callback, since a thread cannot join itself.
// The subscription and connection go first, then the loop is told to quit.
DbusNotifier::~DbusNotifier() {
    {
        std::lock_guard lock(impl_->connection_mutex);
        impl_->drop_connection_locked();
    }
    // An idle source in the loop's own context: a quit sent before the loop runs would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop, nullptr);
    g_source_attach(quit, impl_->context);
    g_source_unref(quit);
    // The loop thread uses the loop and the context until it ends, so both are released only after
    // the join.
    impl_->loop_thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

Status DbusNotifier::show(const Notification& notification, NotificationCallbacks callbacks) {
    return impl_->show(notification, std::move(callbacks));
}

}  // namespace vn::platform
