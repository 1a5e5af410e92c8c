// Job folders of calls that read one clock value: the exports cannot be given a clock, so this drives
// the library's job writer directly.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mapi_platform.h"
#include "mapi_submit.h"
#include "simple_mapi.h"
#include "testkit.h"

namespace fs = std::filesystem;
namespace mapi = varnelo::mapi;

namespace {

TEST(MapiJobFolder, CallsInOneClockTickGetTheirOwnFolders) {
    vn::test::TempDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    const fs::path handover = dir.path() / "varnelo-mail-mapi";
    const fs::path attached = dir.path() / "a.txt";
    vn::test::write_file(attached, "first");

    mapi::MapiRequest first;
    first.subject = "first";
    first.files.push_back({attached.string(), ""});
    const mapi::WrittenJob one = mapi::write_job(first, 42, 1700000000000000000u);
    vn::test::write_file(attached, "second");
    mapi::MapiRequest second;
    second.subject = "second";
    second.files.push_back({attached.string(), ""});
    const mapi::WrittenJob two = mapi::write_job(second, 42, 1700000000000000000u);

    ASSERT_EQ(one.result, SUCCESS_SUCCESS);
    ASSERT_EQ(two.result, SUCCESS_SUCCESS);
    EXPECT_EQ(fs::path(one.job_file), handover / "42-1700000000000000000" / "job.json");
    EXPECT_EQ(fs::path(two.job_file), handover / "42-1700000000000000001" / "job.json");
    EXPECT_NE(vn::test::read_file(one.job_file).find("\"subject\":\"first\""), std::string::npos);
    EXPECT_NE(vn::test::read_file(two.job_file).find("\"subject\":\"second\""), std::string::npos);
    EXPECT_EQ(vn::test::read_file(handover / "42-1700000000000000000" / "0.bin"), "first");
    EXPECT_EQ(vn::test::read_file(handover / "42-1700000000000000001" / "0.bin"), "second");

    // A folder already there, even one left by an earlier call, is never written into.
    ASSERT_EQ(::mkdir((handover / "42-5").c_str(), 0700), 0);
    const std::optional<mapi::NativePath> next = mapi::create_job_folder(42, 5);
    EXPECT_EQ(next, (handover / "42-6").string());
    EXPECT_TRUE(fs::is_empty(handover / "42-5"));
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
