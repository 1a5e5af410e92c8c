// The desktop shell's translation between the scheme's canonical https origin and the engine's own form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/gtk_shell.h"
#include "shell/app.h"
#include "testkit.h"

namespace vn::platform {
namespace {

const std::vector<std::string> kSchemes{"varnelo-app-ui"};

TEST(EngineUri, TheProgramsOriginTravelsBothWaysAndEverythingElseStays) {
    struct Case {
        std::string canonical, engine;
    };
    // Only the origin is exchanged; path, query and fragment must survive unchanged, also where
    // the query follows the host without a slash.
    for (const auto& c : std::vector<Case>{
             {"https://varnelo-app-ui.localhost/mail", "varnelo-app-ui://localhost/mail"},
             {"https://varnelo-app-ui.localhost/api/jmap?x=1#f", "varnelo-app-ui://localhost/api/jmap?x=1#f"},
             {"https://varnelo-app-ui.localhost", "varnelo-app-ui://localhost"},
             {"https://varnelo-app-ui.localhost?q", "varnelo-app-ui://localhost?q"},
         }) {
        EXPECT_EQ(to_engine_uri(kSchemes, c.canonical), c.engine);
        EXPECT_EQ(from_engine_uri(kSchemes, c.engine), c.canonical);
    }
    // Any spelling of the canonical origin goes in; only the exact engine form comes back out.
    EXPECT_EQ(to_engine_uri(kSchemes, "HTTP://Varnelo-App-UI.LocalHost/x"), "varnelo-app-ui://localhost/x");
    // Upper case is accepted on the way back too, unlike in from_engine_origin below, which leaves
    // such a spelling alone.
    EXPECT_EQ(from_engine_uri(kSchemes, "VARNELO-APP-UI://LOCALHOST/x"), "https://varnelo-app-ui.localhost/x");
    for (const std::string other : {"https://mail.varnelo.example/mail", "https://varnelo-app-ui.localhost.evil.example/",
                                    "https://varnelo-app-ui.localhost:8443/", "https://user@varnelo-app-ui.localhost/",
                                    "https://evil.example/?https://varnelo-app-ui.localhost/", "about:blank",
                                    "blob:https://varnelo-app-ui.localhost/1", "varnelo-app-ui://other/x",
                                    "varnelo-app-ui://localhost:1/x", "data:text/html,x", ""}) {
        EXPECT_EQ(to_engine_uri(kSchemes, other), other);
        EXPECT_EQ(from_engine_uri(kSchemes, other), other);
    }
}

TEST(EngineUri, OnlyTheProgramsOwnPageOriginIsRewritten) {
    EXPECT_EQ(from_engine_origin(kSchemes, "varnelo-app-ui://localhost"), "https://varnelo-app-ui.localhost");
    // An origin is scheme and host alone, compared exactly, so even a trailing slash makes it
    // foreign. Foreign values come back as they are, including "null", the empty string and the
    // origin that is already canonical.
    for (const std::string foreign : {"http://127.0.0.1:8080", "null", "https://varnelo-app-ui.localhost",
                                      "varnelo-app-ui://localhost/", "VARNELO-APP-UI://localhost", ""})
        EXPECT_EQ(from_engine_origin(kSchemes, foreign), foreign);
}

TEST(EngineTrust, ThePagesTakeTheFurtherRootsOfTheProgramsOwnConnections) {
    // The roots the environment names exist, as the program's own connections need them to.
    test::TempDir tmp;
    const std::string d = tmp.path().string();
    for (const char* folder : {"/ca", "/a", "/b", "/certs"}) std::filesystem::create_directories(d + folder);
    // The content is no certificate: the expected roots depend on the paths being there, not on
    // what the files hold. Each stream closes at the end of its statement, so the files are
    // complete before the first case.
    for (const char* file : {"/ca/firma.pem", "/ca/f.pem"}) std::ofstream(d + file) << "roots";
    struct Case {
        std::optional<std::string> file, dirs;
        std::vector<std::filesystem::path> roots;
    };
    // Unset and empty variables both give no roots, and paths that do not exist are dropped. The
    // folder list is split at colons without its empty pieces: "/a::/b:" has four pieces but
    // yields two roots. The file comes before the folders.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, std::nullopt, {}},
             {d + "/ca/firma.pem", std::nullopt, {d + "/ca/firma.pem"}},
             {"", "", {}},
             {std::nullopt, d + "/a::" + d + "/b:", {d + "/a", d + "/b"}},
             {d + "/ca/f.pem", d + "/certs", {d + "/ca/f.pem", d + "/certs"}},
             {d + "/ca/missing.pem", d + "/missing", {}},
         }) {
        // Stands in for the process environment, so the cases neither change the real variables
        // nor depend on them.
        auto env = [&](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "SSL_CERT_FILE") return c.file;
            if (std::string_view(name) == "SSL_CERT_DIR") return c.dirs;
            return std::nullopt;
        };
        EXPECT_EQ(environment_trust_roots(env), c.roots) << c.file.value_or("-") << " " << c.dirs.value_or("-");
    }
}

TEST(ShellBackend, TheArgumentChoosesElseTheDisplay) {
    EXPECT_EQ(shell::choose_backend(std::nullopt, true), "gtk");
    EXPECT_EQ(shell::choose_backend(std::nullopt, false), "pipe");
    EXPECT_EQ(shell::choose_backend("pipe", true), "pipe");
    EXPECT_EQ(shell::choose_backend("gtk", false), "gtk");
    // The argument must match exactly, in case and without a trailing space. An empty argument is
    // refused too, not treated like a missing one, which would fall back to the display.
    for (const char* bad : {"", "GTK", "qt", "pipe "}) EXPECT_FALSE(shell::choose_backend(bad, true)) << bad;
}

}  // namespace
}  // namespace vn::platform
