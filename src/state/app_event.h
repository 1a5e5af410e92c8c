// One event for the web interface: a JSON object whose member "kind" names it ("compose", "file_error",
// "message", "calendar", "contacts", "notification", "update", "changed"). The queue keeps it as its
// producer built it.
#pragma once
#include "common/json.h"

namespace vn {

using AppEvent = json;

}  // namespace vn
