// libFuzzer harness for the MIME wrapper and the Email object builder (the checks: mime_message_input.h).
#include "mime_message_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vn::fuzz::run_mime_message_input(data, size);
    return 0;
}
