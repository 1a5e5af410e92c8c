// Header fields of composed messages: plain or RFC 2047 encoded text, display names and addresses,
// message ids and parameters, folded at white space to lines of about 76 characters.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::secure {

// One piece of a header value and the white space before it. A fold (CR LF) goes in before that white
// space. Where it carries no meaning (between addresses, encoded words or parameters) the fold is
// CR LF and a tab in place of it; inside plain text the white space itself begins the next line, so
// that unfolding gives back the value exactly.
struct HeaderAtom {
    std::string text;
    char space = 0;  // 0 (joined to the piece before), ' ' or '\t'
    bool free = false;
};

using HeaderValue = std::vector<HeaderAtom>;

// A text value goes out as it is only when it is short US-ASCII without control characters, trailing
// white space or anything that reads as an encoded word; otherwise it becomes encoded words.
bool text_needs_encoding(std::string_view text);

// Unstructured text (the subject).
HeaderValue text_value(std::string_view text);

struct MailAddress {
    std::optional<std::string> name;  // none: no display name
    std::string email;
};

// Addresses separated by ", "; a display name as a quoted string or as encoded words.
HeaderValue address_list_value(const std::vector<MailAddress>& addresses);

// Each id in angle brackets, separated by a space.
HeaderValue message_id_list_value(const std::vector<std::string>& ids);

struct HeaderParameter {
    std::string name;
    std::string value;
};

// A media type or disposition and its parameters, each as "; name=" and the value in double quotes
// (escaped, or encoded words inside the quotes).
HeaderValue parameterized_value(std::string_view head, const std::vector<HeaderParameter>& parameters);

// The header line: name, ": ", the value folded, CR LF.
std::string fold_header(std::string_view name, const HeaderValue& value);

}  // namespace vn::secure
