// Small operations the sending paths share around the composer: taking the Bcc header off before a
// message is submitted, joining outer headers to a protected MIME entity, and PGP/MIME boundaries.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "secure/composer/compose_sources.h"

namespace vn::secure {

// The message without its Bcc header lines (any letter case) and their continuation lines; only the
// header block, up to the first empty line, is looked at, and every other byte stays.
Bytes strip_bcc_header(ByteView message);

// The outer headers (ending with CR LF) unchanged, then the extra header text and CR LF when given, then
// "MIME-Version: 1.0" CR LF, then the entity with its own headers.
Bytes prepend_mime_version(ByteView outer_headers, std::optional<std::string_view> extra_headers, ByteView entity);

// "vnp-" and 16 random bytes as 32 lower-case hex digits.
std::string random_boundary(ComposeSources& sources = system_compose_sources());

}  // namespace vn::secure
