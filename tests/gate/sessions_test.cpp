/*
 * Checks how a gate's cookies are kept per server and survive a restart. A SavedSession turns into
 * JSON and back, place_saved_sessions splits it into the current jar and the dormant jars for the
 * chosen server, and save_session seals the result into one file that the next gate reads. Tests
 * that need a gate build it through GatewayFixture; making a second gate from the same fixture
 * plays the part of a restart. The jars sit behind locks, and a caller of save_session passes the
 * jar it already holds locked.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "gate/gate.h"
#include "gate/sessions.h"
#include "platform/atomic_file.h"
#include "fakes/gateway_fixture.h"
#include "store/vault.h"
#include "testkit.h"

namespace vn::gate {
namespace {

using test::TempDir;

TEST(SavedSessionFile, JsonShapeAndReader) {
    // Both maps are given out of order, "sid" before "a" and z.example before a.example. The text
    // has them sorted by key, so the order of insertion does not show in it.
    SavedSession s{"https://b.example/", {{"sid", "2"}, {"a", "1"}}, {{"https://z.example/", {{"x", "9"}}}, {"https://a.example/", {}}}};
    EXPECT_EQ(saved_session_json(s),
              R"({"server":"https://b.example/","cookies":{"a":"1","sid":"2"},"resting":{"https://a.example/":{},"https://z.example/":{"x":"9"}}})");
    EXPECT_EQ(parse_saved_session(saved_session_json(s)), s);

    struct Case {
        const char* text;
        bool ok;
    };
    // Two forms are read: an object, where "server" and "cookies" are required and "resting" is
    // optional, and an array of two or three elements in the order server, cookies, resting. One
    // or four elements fail. A cookie value of the wrong JSON type rejects the whole text, unlike
    // the malformed strings in the next test, which cost only their own pair.
    const Case cases[] = {
        {R"({"server":"https://a.example/","cookies":{"s":"1"}})", true},                       // no "resting"
        {R"({"cookies":{},"server":"https://a.example/","other":[1],"resting":{}})", true},     // order, unknown member
        {R"(["https://a.example/",{"s":"1"}])", true},                                           // array form
        {R"(["https://a.example/",{"s":"1"},{"https://b.example/":{"t":"2"}}])", true},
        {R"({"server":"https://a.example/","resting":{}})", false},                              // no "cookies"
        {R"({"cookies":{}})", false},                                                            // no "server"
        {R"({"server":"https://a.example/","server":"https://b.example/","cookies":{}})", false},  // twice
        {R"({"server":"https://a.example/","cookies":{"s":1}})", false},
        {R"({"server":1,"cookies":{}})", false},
        {R"({"server":"https://a.example/","cookies":{},"resting":{"x":[]}})", false},
        {R"(["https://a.example/"])", false},
        {R"(["https://a.example/",{},{},{}])", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_saved_session(c.text).has_value(), c.ok) << c.text;
    EXPECT_TRUE(parse_saved_session(R"(["https://a.example/",{"s":"1"}])")->resting.empty());
}

TEST(SavedSessionFile, CookiesThatNoSetCookieCouldGiveAreDroppedOnLoad) {
    // Each bad pair, saved, would break every later request; the good ones beside them stay.
    auto saved = parse_saved_session(
        R"({"server":"https://a.example/","cookies":{"good":"1","crlf":"x\r\nInjected: 1","lf":"a\nb",)"
        R"("semi":"a; Max-Age=0","empty":""," padded":"1","tail":"1 ","eq=name":"1","":"v","utf":"caf\u00e9"},)"
        R"("resting":{"https://b.example/":{"ok":"2","bad":"\u0000"}}})");
    // The escapes stand in raw string literals, so the JSON parser turns them into real control
    // characters before the cookies are checked. Nine of the ten current cookies are bad, yet the
    // load as a whole succeeds.
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->cookies, (CookieJar{{"good", "1"}}));
    EXPECT_EQ(saved->resting.at("https://b.example/"), (CookieJar{{"ok", "2"}}));
}

TEST(SavedSessionFile, StartUpPlacesSessionsForTheChosenServer) {
    const std::string A = "https://a.example/", B = "https://b.example/", C = "https://c.example/";
    SavedSession saved{A, {{"s", "a"}}, {{C, {{"s", "c"}}}, {B, {{"s", "b"}}}}};
    struct Case {
        std::string chosen;
        CookieJar current;
        std::map<std::string, CookieJar> dormant;
    };
    // No jar is lost whichever server is chosen. Choosing A keeps the saved current jar; choosing
    // C takes C's jar out of the resting ones and parks A's; the unknown d.example starts empty
    // while all three rest.
    const Case cases[] = {
        {A, {{"s", "a"}}, {{B, {{"s", "b"}}}, {C, {{"s", "c"}}}}},
        {C, {{"s", "c"}}, {{A, {{"s", "a"}}}, {B, {{"s", "b"}}}}},
        {"https://d.example/", {}, {{A, {{"s", "a"}}}, {B, {{"s", "b"}}}, {C, {{"s", "c"}}}}},
    };
    for (const auto& c : cases) {
        auto loaded = place_saved_sessions(saved, c.chosen);
        EXPECT_EQ(loaded.current, c.current) << c.chosen;
        EXPECT_EQ(loaded.dormant, c.dormant) << c.chosen;
    }
    // An empty saved jar of another server does not rest.
    EXPECT_TRUE(place_saved_sessions(SavedSession{A, {}, {}}, B).dormant.empty());
    EXPECT_EQ(load_saved_session(std::nullopt, A), LoadedSessions{});
}

TEST(SavedSessionFile, WholeFileIsReplacedAtomically) {
    TempDir dir;
    auto path = dir / "sitzung.bin";
    ASSERT_TRUE(write_whole_file(path, as_bytes("first")));
    // The path exists by now, so this write has to replace the old content rather than fail or
    // append.
    ASSERT_TRUE(write_whole_file(path, as_bytes("second, longer")));
    EXPECT_EQ(test::read_file(path), "second, longer");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves only the permission bits: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    // A folder that is not there fails and leaves nothing.
    EXPECT_FALSE(write_whole_file(dir / "missing" / "sitzung.bin", as_bytes("x")));
}

TEST(SavedSessionFile, SealedRoundTripThroughTheGate) {
    GatewayFixture fx;
    auto gate = fx.make_gate("https://a.example/");
    {
        auto jar = gate->cookies.lock();
        (*jar)["sid"] = "secret-session-value";
        // The lock on dormant is a temporary that ends with this statement, before save_session
        // runs. Only the cookie lock is held across the save.
        gate->dormant.lock()->emplace("https://b.example/", CookieJar{{"other", "resting-secret"}});
        ASSERT_TRUE(save_session(*gate, *jar));
    }
    std::string raw = test::read_file(fx.session_file());
    EXPECT_EQ(raw.find("secret-session-value"), std::string::npos);
    EXPECT_EQ(raw.find("resting-secret"), std::string::npos);
    // Cookie names must be unreadable too, not just the values.
    EXPECT_EQ(raw.find("sid"), std::string::npos);

    auto again = fx.make_gate("https://a.example/");
    EXPECT_EQ(*again->cookies.lock(), (CookieJar{{"sid", "secret-session-value"}}));
    EXPECT_EQ(again->dormant.lock()->size(), 1u);

    // A start on B takes B's session out of the resting ones and parks A's.
    auto on_b = fx.make_gate("https://b.example/");
    EXPECT_EQ(*on_b->cookies.lock(), (CookieJar{{"other", "resting-secret"}}));
    EXPECT_EQ(*on_b->dormant.lock(), (std::map<std::string, CookieJar>{{"https://a.example/", {{"sid", "secret-session-value"}}}}));

    // A file that does not open is no saved session.
    test::write_file(fx.session_file(), "garbage");
    EXPECT_TRUE(fx.make_gate("https://a.example/")->cookies.lock()->empty());
}

// Saves the session with the one cookie "sid".
Status save_sid(Gate& gate, const std::string& sid) {
    // The lock is held until the return, so the saved jar is exactly the changed one. The cookie
    // is set before the save, so a failed save leaves the new value in memory and the old one on
    // disk.
    auto jar = gate.cookies.lock();
    (*jar)["sid"] = sid;
    return save_session(gate, *jar);
}

TEST(SavedSessionFile, KeptWhileTheVaultKeyServesThisRunOnly) {
    GatewayFixture fx;
    auto gate = fx.make_gate("https://a.example/");
    ASSERT_TRUE(save_sid(*gate, "1"));
    std::string before = test::read_file(fx.session_file());
    // From here the key would not outlive the run. A file sealed with it could not be opened at
    // the next start, so the save is refused and the earlier file is kept.
    fx.use_ephemeral_vault();
    auto refused = save_sid(*gate, "2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "vault_ephemeral");
    EXPECT_EQ(test::read_file(fx.session_file()), before);
}

// A saved session that cannot be written is reported, by the save and by the sign-out that relies on it,
// and the file on disk stays whole.
TEST(SavedSessionFile, AWriteThatFailsIsReported) {
    GatewayFixture fx;
    auto gate = fx.make_gate("https://a.example/");
    ASSERT_TRUE(save_sid(*gate, "1"));
    const std::string before = test::read_file(fx.session_file());
    // The fault stays armed over the next three operations, so the save, the reset and the ending
    // of all sessions each meet it.
    platform::arm_file_fault({platform::FileFault::Op::write, 1, true});
    auto failed = save_sid(*gate, "2");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("sitzung.bin"), std::string::npos) << failed.error().text();
    // A sign-out that could not rewrite the file must not report success, since the old session
    // would return at the next start.
    EXPECT_FALSE(reset_session(*gate));
    EXPECT_FALSE(end_all_sessions(*gate));
    platform::disarm_file_fault();
    EXPECT_EQ(test::read_file(fx.session_file()), before);
    // With the fault gone the same call succeeds, so a failed sign-out can be repeated.
    EXPECT_TRUE(reset_session(*gate));
}

TEST(Sessions, SwitchParksAndRestoresJars) {
    GatewayFixture fx;
    auto gate = fx.make_gate("https://a.example/");
    auto A = *Url::parse("https://a.example/"), B = *Url::parse("https://b.example/");
    gate->cookies.lock()->emplace("sid", "a");
    std::uint64_t g = gate->generation;
    ASSERT_TRUE(switch_current_server(*gate, B));
    EXPECT_EQ(gate->generation, g + 1);
    EXPECT_TRUE(gate->configured);
    EXPECT_EQ(current_server_text(*gate), "https://b.example/");
    EXPECT_TRUE(gate->cookies.lock()->empty());
    // No save was called here: the switch writes the file itself, with the new server and the
    // parked jar.
    auto saved = read_saved_session(fx.session_file());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->server, "https://b.example/");
    EXPECT_EQ(saved->resting, (std::map<std::string, CookieJar>{{"https://a.example/", {{"sid", "a"}}}}));

    // The current server is not switched again; an empty jar leaves no resting entry.
    EXPECT_FALSE(switch_current_server(*gate, B));
    EXPECT_EQ(gate->generation, g + 1);
    ASSERT_TRUE(switch_current_server(*gate, A));
    EXPECT_EQ(*gate->cookies.lock(), (CookieJar{{"sid", "a"}}));
    // A's jar was moved back, not copied, and B's was empty, so nothing rests.
    EXPECT_TRUE(gate->dormant.lock()->empty());

    // Lists: current first when not empty, then dormant ones in key order, unreadable keys skipped.
    gate->dormant.lock()->emplace("https://c.example/", CookieJar{{"s", "c"}});
    gate->dormant.lock()->emplace("https://b.example/", CookieJar{{"s", "b"}});
    gate->dormant.lock()->emplace("https://e.example/", CookieJar{});
    gate->dormant.lock()->emplace("not a url", CookieJar{{"s", "x"}});
    // Five candidates give three entries: A's current jar, then b before c although c was inserted
    // first. The empty jar of e.example and the key that is no URL are left out.
    auto listed = list_sessions(*gate);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].href(), "https://a.example/");
    EXPECT_EQ(listed[1].href(), "https://b.example/");
    EXPECT_EQ(listed[2].href(), "https://c.example/");
    // Only the current jar is cleared. The server stays A, also in the file, and the parked jars
    // of b and c are still listed.
    EXPECT_TRUE(reset_session(*gate));
    EXPECT_FALSE(has_session(*gate));
    EXPECT_EQ(list_sessions(*gate).size(), 2u);
    EXPECT_EQ(read_saved_session(fx.session_file())->server, "https://a.example/");
}

}  // namespace
}  // namespace vn::gate
