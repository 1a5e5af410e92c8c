// Set-up of the local API tests: a real store in a temporary folder, a real Gate for a configured
// server, State around both, a run time, and desktop hooks that record what they were asked.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/commands.h"
#include "api/events.h"
#include "api/local_api.h"
#include "common/runtime.h"
#include "desktop/import_commands.h"
#include "gate/gate.h"
#include "platform/credentials.h"
#include "recording_hooks.h"
#include "state/state.h"
#include "store/offline_store.h"
#include "store/vault.h"
#include "testkit.h"

namespace vn::test {

// One request as it reached the fake server road.
struct ForwardCall {
    std::optional<std::uint64_t> expected_generation;
    std::string method;
    std::string path_and_query;
    HeaderPairs headers;
    Bytes body;
    bool session_change = false;
};

// The body is given as text and stored as bytes; with no headers named the answer carries none,
// not even a content type.
inline ApiResponse answer(std::uint16_t status, std::string body, HeaderPairs headers = {}) {
    return ApiResponse{status, std::move(headers), to_bytes(body)};
}

inline std::string body_of(const ApiResponse& r) { return to_string(r.body); }

// SetUp builds one world per test: a vault, a store, then gate, state and hooks. A test sets
// `server` or `private_answer` if it needs other answers, sends with `request`, and then looks at
// the answer, at `calls()` and at what `hooks_` recorded.
class ApiTest : public ::testing::Test {
protected:
    static constexpr const char* kServer = "https://mail.example/";

    void SetUp() override {
        // This comes before the store is opened: the first sealing without an installed vault
        // would make one over the session's real credential store. A new memory store per test
        // also means that no key passes from one test to the next.
        store::set_process_vault(std::make_shared<store::Vault>(std::make_shared<platform::MemoryCredentialStore>()));
        auto opened = store::open_offline_store(dir_.path(), std::nullopt);
        ASSERT_TRUE(opened) << opened.error().text();
        store_ = *opened;
        make_state(Policies{});
        // The whole command table, as start-up leaves it.
        install_app_commands(desktop::install_import_commands);
    }

    // Builds gate, state and hooks anew over the store that is already open. A test calls it again
    // to run under other policies: stored settings stay, while cookies put into the old gate and
    // records of the old hooks are left behind.
    void make_state(Policies policies) {
        gate_ = std::make_shared<gate::Gate>();
        gate_->server_url.with_write([](Url& url) { url = *Url::parse(kServer); });
        gate_->configured = true;
        state_ = std::make_shared<State>(std::move(policies), store_);
        state_->gate = gate_;
        hooks_ = std::make_shared<RecordingHooks>();
        install_desktop_hooks(*state_, hooks_);
    }

    // The server road: records every call and answers with `server` (a 200 {} when unset).
    LocalRoads roads() {
        LocalRoads r;
        // Both roads capture `this`, so they must not be used after the fixture is gone.
        r.forward = [this](std::shared_ptr<gate::Gate>, std::optional<std::uint64_t> expected, std::string method,
                           std::string path_and_query, HeaderPairs headers, Bytes body,
                           bool session_change, std::optional<std::size_t>) -> asio::awaitable<Result<ApiResponse>> {
            ForwardCall call{expected, std::move(method), std::move(path_and_query), std::move(headers), std::move(body),
                             session_change};
            {
                // The lock ends with this block, before `server` is awaited: a fake server may
                // then call `calls()` itself, and no mutex is held while the coroutine is
                // suspended.
                std::lock_guard lock(calls_mutex_);
                calls_.push_back(call);
            }
            if (server) co_return co_await server(call);
            co_return answer(200, "{}");
        };
        r.private_account = [this](ApiRequest request, std::shared_ptr<State>,
                                   std::string account) -> asio::awaitable<std::expected<ApiResponse, bridge::PrivateError>> {
            // Records the account, a space and the path without its query, since `request_on` cuts
            // the path at the question mark.
            private_calls_.push_back(account + " " + request.path);
            if (private_answer) co_return *private_answer;
            co_return answer(200, R"({"private":true})");
        };
        return r;
    }

    ApiResponse request(std::string method, std::string path_and_query, std::string body = {}, HeaderPairs headers = {}) {
        return request_on(roads(), std::move(method), std::move(path_and_query), std::move(body), std::move(headers));
    }
    ApiResponse request_on(LocalRoads on, std::string method, std::string path_and_query, std::string body = {},
                           HeaderPairs headers = {}) {
        ApiRequest r;
        r.method = std::move(method);
        // Must come before the next line, which moves the string away. "/app/x?a=1" gives
        // "/app/x"; without a question mark `find` returns npos and the whole string is taken.
        r.path = path_and_query.substr(0, path_and_query.find('?'));
        r.path_and_query = std::move(path_and_query);
        r.body = to_bytes(body);
        r.headers = std::move(headers);
        r.state = state_;
        // Blocks the test's thread until the handler has answered, so a test reads results
        // straight after the call.
        return block_on(rt_, handle_local_request(std::move(r), std::move(on)));
    }

    // Hands out a copy made under the lock, so a test can go through it while further calls are
    // recorded.
    std::vector<ForwardCall> calls() {
        std::lock_guard lock(calls_mutex_);
        return calls_;
    }

    void hold_back_server() {
        gate_->unreachable_until.with([](auto& until) { until = std::chrono::steady_clock::now() + std::chrono::hours(1); });
    }

    std::function<asio::awaitable<Result<ApiResponse>>(const ForwardCall&)> server;
    std::optional<std::expected<ApiResponse, bridge::PrivateError>> private_answer;
    std::vector<std::string> private_calls_;

    // Declared before the store and the state, and so destroyed after them: the fixture lets go of
    // the store before its folder goes.
    TempDir dir_;
    Runtime rt_{2, 2};
    std::shared_ptr<store::OfflineStore> store_;
    std::shared_ptr<gate::Gate> gate_;
    std::shared_ptr<State> state_;
    std::shared_ptr<RecordingHooks> hooks_;
    std::mutex calls_mutex_;
    std::vector<ForwardCall> calls_;
};

// A server that answers every request the same way.
inline auto always(ApiResponse response) {
    // The coroutine reads `response` from the closure, not from its own frame, so the closure must
    // live until the answer is given; kept in `server`, it does. Returning it copies it, which
    // leaves it whole for the next request.
    return [response](const ForwardCall&) -> asio::awaitable<Result<ApiResponse>> { co_return response; };
}

}  // namespace vn::test
