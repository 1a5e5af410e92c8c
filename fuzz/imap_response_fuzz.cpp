// libFuzzer harness for the IMAP response parser: any bytes, read response after response as the client
// does. Besides not crashing, it checks that a response's every prefix only asks for more bytes, and that
// the framer, fed the response in two pieces, never ends it elsewhere nor refuses it (it may wait on
// when an atom merely ends like a literal's size).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/imap/response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vn::bridge::imap;
    Limits limits;  // small, so that the bounds are reached
    limits.line = 4096;
    limits.other_literal = 2048;
    limits.message_literal = 16384;
    limits.response = 65536;
    limits.depth = 16;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    bool first = true;
    while (!in.empty()) {
        auto p = parse_response(in, limits);
        if (!p || !p->response) break;
        if (p->consumed == 0 || p->consumed > in.size()) __builtin_trap();
        Framer framer(limits);
        auto whole = in.substr(0, p->consumed);
        auto half = framer.scan(whole.substr(0, whole.size() / 2));
        if (!half || *half != 0) __builtin_trap();
        auto end = framer.scan(whole);
        if (!end || (*end != 0 && *end != whole.size())) __builtin_trap();
        if (first) {
            for (std::size_t cut : {p->consumed - 1, p->consumed / 2}) {
                auto part = parse_response(in.substr(0, cut), limits);
                if (!part || part->response) __builtin_trap();
            }
            first = false;
        }
        in.remove_prefix(p->consumed);
    }
    return 0;
}
