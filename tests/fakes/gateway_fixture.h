// Shared set-up of the gateway tests: a fresh folder, a vault over an in-memory credential store, a store,
// a steady clock the test moves by hand for the gateway's back-off and one the HTTP clients' limits run on.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/url.h"
#include "gate/gate.h"
#include "gate/client_settings.h"
#include "gate/http_client.h"
#include "gate/sessions.h"
#include "platform/credentials.h"
#include "store/offline_store.h"
#include "store/vault.h"
#include "fakes/varnelo_server.h"
#include "platform/steady_clock.h"
#include "testkit.h"

namespace vn::gate {

// Clients trust the fake servers as the program trusts its server: through SSL_CERT_FILE. Every fake
// server of a test program shares one CA, so one file serves them all.
inline void trust_fake_servers(const test::FakeVarneloServer& server) {
    ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
}

struct GatewayFixture {
    test::TempDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    // The gateway's Env's: its back-off runs on it.
    std::shared_ptr<platform::TestSteadyClock> backoff_clock = std::make_shared<platform::TestSteadyClock>();
    // The time limits of the gate's HTTP clients run on this, which only the test moves: a slow machine
    // ends no request at a limit.
    std::shared_ptr<platform::TestSteadyClock> limits_clock = std::make_shared<platform::TestSteadyClock>();

    GatewayFixture() { store::set_process_vault(std::make_shared<store::Vault>(credentials)); }

    std::filesystem::path session_file() const { return dir / kSessionFileName; }

    // A vault whose key cannot be kept: the credential store cannot be read.
    void use_ephemeral_vault() {
        auto broken = std::make_shared<platform::MemoryCredentialStore>();
        broken->fail_reads(true);
        store::set_process_vault(std::make_shared<store::Vault>(broken));
    }

    void advance(std::chrono::milliseconds d) { backoff_clock->advance(d); }

    std::shared_ptr<Gate> make_gate(const std::string& server, bool configured = true) {
        GateOptions o;
        o.session_file = session_file();
        o.server = *Url::parse(server);
        o.configured = configured;
        o.env.steady = backoff_clock;
        o.client_factory = [clock = limits_clock](std::string_view url) {
            return build_http_client(url, default_proxy_sources(), clock);
        };
        return gate::make_gate(std::move(o));
    }

    std::shared_ptr<store::OfflineStore> open_store() {
        auto s = store::open_offline_store(dir.path(), std::nullopt);
        return s ? *s : nullptr;
    }
};

}  // namespace vn::gate
