// How a request path names an embedded asset: percent-decoding, the lookup order with its fall-backs to
// the index page, and the content type derived from the name and the bytes.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace vn::shell {

struct FoundAsset {
    Bytes bytes;       // as served (".html" files read as UTF-8, invalid sequences replaced)
    std::string name;  // the decoded name the content type is derived from (no leading "/")
};

// Looks the asset key up: the name itself, then with ".html", then with "/index.html", then "index.html".
std::optional<FoundAsset> find_asset(std::string_view key);

// The content type for a name and its bytes: ".svg" by extension, else sniffed signatures first.
std::string_view asset_content_type(std::string_view name, ByteView bytes);

// The type a known signature gives, when one matches.
std::optional<std::string_view> sniff_content_type(ByteView bytes);

}  // namespace vn::shell
