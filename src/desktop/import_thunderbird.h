// Thunderbird profiles: the identities' signatures and the message tags of "prefs.js", the filters of
// the accounts' "msgFilterRules.dat". Small readers of ours for both formats.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "desktop/import_records.h"

namespace vn::desktop {

using PrefMap = std::map<std::string, std::string>;

// Every user_pref line; a later line wins. Values lose their quotes and their escapes (one pass).
PrefMap parse_prefs_js(std::string_view text);
// The escapes of a pref value undone left to right: \" to ", \n to a line feed, \\ to \; others stay.
std::string unescape_pref_value(std::string_view value);

// The rules of one filter file, in file order; filters without a usable condition or action dropped.
json parse_thunderbird_filters(std::string_view text);

// Folders below the profile roots that hold a "prefs.js", in listing order; the listing ends early (with
// what it found) once `stopping` says so.
std::vector<std::filesystem::path> find_thunderbird_profiles(const ImportHome& home,
                                                             const std::function<bool()>& stopping = {});
// The profile's source, its items as far as the budget takes them (a bound of its own when none is
// given); its lists may all be empty.
json scan_thunderbird(const std::filesystem::path& profile, ImportBudget* budget = nullptr);

}  // namespace vn::desktop
