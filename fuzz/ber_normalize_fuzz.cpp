// libFuzzer harness for the BER normaliser: any bytes; the output, when there is one, must be stable.
#include "cms_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vn::fuzz::run_ber_normalize_input(data, size);
    return 0;
}
