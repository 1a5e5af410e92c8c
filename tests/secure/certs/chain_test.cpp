// The chain engine's cache and waits (clock, waits and worker injected), the system engine over OpenSSL
// with the distrust list, and the path verifier's rules, against the hierarchy made by openssl.
#include <gtest/gtest.h>

#include <fstream>

#include "common/sha256.h"
#include "fixtures.h"
#include "platform/clock.h"
#include "platform/steady_clock.h"
#include "secure/certs/chain.h"

using namespace vn;
using namespace vn::secure;
using namespace vn::test;
using Kind = OsChainVerdict::Kind;
using namespace std::chrono_literals;

namespace {

// A checker whose worker, clock and wait the test drives: no thread runs and no time passes unless the
// test says so.
struct ChainRig {
    std::shared_ptr<platform::TestSteadyClock> clock = std::make_shared<platform::TestSteadyClock>();
    int calls = 0;
    bool answer = true;  // the wait gets the worker's answer; false: it runs out
    bool thread_fails = false;
    std::vector<std::chrono::milliseconds> waits;
    OsChainVerdict verdict{Kind::Trusted, {{1}, {2}}};
    std::shared_ptr<OsChainChecker> checker;

    ChainRig() {
        OsChainChecker::Options o;
        o.worker = [this](const Bytes&, const std::vector<Bytes>&, std::int64_t) {
            ++calls;
            return verdict;
        };
        o.clock = clock;
        o.start_thread = [this](std::function<void()> run) {
            if (thread_fails) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            if (answer) run();  // else the worker never answers: its promise breaks unanswered
        };
        o.wait = [this](std::future<OsChainVerdict>& f, std::chrono::milliseconds limit) {
            waits.push_back(limit);
            return answer && f.wait_for(0s) == std::future_status::ready;
        };
        checker = std::make_shared<OsChainChecker>(std::move(o));
    }
    OsChainVerdict check(std::uint8_t cert, std::int64_t time = 1000, std::vector<Bytes> inter = {}) {
        return checker->check(Bytes{cert}, inter, time);
    }
};

TEST(OsChainCache, SameQueryWithinAMinuteIsAnsweredFromTheCache) {
    ChainRig rig;
    EXPECT_EQ(rig.check(1, 1000), rig.verdict);
    EXPECT_EQ(rig.check(1, 1030), rig.verdict);  // 30 s later check time: cached
    EXPECT_EQ(rig.calls, 1);
    rig.check(1, 1061);  // 61 s away from the cached check time
    EXPECT_EQ(rig.calls, 2);
    rig.check(1, 1000, {{9}});  // other intermediates
    rig.check(2, 1000);
    EXPECT_EQ(rig.calls, 4);
    rig.clock->advance(59s);
    rig.check(1, 1000);
    EXPECT_EQ(rig.calls, 4);
    rig.clock->advance(1s);  // the entry is 60 s old: dropped
    rig.check(1, 1000);
    EXPECT_EQ(rig.calls, 5);
}

TEST(OsChainCache, SixtyFifthVerdictEvictsTheOldest) {
    ChainRig rig;
    for (int i = 0; i < 65; ++i) rig.check(std::uint8_t(i));
    EXPECT_EQ(rig.checker->cached(), 64u);
    rig.check(1);
    EXPECT_EQ(rig.calls, 65);
    rig.check(0);
    EXPECT_EQ(rig.calls, 66);
}

TEST(OsChainWait, ATimeOutShortensTheWaitsOfTheNextMinute) {
    ChainRig rig;
    rig.answer = false;
    EXPECT_EQ(rig.check(1).kind, Kind::Unknown);
    rig.clock->advance(30s);
    rig.check(2);  // a short wait that runs out does not move the time-out
    rig.clock->advance(29s);
    rig.check(3);
    rig.clock->advance(1s);  // 60 s after the time-out
    rig.check(4);
    EXPECT_EQ(rig.waits, (std::vector<std::chrono::milliseconds>{5000ms, 300ms, 300ms, 5000ms}));
    // The Unknown of a time-out is cached as well.
    rig.answer = true;
    EXPECT_EQ(rig.check(4).kind, Kind::Unknown);
    EXPECT_EQ(rig.calls, 0);
}

TEST(OsChainWait, AWorkerThatCannotStartIsUnknownWithoutATimeOut) {
    ChainRig rig;
    rig.thread_fails = true;
    EXPECT_EQ(rig.check(1).kind, Kind::Unknown);
    EXPECT_TRUE(rig.waits.empty());
    rig.thread_fails = false;
    rig.check(2);
    EXPECT_EQ(rig.waits, (std::vector<std::chrono::milliseconds>{5000ms}));
}

TEST(OsChainWait, RealThreadAnswers) {
    OsChainChecker::Options o;
    o.worker = [](const Bytes& c, const std::vector<Bytes>&, std::int64_t) { return OsChainVerdict{Kind::Trusted, {c}}; };
    OsChainChecker checker(std::move(o));
    EXPECT_EQ(checker.check(Bytes{7}, {}, 0), (OsChainVerdict{Kind::Trusted, {{7}}}));
    OsChainChecker::Options broken;
    broken.worker = [](const Bytes&, const std::vector<Bytes>&, std::int64_t) -> OsChainVerdict { throw 1; };
    EXPECT_EQ(OsChainChecker(std::move(broken)).check(Bytes{7}, {}, 0).kind, Kind::Unknown);
}

std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::int64_t now_seconds() { return platform::unix_now(platform::SystemClock()); }

class SystemEngine : public ::testing::Test {
protected:
    SystemTrust trust() {
        SystemTrust t;
        t.ca_file = (fixtures() / "root.pem").string();
        t.distrust_file = dir_ / "distrusted-certs";
        return t;
    }
    TempDir dir_;
};

TEST_F(SystemEngine, TrustedChainDistrustListAndNoRoot) {
    auto alice = fixture("alice.der");
    std::vector<Bytes> inter = {fixture("inter.der")};
    auto verdict = system_chain_verdict(alice, inter, now_seconds(), trust());
    EXPECT_EQ(verdict.kind, Kind::Trusted);
    EXPECT_EQ(verdict.chain, (std::vector<Bytes>{alice, inter[0], fixture("root.der")}));
    // Not for e-mail protection, or without the intermediate: no trusted chain.
    EXPECT_EQ(system_chain_verdict(fixture("tlsonly.der"), inter, now_seconds(), trust()).kind, Kind::Unknown);
    EXPECT_EQ(system_chain_verdict(alice, {}, now_seconds(), trust()).kind, Kind::Unknown);
    // Far beyond the end of validity.
    EXPECT_EQ(system_chain_verdict(alice, inter, now_seconds() + 20 * 365 * 86400LL, trust()).kind, Kind::Unknown);

    write_file(dir_ / "distrusted-certs", "# distrusted\n" + upper(sha256_hex(inter[0])) + "\n");
    EXPECT_EQ(system_chain_verdict(alice, inter, now_seconds(), trust()).kind, Kind::Distrusted);
    write_file(dir_ / "distrusted-certs", sha256_hex(alice) + "\n");
    EXPECT_EQ(system_chain_verdict(alice, {}, now_seconds(), trust()).kind, Kind::Distrusted);
}

struct PathCase {
    const char* cert;
    bool accepted;
};

TEST(PathVerifier, AllowListAndExtendedKeyUsage) {
    const PathCase cases[] = {
        {"alice", true},       // EC P-256 below an EC intermediate below RSA 2048, e-mail EKU
        {"noeku", true},       // no EKU at all
        {"tlsonly", false},    // EKU of TLS client authentication only
        {"undertls", false},   // its intermediate's EKU is TLS server authentication only
        {"sha1", false},       // SHA-1 with RSA
        {"pss", true},         // RSA-PSS, SHA-256, salt 32
        {"pss20", false},      // RSA-PSS with a salt shorter than the hash
        {"rsa4096", true},     // SHA-384 with RSA
        {"under1024", false},  // issuer key of 1024 bits
        {"under8192", true},   // issuer key of 8192 bits, SHA-512
    };
    std::vector<Bytes> inter = {fixture("inter.der"), fixture("tlsca.der"), fixture("rsa1024ca.der"),
                                fixture("rsa8192ca.der")};
    std::string untrusted = (fixtures() / "all-inter.pem").string();
    write_file(untrusted, fixture_text("inter.pem") + fixture_text("tlsca.pem") + fixture_text("rsa1024ca.pem") +
                              fixture_text("rsa8192ca.pem"));
    for (const auto& c : cases) {
        auto result = verify_path(fixture(std::string(c.cert) + ".der"), inter, {fixture("root.der")}, now_seconds());
        EXPECT_EQ(result.has_value(), c.accepted) << c.cert;
        // OpenSSL's own verification builds the same path: a refusal here comes from the rules above.
        auto r = run_process({"openssl", "verify", "-CAfile", (fixtures() / "root.pem").string(), "-untrusted", untrusted,
                              (fixtures() / (std::string(c.cert) + ".pem")).string()});
        EXPECT_EQ(r.exit_code, 0) << c.cert << r.out;
    }
    auto alice = fixture("alice.der");
    EXPECT_FALSE(verify_path(alice, inter, {fixture("root.der")}, now_seconds() + 20 * 365 * 86400LL));  // expired
    EXPECT_FALSE(verify_path(alice, inter, {fixture("root.der")}, 0));  // not yet valid
    EXPECT_FALSE(verify_path(alice, {}, {fixture("root.der")}, now_seconds()));  // no path
    EXPECT_TRUE(verify_path(alice, {}, {fixture("inter.der")}, now_seconds()));  // an intermediate as anchor
}

class ChainWithEngine : public ::testing::Test {
protected:
    void SetUp() override {
        OsChainChecker::Options o;
        o.worker = [this](const Bytes&, const std::vector<Bytes>&, std::int64_t) { return os_; };
        set_process_chain_checker(std::make_shared<OsChainChecker>(std::move(o)));
        own_.chain = {fixture("inter.der"), fixture("root.der")};
        own_.cert = fixture("alice.der");
    }
    void TearDown() override { set_process_chain_checker(nullptr); }
    OsChainVerdict os_;
    OwnCert own_;
};

TEST_F(ChainWithEngine, OwnIdentityChainsAnchorWhenTheEngineDoesNotTrust) {
    auto noeku = fixture("noeku.der");
    EXPECT_TRUE(verify_cert_chain(noeku, {noeku}, {own_}, now_seconds()));
    EXPECT_FALSE(verify_cert_chain(noeku, {}, {}, now_seconds()));
    // The identity's own certificate is no anchor.
    OwnCert only_cert;
    only_cert.cert = fixture("inter.der");
    EXPECT_FALSE(verify_cert_chain(noeku, {}, {only_cert}, now_seconds()));
}

TEST_F(ChainWithEngine, DistrustedFailsEvenWithAnOwnChain) {
    os_.kind = Kind::Distrusted;
    EXPECT_FALSE(verify_cert_chain(fixture("noeku.der"), {}, {own_}, now_seconds()));
}

TEST_F(ChainWithEngine, TrustedChainIsVerifiedWithItsRootOnly) {
    auto noeku = fixture("noeku.der");
    os_ = {Kind::Trusted, {noeku, fixture("inter.der"), fixture("root.der")}};
    EXPECT_TRUE(verify_cert_chain(noeku, {}, {}, now_seconds()));
    // That outcome is final: a chain the verifier refuses is not retried with the own anchors.
    auto tls = fixture("tlsonly.der");
    os_ = {Kind::Trusted, {tls, fixture("inter.der"), fixture("root.der")}};
    EXPECT_FALSE(verify_cert_chain(tls, {}, {own_}, now_seconds()));
}

}  // namespace

namespace {

// The system engine itself behind verify_cert_chain: its root trusts the chain until the distrust list
// names the intermediate, and then even an own identity's chain does not help.
TEST(ChainWithSystemEngine, DistrustListOverridesOwnChains) {
    TempDir dir;
    SystemTrust trust;
    trust.ca_file = (fixtures() / "root.pem").string();
    trust.distrust_file = dir / "distrusted-certs";
    OsChainChecker::Options o;
    o.worker = [trust](const Bytes& c, const std::vector<Bytes>& i, std::int64_t t) {
        return system_chain_verdict(c, i, t, trust);
    };
    set_process_chain_checker(std::make_shared<OsChainChecker>(std::move(o)));
    OwnCert own;
    own.chain = {fixture("inter.der"), fixture("root.der")};
    auto alice = fixture("alice.der");
    EXPECT_TRUE(verify_cert_chain(alice, {alice, fixture("inter.der")}, {}, now_seconds()));
    write_file(dir / "distrusted-certs", sha256_hex(fixture("inter.der")) + "\n");
    // A new check time beyond the cached minute, so the engine is asked again.
    EXPECT_FALSE(verify_cert_chain(alice, {alice, fixture("inter.der")}, {own}, now_seconds() + 120));
    set_process_chain_checker(nullptr);
}

}  // namespace
