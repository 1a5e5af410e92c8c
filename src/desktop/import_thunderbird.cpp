/*
 * Turns a Thunderbird profile into one import source of signatures, rules and categories. The
 * preferences are parsed once into a sorted map, which then serves both the identities' signatures
 * and the message tags. Filter files take their own path: a line-by-line state machine collects a
 * filter until the next name line or the end of the text closes it. Each finished item passes
 * through the caller's budget, so signatures claim space before rules, and rules before
 * categories.
 */
#include "desktop/import_thunderbird.h"

#include <optional>
#include <system_error>

#include "common/utf8.h"
#include "common/white_space.h"

namespace vn::desktop {

namespace fs = std::filesystem;

namespace {

// The views point into `text`, which must outlive them. A carriage return stays at the end of its
// line, so callers trim; empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    for (;;) {
        std::size_t lf = text.find('\n', pos);
        lines.push_back(text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos));
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return lines;
}

std::string_view strip_trailing(std::string_view s, char c) {
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

// Undoes only \" and keeps other backslashes, including one at the very end, where there is no
// next character to look at.
std::string unescape_quotes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
            out += '"';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Only UTF-8 text counts; anything else is an empty file. Every file lies inside the folder that lists
// the profiles: a profile or file that is a link to elsewhere is not read.
std::optional<std::string> read_utf8(const fs::path& path, const fs::path& root) {
    auto bytes = read_import_file(path, root);
    if (!bytes || !utf8_valid(*bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::string> pref(const PrefMap& prefs, const std::string& key) {
    auto it = prefs.find(key);
    if (it == prefs.end()) return std::nullopt;
    return it->second;
}

// Works character by character, so the "&" of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b".
std::string plain_to_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\n': out += "<br>"; break;
            default: out += c;
        }
    }
    return out;
}

// A filter under construction. Without an "enabled" line it counts as enabled; `partial` records
// that some condition or action could not be carried over.
struct Filter {
    std::string name;
    bool enabled = true;
    bool match_any = false;
    bool partial = false;
    json conditions = json::array();
    json actions = json::array();
};

// Which action still waits for its target, since the file gives that on a separate "actionValue"
// line.
enum class Pending { none, forward, move };

// Closes the current filter, if there is one, and leaves the optional empty. A filter lacking
// either conditions or actions is dropped, even if it was marked partial.
void finish_thunderbird_filter(std::optional<Filter>& filter, json& rules) {
    if (filter && !filter->conditions.empty() && !filter->actions.empty())
        rules.push_back(import_rule_value(std::move(filter->name), filter->enabled, filter->match_any,
                                          std::move(filter->conditions), std::move(filter->actions),
                                          filter->partial));
    filter.reset();
}

std::optional<std::string> condition_field(std::string_view field) {
    if (field == "from") return "from";
    if (field == "to" || field == "cc" || field == "to or cc" || field == "all addresses") return "to";
    if (field == "subject") return "subject";
    if (field == "body") return "body";
    return std::nullopt;
}

// The terms "(field,operator,value)" of a condition line; a quoted value may hold commas and brackets.
void parse_conditions(std::string_view text, Filter& f) {
    // Whatever does not start with "OR" means that all conditions must match.
    f.match_any = trim_white_space(text).starts_with("OR");
    json conditions = json::array();
    std::size_t pos = 0;
    for (;;) {
        std::size_t open = text.find('(', pos);
        if (open == std::string_view::npos) break;
        bool quoted = false;
        int depth = 0;
        std::size_t close = std::string_view::npos;
        // Finds the bracket that closes the term, ignoring brackets inside quotes: in
        // (subject,contains,"a) b") the first ")" is skipped and the second brings the depth back
        // to 0.
        for (std::size_t i = open; i < text.size(); ++i) {
            char c = text[i];
            if (c == '"') quoted = !quoted;
            else if (!quoted && c == '(') ++depth;
            else if (!quoted && c == ')' && --depth == 0) {
                close = i;
                break;
            }
        }
        // A term that never closes ends the scan; the terms before it are kept.
        if (close == std::string_view::npos) break;
        std::string_view inside = text.substr(open + 1, close - open - 1);
        std::string_view field = inside, op, value;
        // Only the first two commas separate, so "subject,contains,a,b" gives the value "a,b".
        // With fewer commas the operator or the value stays empty, and the term is turned down
        // below.
        if (auto c1 = inside.find(','); c1 != std::string_view::npos) {
            field = inside.substr(0, c1);
            op = inside.substr(c1 + 1);
            if (auto c2 = op.find(','); c2 != std::string_view::npos) {
                value = op.substr(c2 + 1);
                op = op.substr(0, c2);
            }
        }
        // Moves on before the checks, because their `continue` would otherwise find the same term
        // again without end.
        pos = close + 1;
        auto mapped = condition_field(field);
        if (!mapped || (op != "is" && op != "contains" && op != "begins with" && op != "ends with")) {
            f.partial = true;
            continue;
        }
        std::string v = unescape_quotes(strip_quotes(trim_white_space(value)));
        if (v.empty()) {
            f.partial = true;
            continue;
        }
        conditions.push_back(json{{"field", *mapped}, {"value", std::move(v)}});
    }
    // Replaces rather than appends: a second condition line in one filter overrides the first,
    // while `partial` stays set once it is.
    f.conditions = std::move(conditions);
}

}  // namespace

std::string unescape_pref_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char next = i + 1 < value.size() ? value[i + 1] : '\0';
        // Both characters of an escape are consumed together, so an escaped backslash followed by
        // "n" gives a backslash and an "n", not a line feed. A backslash at the end sees '\0' as
        // next and stays.
        if (value[i] == '\\' && (next == '"' || next == 'n' || next == '\\')) {
            out += next == 'n' ? '\n' : next;
            ++i;
        } else {
            out += value[i];
        }
    }
    return out;
}

PrefMap parse_prefs_js(std::string_view text) {
    PrefMap prefs;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim_white_space(raw);
        constexpr std::string_view head = "user_pref(\"";
        if (line.size() < 11 || !line.starts_with(head)) continue;
        std::string_view rest = line.substr(head.size());
        auto end = rest.find("\",");
        if (end == std::string_view::npos) continue;
        std::string key(rest.substr(0, end));
        std::string_view v = trim_white_space(rest.substr(end + 2));
        // The semicolon must go first, as it hides the bracket: "a)"); becomes "a)") and then
        // "a)". The closing quote shields a bracket that belongs to the value.
        v = trim_white_space(strip_trailing(v, ';'));
        v = trim_white_space(strip_trailing(v, ')'));
        // Takes off exactly one pair of quotes; the size check keeps a lone quote from counting as
        // both ends. Unquoted values such as true stay as their text.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        prefs[std::move(key)] = unescape_pref_value(v);
    }
    return prefs;
}

json parse_thunderbird_filters(std::string_view text) {
    json rules = json::array();
    std::optional<Filter> filter;
    Pending pending = Pending::none;
    for (std::string_view line : split_lines(text)) {
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim_white_space(line.substr(0, eq));
        // The outer quotes go first, then the escapes, so a condition reaches parse_conditions
        // with plain quotes around its values.
        std::string value = unescape_quotes(strip_quotes(trim_white_space(line.substr(eq + 1))));
        if (key == "name") {
            finish_thunderbird_filter(filter, rules);
            filter = Filter{};
            filter->name = value;
            pending = Pending::none;
            continue;
        }
        // Lines ahead of the first "name" belong to no filter.
        if (!filter) continue;
        if (key == "enabled") {
            filter->enabled = value == "yes";
        } else if (key == "action") {
            // A new action drops a target still awaited, so a Forward or Move without its
            // "actionValue" adds nothing.
            pending = Pending::none;
            if (value == "Delete") filter->actions.push_back(json{{"type", "delete"}});
            else if (value == "Mark read") filter->actions.push_back(json{{"type", "markRead"}});
            else if (value == "Mark flagged") filter->actions.push_back(json{{"type", "flag"}});
            else if (value == "Stop execution") filter->actions.push_back(json{{"type", "stop"}});
            else if (value == "Forward") pending = Pending::forward;
            else if (value == "Move to folder") pending = Pending::move;
            else filter->partial = true;
        } else if (key == "actionValue") {
            if (pending == Pending::forward) filter->actions.push_back(json{{"type", "forward"}, {"to", value}});
            if (pending == Pending::move)
                filter->actions.push_back(json{{"type", "move"}, {"folderName", folder_name_from_url(value)}});
            // One value serves one action; values after any other kind of action are ignored.
            pending = Pending::none;
        } else if (key == "condition") {
            parse_conditions(value, *filter);
        }
    }
    // No further "name" line follows the last filter, so it is closed here.
    finish_thunderbird_filter(filter, rules);
    return rules;
}

std::vector<fs::path> find_thunderbird_profiles(const ImportHome& home, const std::function<bool()>& stopping) {
    std::vector<fs::path> roots;
    if (home.appdata) roots.push_back(*home.appdata / "Thunderbird" / "Profiles");
    if (home.home) {
        roots.push_back(*home.home / "Library" / "Thunderbird" / "Profiles");
        roots.push_back(*home.home / ".thunderbird");
        roots.push_back(*home.home / "snap" / "thunderbird" / "common" / ".thunderbird");
    }
    std::vector<fs::path> profiles;
    for (const fs::path& root : roots) {
        std::error_code ec;
        fs::directory_iterator it(root, ec), end;
        // A root that does not exist sets `ec` and is passed over; an error while advancing ends
        // only this root's listing.
        for (; !ec && it != end; it.increment(ec)) {
            if (stopping && stopping()) return profiles;
            // Kept apart from `ec`, so an entry that cannot be examined does not end the listing.
            std::error_code probe;
            if (fs::exists(it->path() / "prefs.js", probe)) profiles.push_back(it->path());
        }
    }
    return profiles;
}

json scan_thunderbird(const fs::path& profile, ImportBudget* budget) {
    ImportBudget own;
    ImportBudget& room = budget ? *budget : own;
    bool cut = false;
    // Profiles are the entries of the folder that lists them.
    const fs::path root = profile.parent_path();
    // Unreadable preferences count as empty text: no signatures or categories result, but the
    // filter files are still read.
    PrefMap prefs = parse_prefs_js(read_utf8(profile / "prefs.js", root).value_or(""));

    json signatures = json::array();
    constexpr std::string_view ident = "mail.identity.", sig = ".htmlSigText";
    // The map runs in key order, which decides who gets the budget first: id1, id10, then id2.
    for (const auto& [key, value] : prefs) {
        // 26 is the prefix's 14 characters plus the suffix's 12. The 25 characters of
        // "mail.identity.htmlSigText" pass both other tests by sharing a dot, and the length
        // computed for the id would wrap below zero.
        if (key.size() < 26 || !key.starts_with(ident) || !key.ends_with(sig)) continue;
        if (trim_white_space(value).empty()) continue;
        std::string id = key.substr(ident.size(), key.size() - ident.size() - sig.size());
        std::string base = std::string(ident) + id;
        bool is_html = pref(prefs, base + ".htmlSigFormat") == "true";
        room.add(signatures,
                 json{{"name", pref(prefs, base + ".useremail").value_or(id)}, {"html", is_html ? value : plain_to_html(value)}},
                 cut);
    }

    json rules = json::array();
    for (const char* sub : {"ImapMail", "Mail"}) {
        std::error_code ec;
        fs::directory_iterator it(profile / sub, ec), end;
        // Each entry is tried as an account folder; one without a readable filter file is skipped.
        for (; !ec && it != end; it.increment(ec)) {
            auto text = read_utf8(it->path() / "msgFilterRules.dat", root);
            if (!text) continue;
            for (json& rule : parse_thunderbird_filters(*text)) room.add(rules, std::move(rule), cut);
        }
    }

    json categories = json::array();
    constexpr std::string_view tags = "mailnews.tags.", tag = ".tag";
    for (const auto& [key, value] : prefs) {
        // 14 plus 4 characters, for the same reason: "mailnews.tags.tag" has 17 and shares its
        // dot.
        if (key.size() < 18 || !key.starts_with(tags) || !key.ends_with(tag)) continue;
        std::string name = key.substr(tags.size(), key.size() - tags.size() - tag.size());
        // The tag's text becomes the name shown; its key only serves to find the colour, which is
        // "" when not set.
        room.add(categories, json{{"name", value}, {"color", pref(prefs, std::string(tags) + name + ".color").value_or("")}},
                 cut);
    }
    return import_source("thunderbird", std::move(signatures), std::move(rules), std::move(categories), cut);
}

}  // namespace vn::desktop
