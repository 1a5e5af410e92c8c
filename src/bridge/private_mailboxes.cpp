/*
 * Translates between an IMAP server's folders and JMAP mailboxes: LIST and STATUS answers become
 * mailbox objects, and creations, renames and deletions become IMAP commands. The shared state is
 * the folder map in the account entry, keyed by an id hashed from the full folder name. A get
 * rebuilds that map first, a query or set lists only when it is empty, and a set lists again once
 * its changes are done. Each command fetches the session anew. A refusal stays with its method or
 * object, while a lost connection travels up as PrivateError and ends the batch.
 */
#include "bridge/private_mailboxes.h"

#include <array>
#include <charconv>
#include <set>

#include "common/ascii.h"
#include "common/encoding.h"
#include "common/text_case.h"
#include "state/state.h"

namespace vn::bridge {

namespace {

// Rows with fewer than seven names are padded with empty views, which mailbox_role has to skip:
// the last segment of "Work/" is empty and would otherwise match the padding of the drafts row.
// Names must be entered in lower case, as UTF-8 bytes, because the comparison is exact.
struct RoleNames {
    std::string_view role;
    std::array<std::string_view, 7> names;
};

// Folder names by role, compared with the lower-cased last segment of a folder name.
constexpr std::array<RoleNames, 5> kRoleNames{{
    {"sent", {"sent", "sent items", "sent messages", "gesendet", "gesendete objekte", "gesendete elemente", "verzonden"}},
    {"drafts", {"draft", "drafts", "entw\xc3\xbcrfe", "entwuerfe", "concepten"}},
    {"trash", {"trash", "deleted items", "deleted messages", "papierkorb", "gel\xc3\xb6schte elemente", "prullenbak"}},
    {"junk", {"junk", "spam", "junk e-mail", "junk-e-mail", "bulk mail"}},
    {"archive", {"archiv", "archive", "archief"}},
}};

// Asks imap_failure instead of testing the kinds again, so the two cannot disagree; run_change
// relies on this when it takes the PrivateError out of the variant after a negative answer.
bool is_refusal(const imap::Failure& f) { return std::holds_alternative<MethodError>(imap_failure(f)); }

// Accepts one leading '+', then digits up to the end of the text. "+7" and "007" both give 7,
// while an empty text, "12a", "-1" and 4294967296 (one past the range) give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Joins the attributes with spaces and lower-cases them, so that folder_map_of and mailbox_role
// can search the result as one text: HasNoChildren and Sent become "hasnochildren sent".
std::string attribute_text(const imap::Value& list) {
    std::string text;
    for (const auto& item : list.items) {
        if (!text.empty()) text += ' ';
        text += item.text;
    }
    for (char& c : text) c = ascii_lower(c);
    return text;
}

// A count stays empty when the server's answer did not carry it as a number, which is different
// from a STATUS that failed as a whole.
struct FolderStatus {
    std::optional<std::uint32_t> messages, unseen;
};

// Counts the messages of one folder without selecting it. The error side holds either a
// MethodError, which concerns this folder alone, or a PrivateError, which callers must pass on to
// end the batch.
asio::awaitable<std::expected<FolderStatus, MethodFailure>> folder_status(State& state, PrivateAccountEntry& entry,
                                                                          const std::string& folder) {
    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(session.error());
    auto name = imap::quote(folder);
    if (!name) co_return std::unexpected(imap_failure(name.error()));
    auto done = co_await (*session)->run("STATUS " + *name + " (MESSAGES UNSEEN)");
    if (!done) co_return std::unexpected(imap_failure(done.error()));
    FolderStatus status;
    for (const auto& r : done->untagged) {
        // The list of counts is the second value of the answer, after the folder name; answers of
        // another shape are passed over, and the first fitting one ends the search.
        if (r.keyword != "STATUS" || r.data.size() < 2 || r.data[1].kind != imap::Value::Kind::list) continue;
        const auto& items = r.data[1].items;
        // Names and numbers alternate, so the loop steps by two: in (MESSAGES 231 UNSEEN 5) it
        // reads 231 at index 1 and 5 at index 3. The i + 1 bound leaves out a last name without a
        // number.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            if (items[i].is_atom("MESSAGES")) status.messages = items[i + 1].number();
            if (items[i].is_atom("UNSEEN")) status.unseen = items[i + 1].number();
        }
        break;
    }
    co_return status;
}

// One command whose refusal is reported per object: the refusal text, or nothing on success.
asio::awaitable<std::expected<std::optional<std::string>, PrivateError>> run_change(State& state, PrivateAccountEntry& entry,
                                                                                    std::string_view verb,
                                                                                    std::vector<std::string> names) {
    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(session.error());
    std::string command(verb);
    for (const auto& n : names) {
        auto quoted = imap::quote(n);
        // A name that cannot be quoted counts as a refusal of this one object: nothing is sent,
        // and the other objects of the method still get their turn.
        if (!quoted) co_return std::optional<std::string>(quoted.error().text);
        command += ' ';
        command += *quoted;
    }
    auto done = co_await (*session)->run(command);
    if (done) co_return std::optional<std::string>();
    if (is_refusal(done.error())) co_return std::optional<std::string>(done.error().text);
    co_return std::unexpected(std::get<PrivateError>(imap_failure(done.error())));
}

// Goes with mailboxHasEmail when the count shows messages; a refused DELETE carries the server's
// own text instead.
const std::optional<std::string> kNotEmpty = "Der Ordner enthaelt noch Nachrichten";


// Any role, "inbox" included, withholds renaming and deletion; the other rights are the same for
// all folders.
json rights(bool has_role) {
    return {{"mayReadItems", true}, {"mayAddItems", true}, {"mayRemoveItems", true}, {"maySetSeen", true},
            {"maySetKeywords", true}, {"mayCreateChild", true}, {"maySubmit", true}, {"mayRename", !has_role},
            {"mayDelete", !has_role}};
}

}  // namespace

// Only the three named kinds leave the connection usable. The default branch takes in all others,
// so a kind added later ends the batch until it gets a case here.
MethodFailure imap_failure(const imap::Failure& f) {
    switch (f.kind) {
    case imap::Failure::Kind::no:
    case imap::Failure::Kind::bad: return MethodError{"serverFail", cut_layer_text(f.text)};
    case imap::Failure::Kind::validate: return MethodError{"invalidArguments", cut_layer_text(f.text)};
    default: return PrivateError{PrivateError::Kind::unreachable, cut_layer_text(f.text)};
    }
}

json set_error(std::string_view type, std::optional<std::string> description) {
    json e{{"type", type}};
    if (description) e["description"] = std::move(*description);
    return e;
}

// A PrivateError goes to the error side, but a MethodError goes to the value side, beside the json
// answer. A MethodResult that holds a value is therefore not yet a success; the variant has to be
// looked at too.
MethodResult as_method_result(MethodFailure failed) {
    if (auto* e = std::get_if<PrivateError>(&failed)) return std::unexpected(std::move(*e));
    return std::get<MethodError>(std::move(failed));
}

// Takes apart what private_email_id builds: "b0123456789abcdef.17.42" gives the mailbox id with
// its "b", UIDVALIDITY 17 and UID 42. Exactly two dots are required, which is unambiguous because
// the hashed mailbox id holds only hex digits after its prefix. The id is not checked against the
// folder map here.
std::optional<PrivateEmailRef> parse_private_email_id(std::string_view id) {
    auto first = id.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = id.find('.', first + 1);
    if (second == std::string_view::npos || id.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    std::string_view mailbox = id.substr(0, first);
    if (!mailbox.starts_with('b')) return std::nullopt;
    auto uidvalidity = parse_u32(id.substr(first + 1, second - first - 1));
    auto uid = parse_u32(id.substr(second + 1));
    if (!uidvalidity || !uid) return std::nullopt;
    return PrivateEmailRef{std::string(mailbox), *uidvalidity, *uid};
}

std::optional<std::string> folder_name_of(const std::map<std::string, FolderRecord>& folders, std::string_view mailbox_id) {
    auto it = folders.find(std::string(mailbox_id));
    if (it == folders.end()) return std::nullopt;
    return it->second.folder_name;
}

// Attributes win over names, and if several match, the order of the list decides. "inbox" is
// compared with the whole name, so "Work/Inbox" does not get that role.
std::optional<std::string> mailbox_role(std::string_view attributes_lower, std::string_view folder_name) {
    for (std::string_view role : {"sent", "drafts", "trash", "junk", "archive"})
        if (attributes_lower.find(role) != std::string_view::npos) return std::string(role);
    if (ascii_iequals(folder_name, "inbox")) return "inbox";
    // The delimiter is not known here, so the name is cut at the last '/' or '.', whichever comes
    // later: "INBOX.Sent Items" gives "sent items" and with it the role "sent".
    auto cut = folder_name.find_last_of("/.");
    std::string last = lower_case_full(cut == std::string_view::npos ? folder_name : folder_name.substr(cut + 1));
    for (const auto& row : kRoleNames)
        for (auto name : row.names)
            if (!name.empty() && name == last) return std::string(row.role);
    return std::nullopt;
}

// Works in two passes, because a child may be listed before its parent: all names are collected
// first, and only then are parents looked up among them.
std::map<std::string, FolderRecord> folder_map_of(const std::vector<imap::Response>& responses) {
    struct Listed {
        std::string name, attributes;
        std::optional<char> delimiter;
    };
    std::vector<Listed> kept;
    std::set<std::string> names;
    for (const auto& r : responses) {
        if (r.keyword != "LIST" || r.data.size() < 3 || r.data[0].kind != imap::Value::Kind::list) continue;
        std::string attributes = attribute_text(r.data[0]);
        // Skipped before its name is collected, so such a folder cannot become a parent either;
        // its children appear without a parent_id.
        if (attributes.find("noselect") != std::string::npos) continue;
        Listed l{r.data[2].text, std::move(attributes), std::nullopt};
        // Anything but a one-character string, such as NIL, leaves the delimiter empty; the folder
        // then keeps its whole name and gets no parent.
        if (r.data[1].kind == imap::Value::Kind::string && r.data[1].text.size() == 1) l.delimiter = r.data[1].text[0];
        names.insert(l.name);
        kept.push_back(std::move(l));
    }
    std::map<std::string, FolderRecord> map;
    for (auto& l : kept) {
        FolderRecord f;
        f.folder_name = l.name;
        f.name = l.name;
        f.delimiter = l.delimiter;
        if (l.delimiter) {
            // With '/', "Work/2024/May" gets the name "May" and the parent "Work/2024". If that
            // parent was not collected, the name is still shortened but parent_id stays empty.
            if (auto at = l.name.rfind(*l.delimiter); at != std::string::npos) {
                f.name = l.name.substr(at + 1);
                std::string parent = l.name.substr(0, at);
                if (names.contains(parent)) f.parent_id = short_hash_id('b', parent);
            }
        }
        f.role = mailbox_role(l.attributes, l.name);
        // The key depends on the full name alone, so an id survives a new listing but changes with
        // a rename. A folder listed twice ends up as one entry, the later one.
        map[short_hash_id('b', l.name)] = std::move(f);
    }
    return map;
}

json optional_text_value(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// A folder without a role compares unequal to both texts and is therefore searched.
bool is_default_search_folder(const FolderRecord& folder) { return folder.role != "junk" && folder.role != "trash"; }

asio::awaitable<std::expected<void, MethodFailure>> list_private_mailboxes(State& state, PrivateAccountEntry& entry) {
    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(session.error());
    auto listed = co_await (*session)->run(R"(LIST "" "*")");
    if (!listed) co_return std::unexpected(imap_failure(listed.error()));
    // Replaces the whole map, so references and iterators into the earlier one end here.
    entry.folder_map = folder_map_of(listed->untagged);
    co_return std::expected<void, MethodFailure>{};
}

asio::awaitable<MethodResult> get_private_mailboxes(State& state, PrivateAccountEntry& entry, const json& arguments) {
    if (auto listed = co_await list_private_mailboxes(state, entry); !listed) co_return as_method_result(listed.error());
    // No set means every folder, an empty set means none: "ids": null lists all mailboxes, "ids":
    // [] lists nothing.
    std::optional<std::set<std::string>> wanted;
    if (auto it = arguments.find("ids"); it != arguments.end() && it->is_array()) {
        wanted.emplace();
        for (const auto& id : *it)
            if (id.is_string()) wanted->insert(id.get<std::string>());
    }
    json list = json::array();
    std::int64_t position = 0;
    for (const auto& [id, folder] : entry.folder_map) {
        // Counted before the filter, so a folder keeps its sortOrder whichever ids are asked for.
        // The third folder of the map gets 2 with a role and 102 without, which puts folders with
        // a role first as long as there are no more than 100 folders.
        std::int64_t number = position++;
        if (wanted && !wanted->contains(id)) continue;
        auto status = co_await folder_status(state, entry, folder.folder_name);
        // A folder the server refuses to count (or whose name cannot be sent) is listed without its
        // counts; a lost connection still ends the batch.
        if (!status && std::holds_alternative<PrivateError>(status.error())) co_return as_method_result(status.error());
        json mailbox{{"id", id},
                     {"name", folder.name},
                     {"role", optional_text_value(folder.role)},
                     {"parentId", optional_text_value(folder.parent_id)},
                     {"sortOrder", folder.role ? number : number + 100},
                     {"isSubscribed", true},
                     {"myRights", rights(folder.role.has_value())}};
        // A STATUS that came back without a number gives 0, while a refused one leaves both keys
        // out.
        if (status) {
            mailbox["totalEmails"] = status->messages.value_or(0);
            mailbox["unreadEmails"] = status->unseen.value_or(0);
        }
        list.push_back(std::move(mailbox));
    }
    co_return json{{"accountId", entry.account.id}, {"state", "1"}, {"list", std::move(list)}, {"notFound", json::array()}};
}

asio::awaitable<MethodResult> query_private_mailboxes(State& state, PrivateAccountEntry& entry, const json& arguments) {
    if (entry.folder_map.empty())
        if (auto listed = co_await list_private_mailboxes(state, entry); !listed) co_return as_method_result(listed.error());
    std::optional<std::string> role;
    if (auto filter = arguments.find("filter"); filter != arguments.end() && filter->is_object()) role = json_string(*filter, "role");
    json ids = json::array();
    // The ids come out in the map's key order, which is the order of the hashes and not of the
    // names.
    for (const auto& [id, folder] : entry.folder_map)
        if (!role || folder.role == role) ids.push_back(id);
    // Read before ids is moved into the answer, where the move takes place ahead of the "total"
    // entry.
    auto total = ids.size();
    co_return json{{"accountId", entry.account.id}, {"queryState", "1"}, {"canCalculateChanges", false},
                   {"position", 0},                 {"ids", std::move(ids)},  {"total", total}};
}

// Runs creations, then updates, then deletions, one command per object, and sorts each outcome
// into its done or refused collection. A PrivateError returns at once; commands the server has
// already carried out stay in effect.
asio::awaitable<MethodResult> set_private_mailboxes(State& state, PrivateAccountEntry& entry, const json& arguments) {
    if (entry.folder_map.empty())
        if (auto listed = co_await list_private_mailboxes(state, entry); !listed) co_return as_method_result(listed.error());
    // Every parentId, update and destroy refers to the folders as they were before the method.
    const auto folders = entry.folder_map;
    json created = json::object(), not_created = json::object(), updated = json::object(),
         not_updated = json::object(), destroyed = json::array(), not_destroyed = json::object();

    if (auto create = arguments.find("create"); create != arguments.end() && create->is_object()) {
        for (const auto& [creation_id, object] : create->items()) {
            std::string name;
            if (object.is_object()) name = json_string(object, "name").value_or(std::string());
            // Under a parent named "Work" with the delimiter '.', the name "May" becomes
            // "Work.May"; '/' stands in when the parent has no delimiter.
            std::string full = name;
            if (object.is_object())
                if (auto parent_id = json_string(object, "parentId"))
                    if (auto parent = folders.find(*parent_id); parent != folders.end())
                        full = parent->second.folder_name + parent->second.delimiter.value_or('/') + name;
            std::vector<std::string> names{full};
            auto refused = co_await run_change(state, entry, "CREATE", std::move(names));
            if (!refused) co_return std::unexpected(refused.error());
            // The new id needs no listing: it is the same hash of the full name that folder_map_of
            // computes when the server lists the folder under that name.
            if (*refused) not_created[creation_id] = set_error("invalidProperties", *refused);
            else created[creation_id] = {{"id", short_hash_id('b', full)}};
        }
    }

    if (auto update = arguments.find("update"); update != arguments.end() && update->is_object()) {
        for (const auto& [id, patch] : update->items()) {
            auto it = folders.find(id);
            if (it == folders.end()) {
                not_updated[id] = set_error("notFound");
                continue;
            }
            auto name = patch.is_object() ? json_string(patch, "name") : std::nullopt;
            if (!name) {
                updated[id] = nullptr;
                continue;
            }
            const auto& old = it->second.folder_name;
            // Only the last segment changes, and at + 1 keeps the delimiter with the prefix:
            // renaming "Work/May" to "June" sends "Work/June", so the folder stays under its
            // parent.
            auto at = old.rfind(it->second.delimiter.value_or('/'));
            std::string renamed = at == std::string::npos ? *name : old.substr(0, at + 1) + *name;
            std::vector<std::string> names{old, renamed};
            auto refused = co_await run_change(state, entry, "RENAME", std::move(names));
            if (!refused) co_return std::unexpected(refused.error());
            if (*refused) not_updated[id] = set_error("invalidProperties", *refused);
            else updated[id] = nullptr;
        }
    }

    if (auto destroy = arguments.find("destroy"); destroy != arguments.end() && destroy->is_array()) {
        bool remove_emails = json_bool(arguments, "onDestroyRemoveEmails").value_or(false);
        for (const auto& element : *destroy) {
            if (!element.is_string()) continue;
            const auto& id = element.get_ref<const std::string&>();
            auto it = folders.find(id);
            if (it == folders.end()) {
                not_destroyed[id] = set_error("notFound");
                continue;
            }
            // A folder that still holds messages is kept unless the caller asked for them to go too.
            if (!remove_emails) {
                auto status = co_await folder_status(state, entry, it->second.folder_name);
                // If the count fails, the folder is not deleted: a refusal is noted for this
                // folder and the loop goes on, a lost connection ends the batch.
                if (!status) {
                    if (auto* e = std::get_if<PrivateError>(&status.error())) co_return std::unexpected(*e);
                    not_destroyed[id] = set_error("serverFail", std::get<MethodError>(status.error()).description);
                    continue;
                }
                if (status->messages.value_or(0) > 0) {
                    not_destroyed[id] = set_error("mailboxHasEmail", kNotEmpty);
                    continue;
                }
            }
            std::vector<std::string> names{it->second.folder_name};
            auto refused = co_await run_change(state, entry, "DELETE", std::move(names));
            if (!refused) co_return std::unexpected(refused.error());
            if (*refused) not_destroyed[id] = set_error("mailboxHasEmail", *refused);
            else destroyed.push_back(id);
        }
    }

    // Brings the entry's map up to date, since a later query or set would otherwise reuse the
    // folders from before these changes.
    if (auto listed = co_await list_private_mailboxes(state, entry); !listed) co_return as_method_result(listed.error());
    co_return json{{"accountId", entry.account.id}, {"created", std::move(created)}, {"destroyed", std::move(destroyed)},
                   {"newState", "1"},               {"notCreated", std::move(not_created)},
                   {"notDestroyed", std::move(not_destroyed)},
                   {"notUpdated", std::move(not_updated)},
                   {"oldState", "1"},
                   {"updated", std::move(updated)}};
}

}  // namespace vn::bridge
