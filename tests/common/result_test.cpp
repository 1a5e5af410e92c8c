#include <gtest/gtest.h>

#include <string>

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

TEST(ErrorKinds, ACodeStringAloneTakesItsKindFromTheTable) {
    struct Case {
        const char* code;
        ErrorKind kind;
    } cases[] = {{"Speicher", ErrorKind::store},          {"unverstaendlich", ErrorKind::invalid},
                 {"adresse", ErrorKind::invalid},         {"unknown_window", ErrorKind::not_found},
                 {"shell_closed", ErrorKind::cancelled},  {"timeout", ErrorKind::timeout},
                 {"untrusted", ErrorKind::refused},       {"session_changed", ErrorKind::conflict},
                 {"no_such_code", ErrorKind::internal}};
    for (const Case& c : cases) {
        Status s = fail(c.code, "detail");
        EXPECT_EQ(s.error().kind, c.kind) << c.code;
        EXPECT_EQ(s.error().code, c.code);
        EXPECT_EQ(s.error().text(), std::string(c.code) + ": detail");
    }
}

TEST(ErrorKinds, ResultsCompareWithValuesErrorsAndEachOther) {
    Result<int> three = 3, again = 3, bad = fail_coded(ErrorKind::invalid, "unreadable");
    EXPECT_EQ(three, 3);
    EXPECT_EQ(three, again);
    EXPECT_NE(three, bad);
    EXPECT_EQ(bad, std::unexpected(std::string("unreadable")));
    EXPECT_EQ(ok(), Status());
}

}  // namespace
}  // namespace vn
