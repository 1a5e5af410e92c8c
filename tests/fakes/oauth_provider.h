// A fake OAuth provider for tests: the TLS fake server with an authorize endpoint that sends the browser
// back to the redirect URI with a code and the state, and a token endpoint whose answer the test sets;
// and a browser stand-in (desktop hooks) that follows the authorize URL with a real HTTP client.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/oauth.h"
#include "fakes/varnelo_server.h"
#include "state/desktop_hooks.h"

namespace vn::test {

// An id_token (unsigned) whose payload is the given JSON text.
std::string make_id_token(const std::string& claims);

class FakeOAuthProvider {
public:
    static constexpr const char* kCode = "the-code";

    FakeOAuthProvider();
    bool ok() const { return server_.ok(); }
    const std::string& error() const { return server_.error(); }
    std::string ca_file() const { return server_.ca_file().string(); }
    FakeVarneloServer& server() { return server_; }

    // The provider row that points at this fake ("/authorize", "/token").
    bridge::OAuthProvider provider(std::string redirect_host = "localhost",
                                   std::optional<std::string> client_id = "client-1") const;

    // The redirect carries this state instead of the one asked for (empty: the one asked for).
    void set_redirect_state(std::string state);
    void set_token_reply(FakeReply reply);
    // A token answer: access "access-1", expires_in 3600, an id_token of `claims`, the refresh token if any.
    static std::string token_answer(std::optional<std::string> refresh = "refresh-1",
                                    const std::string& claims = R"({"email":"kim@b.example"})");

    std::vector<FormPairs> authorize_queries() const;
    std::vector<FormPairs> token_forms() const;

private:
    FakeVarneloServer server_;
    mutable std::mutex mutex_;
    std::string redirect_state_;
};

// The desktop hooks with a browser that follows each opened URL on a thread of its own (one redirect,
// to http too), keeping the page it ends on. Every other operation does nothing.
class FollowingBrowser final : public DesktopHooks {
public:
    explicit FollowingBrowser(std::string ca_file) : ca_file_(std::move(ca_file)) {}
    ~FollowingBrowser() override { join(); }

    void show_toast(Notice) override {}
    bool notification_permission() override { return true; }
    void set_taskbar_badge(std::uint32_t) override {}
    void signal_app_events() override {}
    bool is_autostart_enabled() override { return false; }
    void set_autostart(bool) override {}
    bool is_default_mail_client() override { return false; }
    void make_default_mail_client() override {}
    asio::awaitable<json> start_update_check(std::string channel) override;
    asio::awaitable<json> start_update_install() override;
    void spawn_open_external(std::string url) override;
    void set_all_window_titles(std::optional<std::string>) override {}
    void clear_all_browsing_data() override {}

    std::vector<std::string> urls() const;
    std::string page() const;  // the body of the last page reached
    void join();               // waits for every browsing thread

private:
    std::string ca_file_;
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
    std::vector<std::thread> threads_;
    std::string page_;
};

}  // namespace vn::test
