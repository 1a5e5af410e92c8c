// The certificate tests' fixtures, made by make_fixtures.sh (openssl and gpg) once for the build and
// copied into a temporary folder of each test process.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/bytes.h"
#include "testkit.h"

namespace vn::test {

inline const std::filesystem::path& fixtures() {
    static TempDir dir;
    static bool made = [] {
        auto r = make_fixtures_once(source_dir() / "secure" / "certs" / "make_fixtures.sh", dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return r.exit_code == 0;
    }();
    (void)made;
    return dir.path();
}

inline Bytes fixture(const std::string& name) { return to_bytes(read_file(fixtures() / name)); }
inline std::string fixture_text(const std::string& name) { return read_file(fixtures() / name); }

// The first line of a command's output.
inline std::string first_line(const std::vector<std::string>& argv) {
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return r.out.substr(0, r.out.find('\n'));
}

}  // namespace vn::test
