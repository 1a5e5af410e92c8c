// The message composer: a JMAP Email create object becomes one RFC 5322/MIME message with CR LF line
// ends, ready to submit, to store as a draft or to protect. It fetches nothing: the caller gathers every
// attachment's bytes beforehand.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/json.h"
#include "common/result.h"
#include "secure/composer/compose_sources.h"
#include "secure/composer/header_writer.h"

namespace vn::secure {

// Attachment bytes by blob id, filled by the caller before composing.
using AttachmentBlobs = std::map<std::string, Bytes, std::less<>>;

// The failures of compose_message: Error code "compose", the German text as its message.
inline constexpr const char* kComposeError = "compose";
inline constexpr const char* kAttachmentWithoutId = "Anhang ohne Kennung";
inline constexpr const char* kAttachmentMissing = "Anhang fehlt";
// A "header:" property whose name is no header field name, or whose value would break out of its line.
inline constexpr const char* kInvalidHeader = "Kopfzeile ungueltig";

// An address object {"email", "name"}: none without a string "email", or when the address holds control
// characters, white space, "<" or ">" (it could not stand in angle brackets). A missing, non-string or
// empty name means no display name.
std::optional<MailAddress> read_address_object(const json& value);

// The "value" in "bodyValues" of the first entry's "partId" of the list named `list` ("textBody" or
// "htmlBody"); none when anything on the way is missing or of another type.
std::optional<std::string> body_value_of_part(const json& email, std::string_view list);

// The message bytes. Malformed or missing properties are skipped or take defaults; the only failures are
// an attachment without a string "blobId", one whose bytes the map lacks, and a "header:" property that
// is not a well-formed header field.
Result<Bytes> compose_message(const json& email, const AttachmentBlobs& blobs,
                              ComposeSources& sources = system_compose_sources());

}  // namespace vn::secure
