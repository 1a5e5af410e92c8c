/*
 * Turns the rules and signatures of Apple Mail into one import source. scan_apple_mail picks a
 * version folder, reads two property lists below its MailData, converts the rules one by one and
 * then loads the signature files that the second list names. Rules and signatures draw on the same
 * budget, rules first, so signatures get what the rules leave. A list that cannot be read leaves
 * its part empty, while a missing home or version folder means no source at all.
 */
#include "desktop/import_apple.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>

#include "common/utf8.h"
#include "desktop/property_list.h"
#include "mime/mime_message.h"

namespace vn::desktop {

namespace fs = std::filesystem;

namespace {

// A file that cannot be read and one that is no property list look the same to the caller: none.
std::optional<json> read_property_list_file(const fs::path& path, const fs::path& root) {
    auto bytes = read_import_file(path, root);
    if (!bytes) return std::nullopt;
    return parse_property_list(*bytes);
}

// Names are compared exactly, case included. The three recipient headers share the field "to"; a
// header without a field here makes convert_apple_mail_rules mark the rule partial.
std::optional<std::string> field_of_header(std::string_view header) {
    if (header == "From") return "from";
    if (header == "To" || header == "Cc" || header == "AnyRecipient") return "to";
    if (header == "Subject") return "subject";
    if (header == "Body") return "body";
    return std::nullopt;
}

// The HTML of a .mailsignature message: its HTML body, else its plain text made into HTML.
std::optional<std::string> signature_html(std::string_view raw) {
    auto message = mime::parse_mime_message(as_bytes(raw));
    if (!message) return std::nullopt;
    for (auto index : message->html_body) {
        const auto& part = message->parts[index];
        // The body list holds indexes into parts and may name parts of another kind, so the kind
        // is checked; the first HTML part wins.
        if (part.kind == mime::PartKind::html) return std::string(as_chars(part.content));
    }
    for (auto index : message->text_body) {
        const auto& part = message->parts[index];
        if (part.kind != mime::PartKind::text) continue;
        std::string out = "<html><body>";
        for (char c : as_chars(part.content)) {
            // Only the line feed makes a break and the carriage return is dropped, so a CRLF gives
            // one break: "a\r\n<b" becomes "a<br/>&lt;b".
            if (c == '\n') out += "<br/>";
            else if (c == '<') out += "&lt;";
            else if (c != '\r') out += c;
        }
        return out + "</body></html>";
    }
    return std::nullopt;
}

}  // namespace

std::optional<json> parse_property_list(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    return read_property_list(bytes);
}

std::optional<json> convert_apple_mail_rules(const json& rule) {
    if (!rule.is_object()) return std::nullopt;
    std::string name = json_string(rule, "RuleName").value_or("Regel");
    bool partial = false;
    json conditions = json::array();
    if (const json* criteria = json_member(rule, "Criteria", json::value_t::array)) {
        for (const json& c : *criteria) {
            if (!c.is_object()) continue;
            std::string value = json_string(c, "Expression").value_or("");
            auto header = json_string(c, "Header");
            auto field = header ? field_of_header(*header) : std::nullopt;
            // A criterion with an unknown header or an empty text is left out and the rule marked
            // partial. With "From" holding "bob" and a second criterion on an unknown header, one
            // condition remains and partial is true.
            if (!field || value.empty()) {
                partial = true;
                continue;
            }
            conditions.push_back(json{{"field", *field}, {"value", std::move(value)}});
        }
    }
    // A missing key and a value that json_bool gives as none both count as not set.
    auto is_true = [&rule](const char* key) { return json_bool(rule, key) == true; };
    json actions = json::array();
    if (is_true("MarkRead")) actions.push_back(json{{"type", "markRead"}});
    if (is_true("MarkFlagged")) actions.push_back(json{{"type", "flag"}});
    if (is_true("Deletes")) actions.push_back(json{{"type", "delete"}});
    if (is_true("ShouldTransferMessage"))
        if (auto url = json_string(rule, "MailboxURL"))
            actions.push_back(json{{"type", "move"}, {"folderName", folder_name_from_url(*url)}});
    if (is_true("StopEvaluatingRules")) actions.push_back(json{{"type", "stop"}});
    // Without a condition or an action nothing usable is left, so the rule is dropped even when it
    // was only partly read.
    if (conditions.empty() || actions.empty()) return std::nullopt;
    // A rule that does not say whether it is active comes in switched off.
    bool enabled = json_bool(rule, "Active").value_or(false);
    auto all = json_bool(rule, "AllCriteriaMustBeSatisfied");
    // The flag is turned round: true gives match all, false gives match any, and a missing flag
    // also gives match any.
    bool match_any = all ? !*all : true;
    return import_rule_value(std::move(name), enabled, match_any, std::move(conditions), std::move(actions), partial);
}

std::optional<json> scan_apple_mail(const ImportHome& home, ImportBudget* budget) {
    if (!home.home) return std::nullopt;
    ImportBudget own;
    ImportBudget& room = budget ? *budget : own;
    bool cut = false;
    std::error_code ec;
    // Every file read lies inside this folder: a version folder or file that links elsewhere is not read.
    const fs::path mail = *home.home / "Library" / "Mail";
    fs::directory_iterator it(mail, ec), end;
    // A Mail folder that cannot be opened means there is no Apple Mail source; later, an error
    // while stepping only ends the search with what was found so far.
    if (ec) return std::nullopt;
    std::optional<fs::path> chosen;
    std::string best;
    for (; !ec && it != end; it.increment(ec)) {
        // The repaired name serves the comparison only; chosen keeps the path as the file system
        // gave it.
        std::string name = utf8_repaired(it->path().filename().string());
        if (!name.starts_with('V')) continue;
        if (!chosen || name >= best) {
            best = name;
            chosen = it->path();
        }
    }
    if (!chosen) return std::nullopt;
    fs::path data = *chosen / "MailData";

    json rules = json::array();
    if (auto list = read_property_list_file(data / "SyncedRules.plist", mail)) {
        // The rules may be the list itself or stand under "rules" in a dictionary. The pointer
        // looks into list, so it is valid only within this block.
        const json* items = list->is_array() ? &*list : json_member(*list, "rules", json::value_t::array);
        if (items)
            for (const json& r : *items)
                if (auto rule = convert_apple_mail_rules(r)) room.add(rules, std::move(*rule), cut);
    }

    json signatures = json::array();
    if (auto list = read_property_list_file(data / "Signatures" / "AllSignatures.plist", mail); list && list->is_array()) {
        // A file named many times is read and converted once; none: it gave no signature.
        std::map<std::string, std::optional<std::string>, std::less<>> converted;
        for (const json& entry : *list) {
            if (!entry.is_object()) continue;
            auto id = json_string(entry, "SignatureUniqueId");
            if (!id) continue;
            // The id names a file: one that would lead out of the folder is no signature of it.
            if (id->empty() || id->find('/') != std::string::npos || id->find("..") != std::string::npos) continue;
            auto known = converted.find(*id);
            if (known == converted.end()) {
                std::optional<std::string> html;
                if (auto raw = read_import_file(data / "Signatures" / (*id + ".mailsignature"), mail))
                    if (auto whole = signature_html(*raw)) html = html_body_content(*whole);
                // The result is stored even when it is none, so a file that failed is not tried
                // again for the next entry naming it.
                known = converted.emplace(*id, std::move(html)).first;
            }
            if (!known->second) continue;
            // Asked before the item is built, which spares a copy of HTML that cannot fit. The
            // loop goes on afterwards, since a later, smaller signature may still fit.
            if (!room.may_fit(known->second->size())) {
                cut = true;
                continue;
            }
            room.add(signatures, json{{"name", json_string(entry, "SignatureName").value_or("Signatur")}, {"html", *known->second}},
                     cut);
        }
    }
    // With a version folder found there is a source even if both lists stayed empty; Apple Mail
    // gives no categories here.
    return import_source("apple", std::move(signatures), std::move(rules), json::array(), cut);
}

}  // namespace vn::desktop
