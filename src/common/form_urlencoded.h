// application/x-www-form-urlencoded: the query pairs of redirects and the bodies of token requests.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vn {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "+" is a space, "%" and two hex digits one byte; a broken escape stays as it is.
std::string form_decode(std::string_view text);
// Letters, digits and "*-._" stay, a blank becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text);

// The pairs of a query or body in their order; a pair without "=" has an empty value, empty pieces
// between "&" are skipped.
FormPairs parse_form(std::string_view text);
// The pairs as one text, "name=value" joined by "&".
std::string encode_form(const FormPairs& pairs);
// Appends one encoded pair to a query text, with "&" when it is not empty.
void append_query_pair(std::string& query, std::string_view name, std::string_view value);

// The form-decoded value of the first query pair whose decoded name is `name`; none without "?" or
// without such a pair.
std::optional<std::string> query_param(std::string_view path_and_query, std::string_view name);

}  // namespace vn
