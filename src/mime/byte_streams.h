// GMime streams over our own buffers, so that the parser reads a message where it lies and a decoded
// part lands in its Bytes at once: the library's memory stream copies its input and its output.
#pragma once
#include <gmime/gmime.h>

#include "common/bytes.h"

namespace vn::mime {

// A read-only, seekable stream over `data`, which must outlive the stream and every part parsed from it
// (the parser's parts keep substreams of their message's stream).
GMimeStream* view_stream(ByteView data);

// A write-only stream that appends to `*out`, which must outlive the stream.
GMimeStream* append_stream(Bytes* out);

}  // namespace vn::mime
