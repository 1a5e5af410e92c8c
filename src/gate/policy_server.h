// The server an administrative policy fixes.
#pragma once
#include <optional>

#include "common/policies.h"
#include "common/url.h"

namespace vn::gate {

// ServerUrl, when it reads as an absolute https URL with a host; the text is not trimmed and the URL
// keeps the path the text gives.
std::optional<Url> policy_server_url(const Policies& policies);

}  // namespace vn::gate
