#include "store/cache_search.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"
#include "common/text_case.h"
#include "store/database.h"
#include "store/vault.h"

namespace vn::store {

namespace {

constexpr std::string_view kAnswerStart = "{\"methodResponses";  // 17 bytes

std::string_view received_at(const json& email) {
    if (!email.is_object()) return {};
    auto it = email.find("receivedAt");
    if (it == email.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

// The body of a cached answer when it looks like a JMAP answer: the bytes after the header part.
std::optional<ByteView> jmap_body(ByteView plain) {
    if (plain.size() < 4) return std::nullopt;
    std::uint64_t n = (std::uint64_t(plain[0]) << 24) | (std::uint64_t(plain[1]) << 16) | (std::uint64_t(plain[2]) << 8) |
                      std::uint64_t(plain[3]);
    if (plain.size() < n + 4) return std::nullopt;
    ByteView body = plain.subspan(n + 4);
    if (body.size() < kAnswerStart.size() || std::memcmp(body.data(), kAnswerStart.data(), kAnswerStart.size()) != 0)
        return std::nullopt;
    return body;
}

// True when the JSON writer puts the string out as it is: no quote, backslash or control character,
// and valid UTF-8 (which it does not replace). Non-ASCII text is left to the writer.
bool writes_unescaped(const std::string& s) {
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

// Whether `lowered` (already lower case) occurs in the JSON text of a string that writes unescaped,
// '"' + s + '"', compared with s lowered as ASCII: neither the quoted text nor its lower case is made.
bool quoted_ascii_contains(std::string_view s, std::string_view lowered) {
    const std::size_t n = s.size() + 2, m = lowered.size();
    if (m == 0) return true;
    if (m > n) return false;
    auto at = [&](std::size_t i) { return i == 0 || i == n - 1 ? '"' : ascii_lower(s[i - 1]); };
    for (std::size_t i = 0; i + m <= n; ++i) {
        std::size_t k = 0;
        while (k < m && at(i + k) == lowered[k]) ++k;
        if (k == m) return true;
    }
    return false;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Appends the matches of one parsed answer; true once the result is full.
bool collect_matches(const json& answer, std::string_view text, std::vector<json>& out) {
    auto responses = answer.find("methodResponses");
    if (responses == answer.end() || !responses->is_array()) return false;
    for (const auto& response : *responses) {
        if (!response.is_array() || response.size() < 2 || !response[0].is_string() || response[0] != "Email/get")
            continue;
        const json& args = response[1];
        if (!args.is_object()) continue;
        auto list = args.find("list");
        if (list == args.end() || !list->is_array()) continue;
        for (const auto& email : *list) {
            for (std::string_view member : {"subject", "from", "to", "preview"}) {
                if (field_contains_text(email, text, member)) {
                    out.push_back(email);
                    break;
                }
            }
            if (out.size() >= kSearchMaxMatches) return true;
        }
    }
    return false;
}

}  // namespace

bool field_contains_text(const json& email, std::string_view lowered_text, std::string_view member) {
    if (!email.is_object()) return false;
    auto it = email.find(member);
    if (it == email.end()) return false;
    // A writer and buffers kept per thread: the search tests four members of each mail of up to 5000
    // rows, and a fresh string per test costs as much as the writing. The writer is the one dump_json
    // uses, with the same settings (compact, invalid UTF-8 replaced).
    // The JSON text of a string that writes unescaped is the string in quotes: it is matched in place.
    if (it->is_string() && writes_unescaped(it->get_ref<const std::string&>()))
        return quoted_ascii_contains(it->get_ref<const std::string&>(), lowered_text);
    thread_local std::string text;
    thread_local std::string lowered;
    thread_local nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(text), ' ',
                                                           json::error_handler_t::replace);
    text.clear();
    writer.dump(*it, false, false, 0);
    // ASCII text is lowered where it stands; other text takes the full Unicode mapping.
    if (is_ascii(text)) {
        for (char& c : text) c = ascii_lower(c);
        return text.find(lowered_text) != std::string::npos;
    }
    lower_case_full(text, lowered);
    return lowered.find(lowered_text) != std::string::npos;
}

std::vector<json> cached_emails_matching(OfflineStore& store, std::string_view lowered_text) {
    std::vector<json> out;
    std::string account = active_account_key(store);
    if (account.empty()) return out;
    drain_cache_writes(store);
    auto db = store.connection.lock();
    // The account's rows are those whose key's part up to the first "|" is "<account>|" (an account key
    // holds no "|"); the index on that part and the time gives them newest first, unsorted.
    auto stmt = db->prepare(
        "select value from cache where substr(key, 1, instr(key, '|')) = ?1 order by at desc limit ?2");
    if (!stmt) return out;
    stmt->bind(1, account + "|").bind(2, static_cast<std::int64_t>(kSearchRowWindow));
    while (stmt->step() == Step::row) {
        auto sealed = stmt->blob(0);
        if (!sealed) continue;
        auto plain = unseal(*sealed);
        if (!plain) continue;
        auto body = jmap_body(*plain);
        if (!body) continue;
        auto answer = parse_json(*body);
        if (!answer) continue;
        if (collect_matches(*answer, lowered_text, out)) break;
    }
    return out;
}

void sort_by_received_at(std::vector<json>& emails) {
    std::stable_sort(emails.begin(), emails.end(),
                     [](const json& a, const json& b) { return received_at(a) > received_at(b); });
}

}  // namespace vn::store
