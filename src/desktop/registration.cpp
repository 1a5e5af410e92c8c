/*
 * Enters the program in the user's registry as a handler for mailto links and mail files and as a
 * mail client, then brings the default mail client entry in line with the user's mailto choice.
 * Registration writes its values one by one and stops at the first failure; what was written
 * before stays, and a repeated run writes the same keys again. The entry under
 * RegisteredApplications comes after the capabilities it points to. A marker value under the
 * client key remembers between runs that the user's choice has already been carried over.
 */
#include "desktop/registration.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/registry_read.h"

namespace vn::desktop {

namespace {

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

std::string parent_folder(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    // The separator is left out. A bare file name gives an empty folder, for which registration
    // skips the library.
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::optional<std::string> read_text(platform::Registry& registry, std::string_view key_path, std::string_view name) {
    auto key = platform::reg_open_user_key(registry, key_path, platform::KEY_READ);
    if (!key) return std::nullopt;
    auto text = platform::reg_read_string(*key, name);
    // Released before the result is looked at, so the key is closed on both ways out.
    platform::release_reg_key(std::move(key));
    if (!text) return std::nullopt;
    return *text;
}

}  // namespace

RegistrationFacts program_registration_facts() {
    RegistrationFacts f;
    f.program_path = []() -> Result<std::string> {
        std::string p = platform::program_path();
        // An empty path becomes an error, so registration stops before it writes commands that
        // name no program.
        if (p.empty()) return fail(ErrorKind::io, "Programmpfad unbekannt");
        return p;
    };
    f.file_exists = [](const std::string& path) {
        std::error_code ec;
        // With the error code this overload reports a failed lookup as false instead of throwing.
        return std::filesystem::exists(std::filesystem::path(path), ec);
    };
    return f;
}

Status register_mail_client(platform::Registry& registry, const RegistrationFacts& facts) {
    auto program = facts.program_path();
    if (!program) return std::unexpected(program.error());
    const std::string icon = *program + ",0";
    // The quotes keep a path or argument with spaces in one piece; the shell puts the link or file
    // name in place of %1.
    const std::string open = in_quotes(*program) + " " + in_quotes("%1");
    const std::string classes = "Software\\Classes\\";
    const std::string mailto = classes + kProgIdMailto;
    const std::string file = classes + kProgIdFile;
    const std::string client = kClientKey;
    const std::string caps = client + "\\Capabilities";
    struct Row {
        std::string key, name, data;
    };
    // An empty name means the key's default value. "URL Protocol" has no data because its presence
    // alone marks the class as a link scheme.
    const Row rows[] = {
        {mailto, "", "URL:MailTo-Protokoll"},
        {mailto, "URL Protocol", ""},
        {mailto + "\\DefaultIcon", "", icon},
        {mailto + "\\shell\\open\\command", "", open},
        {file, "", "Varnelo Mail-Datei"},
        {file + "\\DefaultIcon", "", icon},
        {file + "\\shell\\open\\command", "", open},
        {client, "", kClientName},
        {caps, "ApplicationName", kClientName},
        {caps, "ApplicationDescription", "E-Mail, Kalender und Kontakte"},
        {caps + "\\URLAssociations", "mailto", kProgIdMailto},
        {caps + "\\FileAssociations", ".eml", kProgIdFile},
        {caps + "\\FileAssociations", ".msg", kProgIdFile},
        {caps + "\\FileAssociations", ".ics", kProgIdFile},
        {caps + "\\FileAssociations", ".vcf", kProgIdFile},
        {client + "\\shell\\open\\command", "", in_quotes(*program)},
    };
    for (const Row& row : rows)
        if (auto st = platform::write_user_reg_string(registry, row.key, row.name, row.data); !st) return st;

    // The program path is read again here: the library lies beside the program file.
    auto again = facts.program_path();
    if (!again) return std::unexpected(again.error());
    if (std::string folder = parent_folder(*again); !folder.empty()) {
        // Joins with the separator the program path itself uses, so the stored path does not mix
        // both kinds.
        std::string library = folder + (again->find('\\') != std::string::npos ? "\\" : "/") + "varnelo-mapi.dll";
        // A missing library is no error: the client is then registered without the two DLL values.
        if (facts.file_exists(library)) {
            if (auto st = platform::write_user_reg_string(registry, client, "DLLPath", library); !st) return st;
            if (auto st = platform::write_user_reg_string(registry, client, "DLLPathEx", library); !st) return st;
        }
    }
    // The data is the path of the capabilities key, through which Windows finds the associations
    // written above.
    if (auto st = platform::write_user_reg_string(registry, "Software\\RegisteredApplications", kClientName, caps); !st) return st;
    // Reports nothing back, so registration succeeds even if the default entry could not be
    // changed.
    sync_mapi_default(registry);
    return ok();
}

Status register_mail_client(platform::Registry& registry) { return register_mail_client(registry, program_registration_facts()); }

std::optional<std::string> read_prog_id(platform::Registry& registry, std::string_view key_path) {
    auto key = platform::reg_open_user_key(registry, key_path, platform::KEY_READ);
    if (!key) return std::nullopt;
    auto text = platform::reg_read_string(*key, "ProgId");
    platform::release_reg_key(std::move(key));
    // Three places are tried in turn: the value "ProgId" in the key itself, the same value in a
    // subkey "ProgId", and that subkey's default value. If the key itself cannot be opened, the
    // subkey is not tried.
    if (text) return *text;
    const std::string sub = std::string(key_path) + "\\ProgId";
    if (auto v = read_text(registry, sub, "ProgId")) return v;
    return read_text(registry, sub, "");
}

bool is_default_mail_client(platform::Registry& registry) {
    const std::string base = kMailtoChoiceKey;
    const std::string latest = base + "\\UserChoiceLatest";
    auto latest_key = platform::reg_open_user_key(registry, latest, platform::KEY_READ);
    // Must be noted before the key is moved away for release.
    const bool has_latest = latest_key.has_value();
    platform::release_reg_key(std::move(latest_key));
    auto from_latest = read_prog_id(registry, latest);
    auto from_choice = read_prog_id(registry, base + "\\UserChoice");
    // Once the "UserChoiceLatest" key can be opened, it alone decides: if it holds no readable
    // ProgId, the answer is false even when "UserChoice" names this program.
    const auto& prog_id = has_latest ? from_latest : from_choice;
    return prog_id && *prog_id == kProgIdMailto;
}

void sync_mapi_default(platform::Registry& registry) {
    // The marker makes this act on changes only. Chosen and unmarked takes over the default,
    // unchosen and marked clears the marker, and the other two cases do nothing. A different
    // default client set later therefore stays while the mailto choice is unchanged.
    const bool marked = read_text(registry, kClientKey, kMapiMarker).has_value();
    const auto current = read_text(registry, kMailClientsKey, "");
    const bool chosen = is_default_mail_client(registry);
    if (chosen && !marked) {
        // A missing default compares as different too, so it is written in that case as well.
        if (current != std::optional<std::string>(kClientName))
            (void)platform::write_user_reg_string(registry, kMailClientsKey, "", kClientName);
        (void)platform::write_user_reg_string(registry, kClientKey, kMapiMarker, "1");
    } else if (!chosen && marked) {
        auto key = platform::reg_open_user_key(registry, kClientKey, platform::KEY_SET_VALUE);
        // Only the marker goes; the default client entry is left as it is. Choosing the program
        // again then counts as a new choice.
        if (key) (void)registry.delete_value(*key, kMapiMarker);
        platform::release_reg_key(std::move(key));
    }
}

}  // namespace vn::desktop
