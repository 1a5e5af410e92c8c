#include "desktop/import_apple.h"

#include <plist/plist.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "bridge/mime/mime_message.h"
#include "platform/registry.h"

namespace vn::desktop {

namespace fs = std::filesystem;

namespace {

// Nesting beyond this is no Apple Mail file; it also keeps the recursion bounded.
constexpr int kPlistDepth = 64;

std::optional<json> plist_to_json(plist_t node, int depth) {
    if (depth > kPlistDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            json out = json::object();
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                if (!key) break;
                auto member = value ? plist_to_json(value, depth + 1) : json();
                std::string name = platform::valid_utf8(key);
                free(key);
                if (!member) {
                    free(it);
                    return std::nullopt;
                }
                out[name] = std::move(*member);
            }
            free(it);
            return out;
        }
        case PLIST_ARRAY: {
            json out = json::array();
            for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) {
                auto element = plist_to_json(plist_array_get_item(node, i), depth + 1);
                if (!element) return std::nullopt;
                out.push_back(std::move(*element));
            }
            return out;
        }
        case PLIST_STRING: {
            char* s = nullptr;
            plist_get_string_val(node, &s);
            std::string text = s ? platform::valid_utf8(s) : std::string();
            free(s);
            return json(std::move(text));
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return json(b != 0);
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return json(v);
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return json(v);
        }
        default: return json();
    }
}

std::optional<json> read_property_list(const fs::path& path) {
    auto bytes = read_import_file(path);
    if (!bytes) return std::nullopt;
    return parse_property_list(*bytes);
}

std::optional<std::string> field_of_header(std::string_view header) {
    if (header == "From") return "from";
    if (header == "To" || header == "Cc" || header == "AnyRecipient") return "to";
    if (header == "Subject") return "subject";
    if (header == "Body") return "body";
    return std::nullopt;
}

// The HTML of a .mailsignature message: its HTML body, else its plain text made into HTML.
std::optional<std::string> signature_html(std::string_view raw) {
    auto message = bridge::mime::parse_mime_message(as_bytes(raw));
    if (!message) return std::nullopt;
    for (auto index : message->html_body) {
        const auto& part = message->parts[index];
        if (part.kind == bridge::mime::PartKind::html) return std::string(as_chars(part.content));
    }
    for (auto index : message->text_body) {
        const auto& part = message->parts[index];
        if (part.kind != bridge::mime::PartKind::text) continue;
        std::string out = "<html><body>";
        for (char c : as_chars(part.content)) {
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
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
    if (!root) return std::nullopt;
    auto out = plist_to_json(root, 0);
    plist_free(root);
    return out;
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
            if (!field || value.empty()) {
                partial = true;
                continue;
            }
            conditions.push_back(json{{"field", *field}, {"value", std::move(value)}});
        }
    }
    auto is_true = [&rule](const char* key) { return json_bool(rule, key) == true; };
    json actions = json::array();
    if (is_true("MarkRead")) actions.push_back(json{{"type", "markRead"}});
    if (is_true("MarkFlagged")) actions.push_back(json{{"type", "flag"}});
    if (is_true("Deletes")) actions.push_back(json{{"type", "delete"}});
    if (is_true("ShouldTransferMessage"))
        if (auto url = json_string(rule, "MailboxURL"))
            actions.push_back(json{{"type", "move"}, {"folderName", folder_name_from_url(*url)}});
    if (is_true("StopEvaluatingRules")) actions.push_back(json{{"type", "stop"}});
    if (conditions.empty() || actions.empty()) return std::nullopt;
    bool enabled = json_bool(rule, "Active").value_or(false);
    auto all = json_bool(rule, "AllCriteriaMustBeSatisfied");
    bool match_any = all ? !*all : true;
    return import_rule_value(std::move(name), enabled, match_any, std::move(conditions), std::move(actions), partial);
}

std::optional<json> scan_apple_mail(const ImportHome& home) {
    if (!home.home) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(*home.home / "Library" / "Mail", ec), end;
    if (ec) return std::nullopt;
    std::optional<fs::path> chosen;
    std::string best;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = platform::valid_utf8(it->path().filename().string());
        if (!name.starts_with('V')) continue;
        if (!chosen || name >= best) {
            best = name;
            chosen = it->path();
        }
    }
    if (!chosen) return std::nullopt;
    fs::path data = *chosen / "MailData";

    json rules = json::array();
    if (auto list = read_property_list(data / "SyncedRules.plist")) {
        const json* items = list->is_array() ? &*list : json_member(*list, "rules", json::value_t::array);
        if (items)
            for (const json& r : *items)
                if (auto rule = convert_apple_mail_rules(r)) rules.push_back(std::move(*rule));
    }

    json signatures = json::array();
    if (auto list = read_property_list(data / "Signatures" / "AllSignatures.plist"); list && list->is_array()) {
        for (const json& entry : *list) {
            if (!entry.is_object()) continue;
            auto id = json_string(entry, "SignatureUniqueId");
            if (!id) continue;
            // The id names a file: one that would lead out of the folder is no signature of it.
            if (id->empty() || id->find('/') != std::string::npos || id->find("..") != std::string::npos) continue;
            auto raw = read_import_file(data / "Signatures" / (*id + ".mailsignature"));
            if (!raw) continue;
            auto html = signature_html(*raw);
            if (!html) continue;
            signatures.push_back(json{{"name", json_string(entry, "SignatureName").value_or("Signatur")},
                                      {"html", html_body_content(*html)}});
        }
    }
    return import_source("apple", std::move(signatures), std::move(rules), json::array());
}

}  // namespace vn::desktop
