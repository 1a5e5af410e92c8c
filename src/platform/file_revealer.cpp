/*
 * Shows files by asking the session bus's file manager, and falls back to opening the folder
 * through the launcher. Paths are turned into file URIs first, since both ways take those. The
 * in-memory variant only notes the calls, under a lock.
 */
#include "platform/file_revealer.h"

#include <gio/gio.h>

namespace vn::platform {

namespace {

std::string file_uri(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    // Copied into a std::string because the C string is freed on the next line; GLib escapes the
    // path, so a blank becomes %20.
    std::string text = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return text;
}

// One ShowItems call; a bus without a file manager on it fails at once (no auto-start is waited for long).
Status show_items(const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string why = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        return fail_coded(ErrorKind::network, "no_bus", why);
    }
    const gchar* uris[] = {uri.c_str(), nullptr};
    // "^as" reads the array up to its closing null. The call takes over the new GVariant, so it is
    // not released here, and it waits at most 5000 ms for an answer.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // Gives back only this function's reference; the connection itself is shared within the
    // process.
    g_object_unref(bus);
    if (!answer) {
        std::string why = error ? error->message : "no answer";
        if (error) g_error_free(error);
        return fail_coded(ErrorKind::unsupported, "no_file_manager", why);
    }
    g_variant_unref(answer);
    return ok();
}

}  // namespace

Status MemoryFileRevealer::show_file(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    calls_.push_back("show " + file.string());
    return ok();
}
Status MemoryFileRevealer::open_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    calls_.push_back("open " + folder.string());
    return ok();
}
std::vector<std::string> MemoryFileRevealer::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

Status LinuxFileRevealer::show_file(const std::filesystem::path& file) {
    // Whatever the reason for the failure, its error is dropped and the caller gets the result of
    // opening the parent folder, with no file selected.
    if (show_items(file_uri(file))) return ok();
    return open_folder(file.parent_path());
}

Status LinuxFileRevealer::open_folder(const std::filesystem::path& folder) {
    if (!launcher_) return fail_coded(ErrorKind::unsupported, "no_launcher", "no opener");
    return launcher_->open_default(file_uri(folder));
}

}  // namespace vn::platform
