// The one atomic file write and every writer that uses it, driven through each fault of the seam: the
// failure is reported, and the name holds the old file whole (or, once the rename is done, the new one),
// with no temporary file left beside it.
#include <gtest/gtest.h>

#include <functional>

#include "common/bytes.h"
#include "gate/sessions.h"
#include "platform/atomic_file.h"
#include "platform/desktop_session.h"
#include "platform/registry.h"
#include "testkit.h"

namespace vn {
namespace {

using platform::FileFault;

struct Writer {
    const char* name;
    std::string file;                                        // the name below the test's folder
    std::function<Status(const std::filesystem::path&, int)> write;  // writes version n of the file
};

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AtomicFile, EveryWriterReportsEachFaultAndLeavesTheOldFileOrTheNew) {
    auto text = [](int n) { return "Fassung " + std::to_string(n) + std::string(std::size_t(n) * 100, 'x'); };
    const std::vector<Writer> writers = {
        {"saved session", "sitzung.bin",
         [&](const std::filesystem::path& dir, int n) { return gate::write_whole_file(dir / "sitzung.bin", as_bytes(text(n))); }},
        {"credential record or desktop entry", "entry",
         [&](const std::filesystem::path& dir, int n) { return platform::write_entry_atomically(dir, "entry", text(n), 0600); }},
        {"registry hive", "registry.json",
         [&](const std::filesystem::path& dir, int n) -> Status {
             platform::FileRegistry reg(dir / "registry.json", dir / "machine.json");
             auto key = reg.create_key(platform::RegRoot::current_user, "SOFTWARE\\Varnelo", platform::KEY_ALL_ACCESS);
             if (!key) return std::unexpected(key.error());
             return reg.set_value(*key, "Fassung", platform::reg_sz(text(n)));
         }},
    };
    struct Fault {
        const char* name;
        FileFault fault;
        bool new_in_place;  // the rename was done before the fault
    };
    const Fault faults[] = {
        {"open", {FileFault::Op::open, 1, false}, false},
        {"write", {FileFault::Op::write, 1, false}, false},
        {"fsync of the file", {FileFault::Op::fsync, 1, false}, false},
        {"rename", {FileFault::Op::rename, 1, false}, false},
        {"fsync of the folder", {FileFault::Op::fsync, 2, false}, true},
    };
    for (const auto& w : writers) {
        for (const auto& f : faults) {
            SCOPED_TRACE(std::string(w.name) + ", " + f.name);
            test::TempDir dir;
            ASSERT_TRUE(w.write(dir.path(), 1));
            const std::string before = test::read_file(dir / w.file);
            const auto names = names_in(dir.path());
            platform::arm_file_fault(f.fault);
            Status written = w.write(dir.path(), 2);
            platform::disarm_file_fault();
            ASSERT_FALSE(written);
            EXPECT_FALSE(written.error().message.empty());
            if (f.new_in_place) {
                EXPECT_NE(test::read_file(dir / w.file), before);
            } else {
                EXPECT_EQ(test::read_file(dir / w.file), before);
            }
            EXPECT_EQ(names_in(dir.path()), names);
            // Without the fault the same write goes through.
            EXPECT_TRUE(w.write(dir.path(), 3));
        }
    }
}

}  // namespace
}  // namespace vn
