// The MIME fuzz harness's seeds, the crafted messages and every input the fuzzer ever found failing, run
// through the harness's own checks (a broken one ends the test program).
#include <gtest/gtest.h>

#include "fuzz/mime_message_input.h"
#include "testkit.h"

namespace vn::test {
namespace {

TEST(MimeFuzzInputs, SeedsCraftedMessagesAndRegressions) {
    std::size_t files = 0;
    const auto root = source_dir() / "..";
    for (const auto& dir : {root / "fuzz" / "corpus" / "mime_message", root / "fuzz" / "regressions" / "mime_message",
                            source_dir() / "bridge" / "private" / "data" / "messages"}) {
        if (!std::filesystem::exists(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
            ++files;
            SCOPED_TRACE(entry.path().string());
            const std::string bytes = read_file(entry.path());
            fuzz::run_mime_message_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        }
    }
    EXPECT_GE(files, 9u);
}

}  // namespace
}  // namespace vn::test
