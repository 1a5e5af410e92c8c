// libFuzzer harness for verify_signed_data over the fixtures' signed content.
#include "cms_fixture_files.h"
#include "cms_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vn::Bytes content = vn::fuzz::cms_fixture("content.txt");
    vn::fuzz::run_cms_verify_input(data, size, content);
    return 0;
}
