// Apple Mail: the rules of "SyncedRules.plist" and the signatures of "AllSignatures.plist" with their
// ".mailsignature" files, from the newest version folder below Library/Mail.
#pragma once
#include <optional>
#include <string_view>

#include "common/json.h"
#include "desktop/import_records.h"

namespace vn::desktop {

// A property list (binary or XML) as JSON: dictionaries, arrays, texts, booleans and numbers; other
// values become null. None when the bytes are no property list.
std::optional<json> parse_property_list(std::string_view bytes);

// One rule of SyncedRules.plist (as parse_property_list gives it) as an imported rule, or none.
std::optional<json> convert_apple_mail_rules(const json& rule);

// The Apple Mail source, or none without a version folder; its items as far as the budget takes them (a
// bound of its own when none is given). Each signature file is read once, however often it is named.
std::optional<json> scan_apple_mail(const ImportHome& home, ImportBudget* budget = nullptr);

}  // namespace vn::desktop
