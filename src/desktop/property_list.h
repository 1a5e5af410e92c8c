// A bounded reader of property lists, binary ("bplist00") and XML, for files that may be hostile: the
// nesting, the number of values produced (a binary list may name one object from many places) and the
// text they hold are bounded while reading, so a crafted file is refused within its size's time.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace vn::desktop {

struct PropertyListLimits {
    int depth = 64;                          // nested dictionaries and arrays
    // Values produced, counting each reference again: room for some 10 000 mail rules of a rich layout
    // (a rule of Apple Mail's makes about 55). Never more than 8 per byte of the file (and 1024).
    std::size_t values = 1000000;
    std::size_t text_bytes = std::size_t(64) << 20;  // text produced, keys included
};

// Dictionaries, arrays, texts, booleans and numbers as JSON; data, dates, UIDs and null as null. None
// when the bytes are no property list or exceed a limit. An XML list is read in the encoding its mark or
// declaration names (UTF-8, UTF-16 with its mark, US-ASCII, ISO-8859-1; none for any other), its line ends
// as XML reads them.
std::optional<json> read_property_list(std::string_view bytes, const PropertyListLimits& limits = {});

}  // namespace vn::desktop
