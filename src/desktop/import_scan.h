// The scan of local mail programs behind "/app/import/scan": Outlook's signatures, each Thunderbird
// profile and Apple Mail, each a source only when it has something to offer, all of them together within
// one answer's bound (kImportAnswerLimit; a source that lost items to it says "cut").
#pragma once
#include <functional>
#include <optional>

#include "common/json.h"
#include "desktop/import_records.h"

namespace vn::desktop {

// The sources in the order Outlook, Thunderbird profiles, Apple Mail; never fails.
json scan_import_sources(const ImportHome& home);

// The same, asking `stopping` between one program or profile and the next: none once it says so.
std::optional<json> scan_import_sources(const ImportHome& home, const std::function<bool()>& stopping);

}  // namespace vn::desktop
