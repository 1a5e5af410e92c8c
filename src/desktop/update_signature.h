// The two checks an update package passes before it is kept: its minisign signature by the updater key
// (both the plain and the prehashed form), and semantic-version precedence for the version rules.
#pragma once
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"

namespace vn::desktop {

// Verifies `data` against a minisign signature file (its four lines) with a minisign public-key file (its
// comment line and key line), including the trusted comment's global signature. Gives the trusted comment.
Result<std::string> verify_minisign(std::string_view public_key_file, std::string_view signature_file, ByteView data);

// Semantic-version precedence: negative, zero or positive; build metadata is ignored, a pre-release sorts
// below its release. None when either text is no semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The "version:" field of a trusted comment (tab-separated fields), without a leading "v"; none when missing.
std::optional<std::string> trusted_comment_version(std::string_view comment);

}  // namespace vn::desktop
