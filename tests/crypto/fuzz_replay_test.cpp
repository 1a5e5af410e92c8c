// The CMS harnesses' seeds (their corpus and every fixture) and every input the fuzzers ever found
// failing, run through the harnesses' own checks (a broken one ends the test program).
#include <gtest/gtest.h>

#include <filesystem>

#include "../../fuzz/cms_inputs.h"
#include "testkit.h"

namespace vn::test {
namespace {

TEST(CmsFuzzInputs, SeedsFixturesAndRegressions) {
    const auto root = source_dir() / "..";
    const auto data = source_dir() / "crypto" / "data";
    const Bytes content = to_bytes(read_file(data / "content.txt"));
    const Bytes certificate = to_bytes(read_file(data / "bert.crt"));
    const Bytes key = to_bytes(read_file(data / "bert.p8"));
    std::size_t files = 0;
    for (const char* unit : {"ber_normalize", "cms_verify", "cms_decrypt"}) {
        for (const auto& dir : {root / "fuzz" / "corpus" / unit, root / "fuzz" / "regressions" / unit, data}) {
            if (!std::filesystem::exists(dir)) continue;
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
                ++files;
                SCOPED_TRACE(entry.path().string());
                const Bytes input = to_bytes(read_file(entry.path()));
                const std::string u = unit;
                if (u == "ber_normalize") fuzz::run_ber_normalize_input(input.data(), input.size());
                if (u == "cms_verify") fuzz::run_cms_verify_input(input.data(), input.size(), content);
                if (u == "cms_decrypt") fuzz::run_cms_decrypt_input(input.data(), input.size(), certificate, key);
            }
        }
    }
    EXPECT_GE(files, 150u);
}

}  // namespace
}  // namespace vn::test
