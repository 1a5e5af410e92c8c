// Registration as the user's mail program in the registry stand-in (all below the current user), the test
// whether the user's "mailto" choice is the program, and the Simple MAPI default that follows that choice.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/registry.h"

namespace vn::desktop {

inline constexpr const char* kProgIdMailto = "VarneloMail.mailto";
inline constexpr const char* kProgIdFile = "VarneloMail.file";
inline constexpr const char* kClientName = "Varnelo Mail";
inline constexpr const char* kMailClientsKey = "Software\\Clients\\Mail";
inline constexpr const char* kClientKey = "Software\\Clients\\Mail\\Varnelo Mail";
inline constexpr const char* kMapiMarker = "MapiAbgeglichen";
inline constexpr const char* kMailtoChoiceKey = "Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\mailto";

struct RegistrationFacts {
    // The running program's full path; a failure ends the registration with its error.
    std::function<Result<std::string>()> program_path;
    // Whether a file exists (its metadata can be read).
    std::function<bool(const std::string&)> file_exists;
};

// The program's own path (/proc/self/exe) and the file system.
RegistrationFacts program_registration_facts();

// Writes the registration rows in their fixed order, then aligns the Simple MAPI default; the first failing
// write ends it and is returned (nothing after it is written).
Status register_mail_client(platform::Registry& registry, const RegistrationFacts& facts);
Status register_mail_client(platform::Registry& registry);

// The ProgId recorded in a user-choice key below the current user: its text "ProgId", else the sub-key
// "ProgId" with its value "ProgId" or its default value.
std::optional<std::string> read_prog_id(platform::Registry& registry, std::string_view key_path);

// True only when the "mailto" choice (the newer choice key when it exists, else the older) is exactly our
// ProgId.
bool is_default_mail_client(platform::Registry& registry);

// Sets the Simple MAPI default once after the user chose the program for "mailto", and forgets that it did
// once another program is chosen. Failures are ignored.
void sync_mapi_default(platform::Registry& registry);

}  // namespace vn::desktop
