// Small readers of JMAP answers and objects, shared by the submission paths and the offline store.
#pragma once
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/json.h"

namespace vn {

// The text of the first failure a JMAP answer reports: an "error" response's description or type, or
// the first SetError of "notCreated", "notUpdated" or "notDestroyed". None for an answer that reports
// none or that is not JSON.
std::optional<std::string> jmap_response_error(ByteView body);

// The "email" string of a JMAP address object, none otherwise.
std::optional<std::string> address_email(const json& value);

}  // namespace vn
