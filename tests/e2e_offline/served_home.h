// A program home served by the fake server, whose bootstrap names a signed-in user, with a keyring that
// keeps the vault's key across starts: without it nothing sealed could be read after a restart.
#pragma once
#include "e2e_gateway/program_driver.h"

namespace vn::test {

struct ServedHome {
    FakeVarneloServer server;
    ProgramHome home;
    KeyringSession keyring{home.root / "keyring"};

    ServedHome() {
        home.serve_from(server);
        home.bus = keyring.address();
        server.reply("GET", "/api/app/bootstrap", FakeReply(200, R"({"user":"anna@example.org"})"));
    }
    bool ok() const { return server.ok() && keyring.ok(); }
    std::string error() const { return server.ok() ? keyring.error() : server.error(); }
};

}  // namespace vn::test
