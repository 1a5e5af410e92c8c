#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "common/result.h"

namespace vn {
namespace {

Status wire_refusal() { return fail_coded(ErrorKind::conflict, "window_exists", "a window of that name is open"); }

TEST(ErrorKinds, AKindAloneGivesItsNameAsTheCode) {
    Error e(ErrorKind::store, "disk full");
    EXPECT_EQ(e.code, "store");
    EXPECT_EQ(e.text(), "store: disk full");
    EXPECT_TRUE(e.is(ErrorKind::store));
}

TEST(ErrorKinds, AWireCodeStaysAsGivenBesideItsKind) {
    auto r = wire_refusal();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::conflict);
    EXPECT_EQ(r.error().code, "window_exists");
    EXPECT_EQ(r.error().text(), "window_exists: a window of that name is open");
}

// Every error names its kind: a code string alone makes none.
static_assert(!std::is_constructible_v<Error, const char*>);
static_assert(!std::is_constructible_v<Error, std::string, std::string>);
static_assert(!std::is_convertible_v<std::string, Error>);

// Only a peer that was not reached, or did not answer in time, may answer a later try.
TEST(ErrorKinds, RetryableIsNetworkAndTimeout) {
    struct Row {
        ErrorKind kind;
        bool retryable;
    };
    const Row rows[] = {
        {ErrorKind::network, true},   {ErrorKind::timeout, true},   {ErrorKind::not_found, false},
        {ErrorKind::invalid, false},  {ErrorKind::io, false},       {ErrorKind::store, false},
        {ErrorKind::crypto, false},   {ErrorKind::refused, false},  {ErrorKind::unsupported, false},
        {ErrorKind::conflict, false}, {ErrorKind::cancelled, false}, {ErrorKind::internal, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(retryable(Error(row.kind, "x")), row.retryable) << kind_name(row.kind);
        EXPECT_EQ(retryable(Error(row.kind, "wire", "x")), row.retryable) << kind_name(row.kind);
    }
}

TEST(ErrorKinds, ResultsCompareWithValuesErrorsAndEachOther) {
    Result<int> three = 3, again = 3, bad = fail_coded(ErrorKind::invalid, "unreadable");
    EXPECT_EQ(three, 3);
    EXPECT_EQ(three, again);
    EXPECT_NE(three, bad);
    EXPECT_EQ(bad, std::unexpected(Error(ErrorKind::invalid, "unreadable", "")));
    EXPECT_EQ(ok(), Status());
}

}  // namespace
}  // namespace vn
