// Turning the bytes of message files into UTF-8 text: invalid sequences replaced, never refused.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace vn::desktop {

// UTF-16LE code units (a last odd byte ignored); an unpaired surrogate becomes U+FFFD.
std::string utf16le_to_utf8(ByteView bytes);
// 8-bit text in a Windows code page (by its number); a number the converter does not know, or 0, reads
// as windows-1252.
std::string decode_code_page(std::string_view bytes, std::uint32_t code_page);

}  // namespace vn::desktop
