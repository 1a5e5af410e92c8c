// A State for tests of the program's own requests to the user's server: a real store in a temporary
// folder, and a real gateway whose current server is the fake Varnelo server (its CA trusted).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "fakes/varnelo_server.h"
#include "gate/gate.h"
#include "platform/credentials.h"
#include "platform/steady_clock.h"
#include "state/state.h"
#include "store/offline_store.h"
#include "store/vault.h"

namespace vn::test {

// None (and a test failure) when the server or the store did not come up. `clock`, when given, is the
// steady clock of the test's Env, the gateway's and State's.
inline std::shared_ptr<State> state_on_fake_server(const FakeVarneloServer& server, const std::filesystem::path& dir,
                                                   std::shared_ptr<const platform::SteadyClock> clock = nullptr) {
    EXPECT_TRUE(server.ok()) << server.error();
    if (!server.ok()) return nullptr;
    ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    store::set_process_vault(std::make_shared<store::Vault>(std::make_shared<platform::MemoryCredentialStore>()));
    auto opened = store::open_offline_store(dir, std::nullopt);
    EXPECT_TRUE(opened) << opened.error().text();
    if (!opened) return nullptr;
    auto state = std::make_shared<State>(Policies{}, *opened);
    if (clock) state->env.steady = std::move(clock);
    gate::GateOptions o;
    o.session_file = dir / "sessions";
    o.server = *Url::parse(server.url() + "/");
    o.configured = true;
    o.env = state->env;
    state->gate = gate::make_gate(std::move(o));
    return state;
}

}  // namespace vn::test
