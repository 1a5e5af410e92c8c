// Content-Transfer-Encoding of MIME part bodies: the choice between 7bit, quoted-printable and base64,
// and the writers of each, plus base64 in 76-character lines.
#pragma once
#include <string>

#include "common/bytes.h"

namespace vn::secure {

// Text rules: line ends are the text's own and are written as CR LF (body texts, inline attachments).
// Binary rules: every byte must come back unchanged, CR and LF included (text attachments).
enum class ContentRules { text, binary };

enum class TransferEncoding { seven_bit, quoted_printable, base64 };

const char* transfer_encoding_name(TransferEncoding encoding);

// 7bit when the content is short-lined US-ASCII without NUL, bare CR or trailing white space (and, under
// binary rules, without a bare LF); otherwise the smaller of quoted-printable and base64.
TransferEncoding choose_transfer_encoding(ByteView content, ContentRules rules);

// Appends the content in the given encoding. 7bit and quoted-printable end without a line end of their
// own; base64 ends with the CR LF of its last line.
void append_encoded(std::string& out, ByteView content, TransferEncoding encoding, ContentRules rules);

// Standard base64 with padding, cut into lines of 76 characters, each line (the last too) ended by CR LF;
// nothing for empty input.
std::string mime_base64_lines(ByteView data);
void append_base64_lines(std::string& out, ByteView data);

}  // namespace vn::secure
