/*
 * Turns a JMAP Email/query into IMAP commands and a page of message ids. Once the folder list is
 * known, the folders are picked, then selected and searched in turn, which gives one candidate per
 * UID with the UIDVALIDITY its folder had at that moment. The search recurses through operator
 * filters and acts on the folder selected at the time, so a select has to come before it. A single
 * folder sorted by arrival is ordered by UID alone; other queries select the folders again, fetch
 * sort keys and rebuild the candidate list from the answers. Paging comes last, over the sorted
 * list.
 */
#include "bridge/private_email_query.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <unordered_set>
#include <utility>

#include "bridge/private_email.h"
#include "bridge/private_reading.h"
#include "common/parallel.h"
#include "common/runtime.h"
#include "common/text_case.h"
#include "state/state.h"

namespace vn::bridge {

namespace {

// Wraps raw text as an IMAP quoted string: a"b\c becomes "a\"b\\c", and an empty text becomes a
// bare pair of quotes. Text that was quoted beforehand would have its quotes escaped and be
// searched for literally.
std::string search_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Control characters are dropped, not escaped: a CR or LF inside the quotes would end the
        // command line early.
        if (c < 0x20 || c == 0x7F) continue;
        // U+0080..U+009F in UTF-8: C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // Skips the second byte as well, because the loop step moves past only one. C2 85
            // vanishes whole, while C2 A0 (no-break space) is outside the range and stays.
            ++i;
            continue;
        }
        if (c == '\\' || c == '"') out += '\\';
        out += char(c);
    }
    return out + "\"";
}

// An absent member and one of another type both come out as none, so a wrongly typed filter member
// is ignored rather than refused.
std::optional<std::string> string_member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// The whole text has to fit the pattern, and later steps lean on earlier ones, so their order
// matters. The time of day is checked but not carried over, since an IMAP search date holds only
// the day.
std::optional<std::string> imap_search_date(std::string_view t) {
    using detail::digits;
    // YYYY-MM-DDThh:mm:ss[.fraction]Z
    auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    // digit() tests the bound itself, so a short text fails here without a read past its end. Once
    // this loop is through, the digits() results below can be dereferenced.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (!digit(i)) return std::nullopt;
    // The size test stands first because t[19] is read next: "2024-01-05T10:30:00" passes the
    // digit loop but has no twentieth character.
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
    std::size_t end = 19;
    if (t[end] == '.') {
        ++end;
        std::size_t first = end;
        while (digit(end)) ++end;
        // A dot needs at least one digit after it: "00.5Z" passes, "00.Z" does not.
        if (end == first) return std::nullopt;
    }
    // Comparing the length first keeps t[end] in bounds when the fraction ran to the end of the
    // text, and refuses anything after the Z.
    if (end + 1 != t.size() || t[end] != 'Z') return std::nullopt;
    int year = *digits(t.substr(0, 4)), month = *digits(t.substr(5, 2)), day = *digits(t.substr(8, 2));
    using namespace std::chrono;
    // Days a month does not have are refused: 2023-02-29 fails, 2024-02-29 passes. The check also
    // keeps month within 1 to 12 for the table index below. Second 60 is let through for leap
    // seconds.
    if (!year_month_day{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))}.ok() ||
        *digits(t.substr(11, 2)) > 23 || *digits(t.substr(14, 2)) > 59 || *digits(t.substr(17, 2)) > 60)
        return std::nullopt;
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The day goes through an int and loses its leading zero, while the year is copied as text and
    // keeps its four digits.
    return std::to_string(day) + "-" + kMonths[std::size_t(month - 1)] + "-" + std::string(t.substr(0, 4));
}

// Four keywords have IMAP keys of their own with a separate negative form: "$seen" gives SEEN or
// UNSEEN. The comparison is exact, so "$Seen" goes on to the general form and gives KEYWORD $Seen.
std::optional<std::string> keyword_search_key(std::string_view keyword, bool negated) {
    static constexpr std::array<std::array<std::string_view, 3>, 4> kSystem{{{"$seen", "SEEN", "UNSEEN"},
                                                                             {"$draft", "DRAFT", "UNDRAFT"},
                                                                             {"$flagged", "FLAGGED", "UNFLAGGED"},
                                                                             {"$answered", "ANSWERED", "UNANSWERED"}}};
    for (const auto& [name, key, negated_key] : kSystem)
        if (keyword == name) return std::string(negated ? negated_key : key);
    std::string atom;
    // Keeps the printable ASCII an atom may hold: "my label" becomes mylabel. Bytes of non-ASCII
    // letters fail the range whether char is signed or not, so a keyword made only of them leaves
    // the atom empty.
    for (char c : keyword)
        if (c >= 0x21 && c <= 0x7E && std::string_view("(){%*\"\\]").find(c) == std::string_view::npos) atom += c;
    if (atom.empty()) return std::nullopt;
    return (negated ? "NOT KEYWORD " : "KEYWORD ") + atom;
}

// IMAP reads keys written side by side as AND, so each member is simply appended and narrows the
// result. {"from": "ann", "subject": "tea"} gives ALL FROM "ann" SUBJECT "tea"; the leading ALL
// keeps the command valid when no member adds a key.
std::expected<std::optional<std::string>, MethodError> search_keys(const json& condition) {
    std::string keys = "ALL";
    if (!condition.is_object()) return keys;
    if (auto text = string_member(condition, "text")) {
        std::string q = search_quote(*text);
        // OR is a prefix that takes exactly two keys, so four alternatives need three of them:
        // ((FROM or TO) or SUBJECT) or BODY.
        keys += " OR OR OR FROM " + q + " TO " + q + " SUBJECT " + q + " BODY " + q;
    }
    for (auto [member, key] : {std::pair{"from", "FROM"}, {"to", "TO"}, {"cc", "CC"}, {"subject", "SUBJECT"}, {"body", "BODY"}})
        if (auto text = string_member(condition, member)) keys += std::string(" ") + key + " " + search_quote(*text);
    // A keyword that has no IMAP atom is on no message.
    if (auto keyword = string_member(condition, "hasKeyword")) {
        auto key = keyword_search_key(*keyword, false);
        if (!key) return std::optional<std::string>();
        keys += " " + *key;
    }
    // The reverse of the case above: excluding a keyword that no message can carry excludes
    // nothing, so the key is left out and the search goes on.
    if (auto keyword = string_member(condition, "notKeyword"))
        if (auto key = keyword_search_key(*keyword, true)) keys += " " + *key;
    for (auto [member, key] : {std::pair{"after", "SINCE"}, {"before", "BEFORE"}})
        if (auto text = string_member(condition, member)) {
            auto date = imap_search_date(*text);
            // A bad date is refused instead of skipped, since leaving the key out would widen the
            // result unnoticed.
            if (!date) return std::unexpected(MethodError{"invalidArguments", std::string(member) + " ist kein UTCDate"});
            keys += std::string(" ") + key + " " + *date;
        }
    if (auto it = condition.find("hasAttachment"); it != condition.end() && *it == true)
        keys += " HEADER Content-Type multipart/mixed";
    return keys;
}

// The folder to search must already be selected. An operator filter calls this function once per
// condition and combines the UID lists in memory; a plain condition becomes at most one UID
// SEARCH.
asio::awaitable<SearchResult> search_private_emails(State& state, PrivateAccountEntry& entry, const json& filter) {
    auto conditions = filter.is_object() ? filter.find("conditions") : filter.end();
    if (filter.is_object() && filter.contains("operator") && filter["operator"].is_string() && conditions != filter.end() &&
        conditions->is_array()) {
        const std::string op = filter["operator"].get<std::string>();
        // Sets beside the ordered lists keep large folders linear.
        std::vector<std::uint32_t> combined;
        std::unordered_set<std::uint32_t> in_combined;
        bool first = true;
        for (const auto& condition : *conditions) {
            auto found = co_await search_private_emails(state, entry, condition);
            if (!found) co_return found;
            // NOT gathers the same union as OR, because a message must match none of the
            // conditions. With {3, 5} and {5, 9} both collect 3, 5, 9; OR returns that list, NOT
            // subtracts it from the whole folder below.
            if (op == "OR" || op == "NOT") {
                for (auto uid : *found)
                    if (in_combined.insert(uid).second) combined.push_back(uid);
            } else if (first) {
                // An operator other than OR and NOT is handled as AND. The first list has to seed
                // the result, as intersecting with the initially empty one would leave nothing.
                combined = std::move(*found);
            } else {
                std::unordered_set<std::uint32_t> also(found->begin(), found->end());
                // Erasing in place keeps the order of the first list: {3, 5} and {5, 9} leave 5.
                std::erase_if(combined, [&](std::uint32_t uid) { return !also.contains(uid); });
            }
            first = false;
        }
        if (op != "NOT") co_return combined;
        // No condition matches: every message but the union of theirs.
        auto all = co_await search_private_emails(state, entry, json::object());
        if (!all) co_return all;
        std::erase_if(*all, [&](std::uint32_t uid) { return in_combined.contains(uid); });
        co_return all;
    }
    auto keys = search_keys(filter);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    // A condition that can match nothing is answered without a command to the server.
    if (!*keys) co_return std::vector<std::uint32_t>();
    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(session.error());
    // UIDs are asked for because sequence numbers shift when messages are expunged, while the
    // later fetch and the message ids need numbers that hold.
    auto done = co_await (*session)->run("UID SEARCH " + **keys);
    if (!done) co_return std::unexpected(PrivateError{PrivateError::Kind::unreachable, cut_layer_text(done.error().text)});
    std::vector<std::uint32_t> uids;
    std::unordered_set<std::uint32_t> seen;
    // The results may be spread over several SEARCH responses. Values that are not numbers are
    // skipped and a repeated UID is taken once, so callers get unique UIDs.
    for (const auto& r : done->untagged)
        if (r.keyword == "SEARCH")
            for (const auto& v : r.data)
                if (auto uid = v.number(); uid && seen.insert(*uid).second) uids.push_back(*uid);
    co_return uids;
}

namespace {

// The folders an Email/query searches: the one its filter names, else every folder a search covers
// by default.
std::vector<std::string> query_folders(const PrivateAccountEntry& entry, const json& filter) {
    std::vector<std::string> folders;
    if (auto mailbox = string_member(filter, "inMailbox")) {
        // A mailbox id that is not in the folder map leaves the list empty, and the query then
        // finds no messages instead of failing.
        if (auto folder = folder_name_of(entry.folder_map, *mailbox)) folders.push_back(*folder);
    } else {
        for (const auto& [id, record] : entry.folder_map)
            if (is_default_search_folder(record)) folders.push_back(record.folder_name);
    }
    return folders;
}

// The first sort criterion; the newest first when none is given.
struct QueryOrder {
    std::string property = "receivedAt";
    bool ascending = false;
};

QueryOrder query_order(const json& arguments) {
    QueryOrder order;
    if (auto sort = arguments.find("sort"); sort != arguments.end() && sort->is_array() && !sort->empty()) {
        const json& first = sort->front();
        if (first.is_object()) {
            if (auto p = string_member(first, "property")) order.property = *p;
            if (auto a = first.find("isAscending"); a != first.end() && a->is_boolean()) order.ascending = a->get<bool>();
        }
    }
    return order;
}

// One message a query found, with the key it sorts by once that is read.
struct QueryCandidate {
    std::string folder;
    std::uint32_t uidvalidity, uid;
    std::string key;
};

// Over all folders, one that the server refuses to open (or whose name cannot be sent) is left out
// and the others are answered; a lost connection still ends the batch.
bool left_out_of_query(bool all_folders, const MethodFailure& failed) {
    return all_folders && std::holds_alternative<MethodError>(failed);
}

// The messages the filter finds in each folder, with the UIDVALIDITY each folder had then.
asio::awaitable<std::expected<void, MethodFailure>> search_query_folders(
    State& state, PrivateAccountEntry& entry, const json& filter, const std::vector<std::string>& folders,
    bool all_folders, std::vector<QueryCandidate>& candidates, std::map<std::string, std::uint32_t>& validity) {
    for (const auto& folder : folders) {
        auto selected = co_await select_private_folder(*state.store, entry, folder);
        if (!selected && left_out_of_query(all_folders, selected.error())) continue;
        if (!selected) co_return std::unexpected(std::move(selected.error()));
        validity[folder] = *selected;
        auto found = co_await search_private_emails(state, entry, filter);
        // A failed search is not passed over, even across all folders: a filter date that does not
        // parse would fail in each of them.
        if (!found) co_return std::unexpected(std::move(found.error()));
        for (auto uid : *found) candidates.push_back({folder, *selected, uid, {}});
    }
    co_return std::expected<void, MethodFailure>{};
}

// The key one FETCH response gives a message for the property: the header fields as they came for
// "subject" and "from" (read later), the size zero-padded so that text order is number order, else
// the arrival time.
std::optional<std::pair<std::uint32_t, std::string>> sort_key_of(const imap::Response& r, const std::string& property) {
    if (r.keyword != "FETCH" || r.data.empty() || r.data[0].kind != imap::Value::Kind::list) return std::nullopt;
    const auto& items = r.data[0].items;
    std::optional<std::uint32_t> uid;
    std::uint64_t size = 0;
    std::string received, header;
    // FETCH items alternate between name and value, hence the step of two; a name without a value
    // at the end is ignored.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        if (items[i].is_atom("UID")) uid = items[i + 1].number();
        else if (items[i].is_atom("RFC822.SIZE")) size = items[i + 1].number().value_or(0);
        else if (items[i].is_atom("INTERNALDATE")) received = internal_date_utc(items[i + 1].text).value_or("");
        else if (items[i].is_body_section()) header = items[i + 1].text;
    }
    if (!uid) return std::nullopt;
    std::string key;
    if (property == "subject" || property == "from") {
        key = std::move(header);
    } else if (property == "size") {
        key = std::to_string(size);
        // Twenty digits hold the largest 64-bit number. Unpadded, "12000" would sort before "950";
        // padded, 950 comes first.
        key.insert(0, 20 - std::min<std::size_t>(20, key.size()), '0');
    } else {
        // A property not named above also sorts by arrival. A date that is missing or cannot be
        // read leaves an empty key, which sorts before the others when ascending.
        key = received;
    }
    return std::pair{*uid, std::move(key)};
}

// The sort keys of one folder's candidates, fetched in one command.
asio::awaitable<std::expected<void, MethodFailure>> fetch_folder_sort_keys(
    State& state, PrivateAccountEntry& entry, const std::string& folder, const std::vector<QueryCandidate*>& members,
    std::uint32_t uidvalidity, const std::string& property, std::vector<QueryCandidate>& records) {
    // The caller must have selected this folder, since UID FETCH acts on the selected one. The
    // header fields are read with BODY.PEEK so that sorting does not mark messages as seen.
    std::vector<std::uint32_t> uids;
    for (auto* c : members) uids.push_back(c->uid);
    // Built before uids is moved into the response filter of the command below.
    const std::string set = detail::uid_message_set(uids);
    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(MethodFailure(session.error()));
    // Only the candidates are results: a FETCH the server sends of its own accord (another
    // client's flag change) is dropped as it arrives.
    auto done = co_await (*session)->run("UID FETCH " + set +
                                             " (UID INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)])",
                                         0, imap::fetches_of(std::move(uids)));
    if (!done)
        co_return std::unexpected(
            MethodFailure(PrivateError{PrivateError::Kind::unreachable, cut_layer_text(done.error().text)}));
    std::unordered_set<std::uint32_t> recorded;  // one record per candidate, however often answered
    // Records come from the answers, not from the members, so a message expunged since the search
    // gets no record and drops out of the result.
    for (const auto& r : done->untagged) {
        auto keyed = sort_key_of(r, property);
        if (!keyed || !recorded.insert(keyed->first).second) continue;
        records.push_back({folder, uidvalidity, keyed->first, std::move(keyed->second)});
    }
    co_return std::expected<void, MethodFailure>{};
}

// Subjects and senders come from the header fields through the MIME parser: off the scheduler,
// several at a time.
asio::awaitable<void> read_header_sort_keys(std::vector<QueryCandidate>& records, const std::string& property) {
    Runtime* runtime = Runtime::current();
    auto read_keys = [&] {
        // Each index writes only its own record, so the tasks need no lock. The references they
        // capture stay valid because the coroutine waits for the work to finish.
        parallel_for(runtime ? &runtime->blocking_pool() : nullptr, records.size(), 3, [&](std::size_t k) {
            std::string& key = records[k].key;
            // The added line end closes the header block, so the fetched fields parse as a message
            // without a body.
            auto parsed = mime::parse_mime_message(to_bytes(key + "\r\n"));
            key.clear();
            if (parsed && property == "subject" && parsed->subject) key = *parsed->subject;
            // The display name of the first sender, else the address. A message that does not
            // parse, or lacks the field, keeps an empty key.
            if (parsed && property == "from" && parsed->from && !parsed->from->empty())
                key = parsed->from->front().name.value_or(parsed->from->front().email);
            // Case is ignored for every letter, not only ASCII ("Ölpreis" next to "öko").
            key = lower_case_full(key);
        });
    };
    co_await run_blocking_here(read_keys);
}

// The candidates in the order of a property the UIDs do not give: the newest 2000 by UID, their keys
// fetched folder by folder, then sorted by key.
asio::awaitable<std::expected<void, MethodFailure>> sort_by_fetched_keys(State& state, PrivateAccountEntry& entry,
                                                                         const QueryOrder& order, bool all_folders,
                                                                         const std::map<std::string, std::uint32_t>& validity,
                                                                         std::vector<QueryCandidate>& candidates) {
    std::ranges::stable_sort(candidates, [](const QueryCandidate& a, const QueryCandidate& b) { return a.uid > b.uid; });
    // Bounds the fetches below: of 5000 candidates, the 3000 with the lowest UIDs are neither
    // fetched nor paged.
    if (candidates.size() > 2000) candidates.resize(2000);
    std::map<std::string, std::vector<QueryCandidate*>> per_folder;
    // These pointers lead into candidates, which must not grow, shrink or be sorted again until
    // the fetches are done.
    for (auto& c : candidates) per_folder[c.folder].push_back(&c);
    std::vector<QueryCandidate> records;
    for (auto& [folder, members] : per_folder) {
        // The search left its last folder selected, so each folder is selected again before its
        // fetch.
        auto selected = co_await select_private_folder(*state.store, entry, folder);
        if (!selected && left_out_of_query(all_folders, selected.error())) continue;
        if (!selected) co_return std::unexpected(std::move(selected.error()));
        // The UIDs were found under the UIDVALIDITY recorded during the search, so the ids carry
        // that one. at() finds an entry because a folder is recorded before its candidates are
        // added.
        auto fetched = co_await fetch_folder_sort_keys(state, entry, folder, members, validity.at(folder), order.property, records);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    }
    if (order.property == "subject" || order.property == "from") co_await read_header_sort_keys(records, order.property);
    std::ranges::stable_sort(records, [](const QueryCandidate& a, const QueryCandidate& b) { return a.key < b.key; });
    // Reversing the ascending order also reverses messages with equal keys.
    if (!order.ascending) std::ranges::reverse(records);
    candidates = std::move(records);
    co_return std::expected<void, MethodFailure>{};
}

// The page of ids the query asked for: from "position" (0 by default), at most "limit" (50).
struct QueryPage {
    std::size_t position = 0;
    json ids = json::array();
};

QueryPage query_page(const json& arguments, const std::vector<QueryCandidate>& candidates) {
    std::size_t position = 0, limit = 50;
    // Zero, negative and non-integer positions start at 0. With 70 candidates, position 50 and
    // limit 50 give the last 20; a position past the end gives no ids and is still reported as
    // asked.
    if (auto p = arguments.find("position"); p != arguments.end() && p->is_number_integer() && p->get<std::int64_t>() > 0)
        position = std::size_t(p->get<std::int64_t>());
    // A limit of 0 is valid and returns no ids, only the total; a negative one keeps the default.
    if (auto l = arguments.find("limit"); l != arguments.end() && l->is_number_integer() && l->get<std::int64_t>() >= 0)
        limit = std::size_t(l->get<std::int64_t>());
    json ids = json::array();
    for (std::size_t i = position; i < candidates.size() && ids.size() < limit; ++i)
        ids.push_back(private_email_id(candidates[i].folder, candidates[i].uidvalidity, candidates[i].uid));
    return {position, std::move(ids)};
}

}  // namespace

asio::awaitable<MethodResult> query_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments) {
    // The folder map has to be filled first, since the choice of folders below reads it.
    if (auto known = co_await detail::know_folders(state, entry); !known)
        co_return detail::method_failure(std::move(known.error()));
    json filter = arguments.contains("filter") && arguments["filter"].is_object() ? arguments["filter"] : json::object();
    const std::vector<std::string> folders = query_folders(entry, filter);
    const QueryOrder order = query_order(arguments);
    const bool all_folders = !string_member(filter, "inMailbox");
    std::vector<QueryCandidate> candidates;
    std::map<std::string, std::uint32_t> validity;
    auto searched = co_await search_query_folders(state, entry, filter, folders, all_folders, candidates, validity);
    if (!searched) co_return detail::method_failure(std::move(searched.error()));
    // Also taken when a search over all folders covers just one. UIDs of different folders cannot
    // be compared by arrival, so several folders need the fetched dates.
    if (folders.size() == 1 && order.property == "receivedAt") {
        // Within one folder the UIDs follow the order the messages arrived in: no keys to fetch.
        std::ranges::stable_sort(candidates, [](const QueryCandidate& a, const QueryCandidate& b) { return a.uid > b.uid; });
        if (order.ascending) std::ranges::reverse(candidates);
    } else {
        auto sorted = co_await sort_by_fetched_keys(state, entry, order, all_folders, validity, candidates);
        if (!sorted) co_return detail::method_failure(std::move(sorted.error()));
    }
    QueryPage page = query_page(arguments, candidates);
    // The total counts the candidates left after sorting, not just this page. The query state is
    // constant and changes cannot be calculated, so a client has to run the query again to see new
    // mail.
    co_return json{{"accountId", entry.account.id}, {"queryState", "1"}, {"canCalculateChanges", false},
                   {"position", page.position}, {"ids", std::move(page.ids)}, {"total", candidates.size()}};
}

}  // namespace vn::bridge
