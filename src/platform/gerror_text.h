// The message of a GLib error, which it frees.
#pragma once
#include <glib.h>

#include <string>

namespace vn::platform {

inline std::string gerror_text(GError* error) {
    std::string text = error && error->message ? error->message : "unknown";
    if (error) g_error_free(error);
    return text;
}

}  // namespace vn::platform
