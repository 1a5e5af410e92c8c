/*
 * Turns the text of a date header into Unix seconds and measures how far that instant lies from a
 * given local time. One Reader moves a cursor through the text: parse_rfc2822_date takes the
 * fields in order and zone_minutes reads the last one. Day and time ranges are checked after the
 * whole text is consumed, and only then is the instant computed. A text that does not fit yields
 * none, which server_clock_offset passes on.
 */
#include "gate/server_clock.h"

#include <array>
#include <cctype>
#include <string>

#include "common/ascii.h"
#include "common/civil_date.h"

namespace vn::gate {

namespace {

// A cursor over borrowed text, which must outlive it. i_ stays within the text as long as seek
// gets only positions that pos returned.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    // Folding white space and comments are not expected in a header value; plain blanks are.
    void skip_blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    bool at_end() const { return i_ == s_.size(); }
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // Between min and max digits; none when fewer.
    std::optional<std::int64_t> digits(size_t min, size_t max, size_t* count = nullptr) {
        // Reading stops at max and leaves further digits in place: "123" with a max of 2 yields 12
        // and leaves "3". On too few digits the cursor goes back to start, though count still
        // reports how many were seen.
        size_t start = i_;
        std::int64_t v = 0;
        while (i_ < s_.size() && i_ - start < max && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
            v = v * 10 + (s_[i_] - '0');
            ++i_;
        }
        if (count) *count = i_ - start;
        if (i_ - start < min) {
            i_ = start;
            return std::nullopt;
        }
        return v;
    }
    // Lower-cases what it takes, so names match in any case; without a letter the result is empty
    // and the cursor stays.
    std::string letters() {
        std::string out;
        while (i_ < s_.size() && ascii_alpha(s_[i_])) out += ascii_lower(s_[i_++]);
        return out;
    }
    size_t pos() const { return i_; }
    void seek(size_t p) { i_ = p; }

private:
    std::string_view s_;
    size_t i_ = 0;
};

// Yields minutes east of UTC. "-0330" reads as 330, splits into 3 hours and 30 minutes, and
// returns -210.
std::optional<int> zone_minutes(Reader& r) {
    bool negative = r.take('-');
    if (negative || r.take('+')) {
        auto hhmm = r.digits(4, 4);
        if (!hhmm) return std::nullopt;
        int hours = static_cast<int>(*hhmm / 100), minutes = static_cast<int>(*hhmm % 100);
        if (minutes > 59) return std::nullopt;
        int total = hours * 60 + minutes;
        return negative ? -total : total;
    }
    std::string name = r.letters();
    if (name == "ut" || name == "gmt" || name == "z") return 0;
    if (name == "est") return -5 * 60;
    if (name == "edt") return -4 * 60;
    if (name == "cst") return -6 * 60;
    if (name == "cdt") return -5 * 60;
    if (name == "mst") return -7 * 60;
    if (name == "mdt") return -6 * 60;
    if (name == "pst") return -8 * 60;
    if (name == "pdt") return -7 * 60;
    // Other single-letter military zones carry no reliable meaning: read as -0000.
    if (name.size() == 1 && name != "j") return 0;
    // Also reached with an empty name, so a date without a zone is refused.
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_rfc2822_date(std::string_view text) {
    static constexpr std::array<const char*, 7> weekdays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    static constexpr std::array<const char*, 12> months{"jan", "feb", "mar", "apr", "may", "jun",
                                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    Reader r(text);
    r.skip_blanks();
    size_t start = r.pos();
    std::string word = r.letters();
    // The weekday is optional, but once letters appear they must be a known day followed by a
    // comma. It is not compared with the date.
    if (!word.empty()) {
        bool known = false;
        for (auto* d : weekdays) known = known || word == d;
        r.skip_blanks();
        if (!known || !r.take(',')) return std::nullopt;
        r.skip_blanks();
    } else {
        r.seek(start);
    }
    auto day = r.digits(1, 2);
    if (!day) return std::nullopt;
    r.skip_blanks();
    std::string month_name = r.letters();
    unsigned month = 0;
    for (unsigned i = 0; i < months.size(); ++i)
        if (month_name == months[i]) month = i + 1;
    if (month == 0) return std::nullopt;
    r.skip_blanks();
    size_t year_digits = 0;
    auto year = r.digits(2, 9, &year_digits);
    if (!year) return std::nullopt;
    // Short years are widened: 49 becomes 2049, 50 becomes 1950, and the three-digit 103 becomes
    // 2003.
    if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
    else if (year_digits == 3) *year += 1900;
    r.skip_blanks();
    auto hour = r.digits(2, 2);
    if (!hour) return std::nullopt;
    r.skip_blanks();
    if (!r.take(':')) return std::nullopt;
    r.skip_blanks();
    auto minute = r.digits(2, 2);
    if (!minute) return std::nullopt;
    std::int64_t second = 0;
    // Seconds may be missing, as in "10:15 +0000"; the position is kept so that the search for a
    // second colon can be undone.
    size_t before_seconds = r.pos();
    r.skip_blanks();
    if (r.take(':')) {
        r.skip_blanks();
        auto s = r.digits(2, 2);
        if (!s) return std::nullopt;
        second = *s;
    } else {
        r.seek(before_seconds);
    }
    r.skip_blanks();
    auto zone = zone_minutes(r);
    if (!zone) return std::nullopt;
    r.skip_blanks();
    if (!r.at_end()) return std::nullopt;
    // month is already 1 to 12 here, so days_in_month gets a valid one. Second 60 is let through
    // for leap seconds and counts as the first second of the next minute.
    if (*day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, month) || *hour > 23 || *minute > 59 ||
        second > 60)
        return std::nullopt;
    std::int64_t days = days_from_civil(*year, month, static_cast<unsigned>(*day));
    // The zone is subtracted because eastern clocks run ahead: 1 Jan 1970 02:00:00 +0200 is 7200 -
    // 120 * 60 = 0.
    return days * 86400 + *hour * 3600 + *minute * 60 + second - static_cast<std::int64_t>(*zone) * 60;
}

std::optional<std::int64_t> server_clock_offset(std::string_view date_header, std::int64_t local_unix_seconds) {
    auto t = parse_rfc2822_date(date_header);
    if (!t) return std::nullopt;
    // Positive when the server is ahead: 1000 against a local 970 gives 30.
    return *t - local_unix_seconds;
}

}  // namespace vn::gate
