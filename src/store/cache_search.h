// The text search over the mail kept in the response cache: the Email objects of cached "Email/get"
// answers of the active account whose subject, sender, recipients or preview contain a text.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "store/offline_store.h"

namespace vn::store {

inline constexpr std::size_t kSearchRowWindow = 5000;  // the newest cache rows read
inline constexpr std::size_t kSearchMaxMatches = 200;  // the scan ends once this many are found

// Whether the member, written as compact JSON and fully lower-cased, contains `lowered_text` (already
// lower-cased); false when the object has no such member.
bool field_contains_text(const json& email, std::string_view lowered_text, std::string_view member);

// Copies of the matching Email objects, newest row first and in list order, at most 200; empty with no
// active account. Holds the connection lock for the whole scan and unseals and parses up to 5000 rows:
// callers on the scheduler run it on the blocking pool.
std::vector<json> cached_emails_matching(OfflineStore& store, std::string_view lowered_text);

// Stable, by "receivedAt" descending as byte strings; a missing or non-text date sorts as "".
void sort_by_received_at(std::vector<json>& emails);

}  // namespace vn::store
