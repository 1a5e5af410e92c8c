// libFuzzer harness for decrypt_enveloped_data with the fixtures' recipient bert.
#include "cms_fixture_files.h"
#include "cms_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vn::Bytes certificate = vn::fuzz::cms_fixture("bert.crt");
    static const vn::Bytes key = vn::fuzz::cms_fixture("bert.p8");
    vn::fuzz::run_cms_decrypt_input(data, size, certificate, key);
    return 0;
}
