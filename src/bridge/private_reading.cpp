/*
 * Converts IMAP text into checked values and back, and fills an account's folder map when it is
 * first needed. A date is checked by position, its fields then pass through the strict number
 * parser, and a valid calendar date is shifted to UTC. The helpers keep no state of their own; the
 * folder map lives in the account entry.
 */
#include "bridge/private_reading.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "common/ascii.h"

namespace vn::bridge::detail {

std::optional<int> digits(std::string_view text) {
    int value = 0;
    if (text.empty()) return std::nullopt;
    // Overflow comes back through ec, and comparing end with the end of the text refuses trailing
    // characters: "12a" gives none, not 12.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

MethodResult method_failure(MethodFailure failed) {
    if (auto* e = std::get_if<PrivateError>(&failed)) return std::unexpected(std::move(*e));
    return std::get<MethodError>(std::move(failed));
}

asio::awaitable<std::expected<void, MethodFailure>> know_folders(State& state, PrivateAccountEntry& entry) {
    // An empty map counts as not read yet, so a listing that left it empty is repeated on the next
    // call.
    if (!entry.folder_map.empty()) co_return std::expected<void, MethodFailure>{};
    co_return co_await list_private_mailboxes(state, entry);
}

std::string uid_message_set(const std::vector<std::uint32_t>& uids) {
    std::string set;
    // UIDs 4, 7 and 9 give "4,7,9". Order and duplicates stay, and an empty list gives an empty
    // string, which is no valid message set.
    for (auto uid : uids) {
        if (!set.empty()) set += ',';
        set += std::to_string(uid);
    }
    return set;
}

}  // namespace vn::bridge::detail

namespace vn::bridge {

std::optional<std::string> internal_date_utc(std::string_view text) {
    using detail::digits;
    // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly with a leading space.
    while (text.starts_with(' ')) text.remove_prefix(1);
    auto dash = text.find('-');
    // This minimum length keeps the substr calls and the fixed indexes below within the text.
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
    // A zone ahead of UTC has a positive offset, which is subtracted: 02:44:25 -0700 has offset
    // -420 and becomes 09:44:25Z.
    int offset = (*zh * 60 + *zm) * (rest[15] == '-' ? -1 : 1);
    auto instant = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - minutes(offset);
    // The shift can cross midnight, so the date is derived again; floor keeps the time of day
    // non-negative before 1970 too.
    auto day_point = floor<days>(instant);
    year_month_day utc{day_point};
    hh_mm_ss time{instant - day_point};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(utc.year()), unsigned(utc.month()),
                  unsigned(utc.day()), int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count()));
    return std::string(buffer);
}

}  // namespace vn::bridge
