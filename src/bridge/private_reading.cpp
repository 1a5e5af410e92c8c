#include "bridge/private_reading.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>

#include "api/state.h"
#include "bridge/private_email.h"
#include "common/ascii.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vn::bridge {

namespace {

bool needs_body(const json& arguments) {
    auto it = arguments.find("properties");
    if (it == arguments.end() || !it->is_array()) return true;
    for (const auto& p : *it)
        if (p == "bodyStructure" || p == "bodyValues" || p == "htmlBody" || p == "textBody") return true;
    return false;
}

struct Fetched {
    std::vector<std::string> flags;
    std::optional<std::string> received;
    std::uint64_t size = 0;
    Bytes body;
    std::string folder;
};

std::optional<int> digits(std::string_view text) {
    int value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

MethodResult method_failure(std::variant<PrivateError, MethodError> failed) {
    if (auto* e = std::get_if<PrivateError>(&failed)) return std::unexpected(std::move(*e));
    return std::get<MethodError>(std::move(failed));
}

}  // namespace

std::optional<std::string> internal_date_utc(std::string_view text) {
    // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly with a leading space.
    while (text.starts_with(' ')) text.remove_prefix(1);
    auto dash = text.find('-');
    if (dash == std::string_view::npos || text.size() < dash + 1 + 3 + 1 + 4 + 1 + 8 + 1 + 5) return std::nullopt;
    static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string month;
    for (char c : text.substr(dash + 1, 3)) month += ascii_lower(c);
    auto m = std::ranges::find(kMonths, month);
    std::string_view rest = text.substr(dash + 4);
    if (m == kMonths.end() || rest.size() != 20 || rest[0] != '-' || rest[5] != ' ' || rest[8] != ':' || rest[11] != ':' ||
        rest[14] != ' ' || (rest[15] != '+' && rest[15] != '-'))
        return std::nullopt;
    auto day = digits(text.substr(0, dash)), year = digits(rest.substr(1, 4)), hour = digits(rest.substr(6, 2)),
         minute = digits(rest.substr(9, 2)), second = digits(rest.substr(12, 2)), zh = digits(rest.substr(16, 2)),
         zm = digits(rest.substr(18, 2));
    if (!day || !year || !hour || !minute || !second || !zh || !zm) return std::nullopt;
    using namespace std::chrono;
    year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(m - kMonths.begin() + 1)),
                        std::chrono::day(unsigned(*day))};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    int offset = (*zh * 60 + *zm) * (rest[15] == '-' ? -1 : 1);
    auto instant = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - minutes(offset);
    auto day_point = floor<days>(instant);
    year_month_day utc{day_point};
    hh_mm_ss time{instant - day_point};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(utc.year()), unsigned(utc.month()),
                  unsigned(utc.day()), int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count()));
    return std::string(buffer);
}

asio::awaitable<MethodResult> get_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments) {
    if (entry.folder_map.empty()) {
        auto listed = co_await list_private_mailboxes(state, entry);
        if (!listed) co_return method_failure(std::move(listed.error()));
    }
    const json* properties = nullptr;
    if (auto it = arguments.find("properties"); it != arguments.end() && it->is_array()) properties = &*it;
    const bool body = needs_body(arguments);

    std::vector<std::string> wanted;
    if (auto it = arguments.find("ids"); it != arguments.end() && it->is_array())
        for (const auto& id : *it)
            if (id.is_string()) wanted.push_back(id.get<std::string>());

    json not_found = json::array();
    struct Wanted {
        std::string id;
        std::uint32_t uidvalidity;
        std::uint32_t uid;
    };
    std::map<std::string, std::vector<Wanted>> groups;
    std::vector<bool> skipped(wanted.size(), false);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto ref = parse_private_email_id(wanted[i]);
        if (!ref || !entry.folder_map.contains(ref->mailbox_id)) {
            not_found.push_back(wanted[i]);
            skipped[i] = true;
            continue;
        }
        groups[ref->mailbox_id].push_back({wanted[i], ref->uidvalidity, ref->uid});
    }

    std::map<std::string, Fetched> fetched;
    for (const auto& [mailbox_id, members] : groups) {
        std::string folder = folder_name_of(entry.folder_map, mailbox_id).value_or("");
        auto selected = co_await select_private_folder(*state.store, entry, folder);
        if (!selected) co_return method_failure(std::move(selected.error()));
        // An id made under another UIDVALIDITY names a message that is gone: the UID may now belong
        // to a different one.
        std::vector<const Wanted*> current;
        for (const auto& w : members)
            if (*selected == 0 || w.uidvalidity == 0 || w.uidvalidity == *selected) current.push_back(&w);
        if (current.empty()) continue;
        std::string set;
        for (const auto* w : current) {
            if (!set.empty()) set += ',';
            set += std::to_string(w->uid);
        }
        auto session = co_await ensure_imap_session(*state.store, entry);
        if (!session) co_return std::unexpected(session.error());
        // With body properties the whole message travels; otherwise its first 64 KiB suffice for the
        // header properties and the preview. PEEK leaves \Seen as it is.
        auto done = co_await (*session)->run("UID FETCH " + set +
                                             (body ? " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])"
                                                   : " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[]<0.65536>)"));
        if (!done) {
            const auto& f = done.error();
            if (f.kind == imap::Failure::Kind::no || f.kind == imap::Failure::Kind::bad)
                co_return MethodError{"serverFail", cut_layer_text(f.text)};
            co_return std::unexpected(PrivateError{PrivateError::Kind::unreachable, cut_layer_text(f.text)});
        }
        for (const auto& r : done->untagged) {
            if (r.keyword != "FETCH" || r.data.empty() || r.data[0].kind != imap::Value::Kind::list) continue;
            const auto& items = r.data[0].items;
            Fetched message;
            message.folder = folder;
            message.flags = imap_flag_names(items);
            std::optional<std::uint32_t> uid;
            for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
                const auto& key = items[i];
                const auto& value = items[i + 1];
                if (key.is_atom("UID")) uid = value.number();
                else if (key.is_atom("INTERNALDATE") && value.kind == imap::Value::Kind::string)
                    message.received = internal_date_utc(value.text);
                else if (key.is_atom("RFC822.SIZE")) message.size = value.number().value_or(0);
                else if (key.kind == imap::Value::Kind::atom && ascii_iequals(key.text.substr(0, 5), "BODY[") &&
                         value.kind == imap::Value::Kind::string)
                    message.body.assign(value.text.begin(), value.text.end());
            }
            if (!uid) continue;
            auto first = std::ranges::find_if(current, [&](const Wanted* w) { return w->uid == *uid; });
            if (first == current.end()) continue;
            fetched[(*first)->id] = std::move(message);
        }
    }

    json list = json::array();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (skipped[i]) continue;
        auto it = fetched.find(wanted[i]);
        if (it == fetched.end()) {
            if (std::ranges::find(not_found, json(wanted[i])) == not_found.end()) not_found.push_back(wanted[i]);
            continue;
        }
        ImapMessageData data{wanted[i], std::move(it->second.folder), std::move(it->second.flags),
                             std::move(it->second.received), it->second.size, std::move(it->second.body)};
        fetched.erase(it);
        json email = imap_to_jmap_email(data);
        if (auto thread = email.find("threadId"); thread != email.end() && thread->is_string()) {
            auto& ids = entry.thread_index[thread->get<std::string>()];
            if (std::ranges::find(ids, wanted[i]) == ids.end()) ids.push_back(wanted[i]);
        }
        if (properties) email = imap_to_jmap_email(data, properties);
        list.push_back(std::move(email));
    }
    co_return json{{"accountId", entry.account.id}, {"state", "1"}, {"list", std::move(list)}, {"notFound", std::move(not_found)}};
}

json get_private_threads(const PrivateAccountEntry& entry, const json& arguments) {
    json list = json::array();
    if (auto it = arguments.find("ids"); it != arguments.end() && it->is_array())
        for (const auto& id : *it) {
            if (!id.is_string()) continue;
            auto found = entry.thread_index.find(id.get<std::string>());
            list.push_back({{"id", id}, {"emailIds", found == entry.thread_index.end() ? json::array() : json(found->second)}});
        }
    return {{"accountId", entry.account.id}, {"state", "1"}, {"list", std::move(list)}, {"notFound", json::array()}};
}

}  // namespace vn::bridge
