// The scan of local mail programs behind "/app/import/scan": Outlook's signatures, each Thunderbird
// profile and Apple Mail, each a source only when it has something to offer.
#pragma once
#include "common/json.h"
#include "desktop/import_records.h"

namespace vn::desktop {

// The sources in the order Outlook, Thunderbird profiles, Apple Mail; never fails.
json scan_import_sources(const ImportHome& home);

}  // namespace vn::desktop
