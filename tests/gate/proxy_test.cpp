/*
 * Checks how a proxy is chosen for a request and that the HTTP client then really uses it. The
 * table tests feed strings, environments and settings straight into the parsing and routing
 * functions, with ProxySources standing between them and the real environment and registry. The
 * live tests start a tinyproxy child process and an origin listener, build a client through the
 * same configure_http_client call the table tests check, and judge by what reached the origin or
 * the proxy's log. Tinyproxy must be on the PATH, or the live tests stop in SetUp.
 */
#include "gate/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "fakes/raw_http_listener.h"
#include "fakes/varnelo_server.h"
#include "gate/client_settings.h"
#include "gate/http_client.h"
#include "platform/registry.h"
#include "testkit.h"

using namespace std::chrono_literals;
using vn::gate::InternetSettings;
using vn::gate::ProxyChoice;
using vn::gate::ProxyRouting;
using vn::gate::ProxySources;

namespace {

using Env = std::map<std::string, std::string>;

// Builds the inputs of proxy selection from plain values. The lambdas hold copies of env and is,
// so the result may outlive the arguments. Without a scripted resolver the platform's own one is
// used.
ProxySources sources(Env env, InternetSettings is = {}, std::shared_ptr<vn::gate::AutoProxyResolver> auto_proxy = nullptr) {
    ProxySources s;
    s.env = [env](const std::string& name) -> std::optional<std::string> {
        // Names match exactly, including case, which lets a row give https_proxy and HTTPS_PROXY
        // different values. An unset variable is nullopt, not an empty string.
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    s.internet_settings = [is] { return is; };
    s.auto_proxy = auto_proxy ? auto_proxy : vn::gate::platform_auto_proxy_resolver();
    return s;
}

// Automatic configuration as a platform with proxy scripts would report it.
class ScriptedAutoProxy : public vn::gate::AutoProxyResolver {
public:
    // Unset stands for settings that could not be read. A value with neither detection nor a
    // script address stands for automatic configuration being off.
    std::optional<vn::gate::AutoProxyConfig> config;
    // Handed back for whatever URL is asked, since proxy_list_for ignores both arguments. Unset
    // means the lookup gave no answer.
    std::optional<std::string> list;
    // Lets a test prove that no lookup was made, which a missing proxy alone would not show.
    int lookups = 0;
    std::optional<vn::gate::AutoProxyConfig> settings() override { return config; }
    std::optional<std::string> proxy_list_for(std::string_view, const vn::gate::AutoProxyConfig&) override {
        ++lookups;
        return list;
    }
};

TEST(ProxyList, ReadsListsAsAutomaticConfigurationHandsThemOut) {
    struct Case {
        const char* list;
        ProxyChoice want;
    } cases[] = {
        {"proxy.example:8080", "http://proxy.example:8080"},
        {"http=a.example:1;https=b.example:2", "http://b.example:2"},
        {"http=a.example:1 https=b.example:2", "http://b.example:2"},
        {"  first.example:3 ; https=  ", std::nullopt},  // an empty https= entry is taken, and reads as nothing
        {"DIRECT", std::nullopt},
        {"direct", std::nullopt},
        {"DIRECT;other.example:1", std::nullopt},
        {"DIRECT;https=b.example:2", "http://b.example:2"},
        {"socks5://s.example:1080", "socks5://s.example:1080"},
        {"", std::nullopt},
        {" ; ", std::nullopt},
        {"http://[::1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vn::gate::proxy_from_list(c.list), c.want) << c.list;
}

// Moves one resolver through the states of automatic configuration, changing config and list
// between calls, so each check depends on the lines before it. Detection alone or a script address
// alone is enough to cause a lookup.
TEST(SystemProxy, OnlyAutomaticConfigurationNamesAProxy) {
    auto r = std::make_shared<ScriptedAutoProxy>();
    r->list = "https=auto.example:8080";

    r->config = vn::gate::AutoProxyConfig{};  // neither detection nor a script
    EXPECT_EQ(vn::gate::system_proxy_for_url("https://mail.example/", *r), std::nullopt);
    EXPECT_EQ(r->lookups, 0) << "no lookup without automatic configuration";

    r->config = vn::gate::AutoProxyConfig{true, std::nullopt};
    EXPECT_EQ(vn::gate::system_proxy_for_url("https://mail.example/", *r), "http://auto.example:8080");
    r->config = vn::gate::AutoProxyConfig{false, "http://wpad.example/proxy.pac"};
    EXPECT_EQ(vn::gate::system_proxy_for_url("https://mail.example/", *r), "http://auto.example:8080");
    // The config still names a script here, so this is a lookup that runs and comes back without a
    // list.
    r->list.reset();
    EXPECT_EQ(vn::gate::system_proxy_for_url("https://mail.example/", *r), std::nullopt);
    r->config.reset();  // settings unreadable
    EXPECT_EQ(vn::gate::system_proxy_for_url("https://mail.example/", *r), std::nullopt);

    // This platform has no automatic configuration.
    EXPECT_EQ(vn::gate::system_proxy_for_url("https://mail.example/"), std::nullopt);
}

TEST(ProxyUrl, AcceptsOnlyProxySchemes) {
    struct Case {
        const char* text;
        ProxyChoice want;
    } cases[] = {
        {"p.example:3128", "http://p.example:3128"}, {" https://p.example:1 ", "https://p.example:1"},
        {"socks4://p.example:1", "socks4://p.example:1"}, {"socks4a://p.example:1", "socks4a://p.example:1"},
        {"socks5://p.example:1", "socks5://p.example:1"}, {"socks5h://p.example:1", "socks5h://p.example:1"},
        {"ftp://p.example:1", std::nullopt}, {"file:///etc/passwd", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vn::gate::normalize_proxy_url(c.text), c.want) << c.text;
}

TEST(ProxyBypass, NoProxyAndProxyOverrideRules) {
    using S = ProxyRouting::BypassStyle;
    struct Case {
        const char* host;
        // Needs at least one entry, because the failure message prints rules[0].
        std::vector<std::string> rules;
        S style;
        bool bypassed;
    } cases[] = {
        {"mail.example", {"mail.example"}, S::no_proxy, true},
        {"a.mail.example", {"mail.example"}, S::no_proxy, true},
        {"a.mail.example", {".mail.example"}, S::no_proxy, true},
        {"a.mail.example", {"*.mail.example"}, S::no_proxy, true},
        {"evilmail.example", {"mail.example"}, S::no_proxy, false},
        {"MAIL.example", {"mail.EXAMPLE"}, S::no_proxy, true},
        {"mail.example", {"mail.example:443"}, S::no_proxy, true},
        {"anything", {"*"}, S::no_proxy, true},
        {"10.1.2.3", {"10.0.0.0/8"}, S::no_proxy, true},
        {"11.1.2.3", {"10.0.0.0/8"}, S::no_proxy, false},
        {"127.0.0.1", {"127.0.0.1"}, S::no_proxy, true},
        {"::1", {"[::1]"}, S::no_proxy, true},
        {"::1", {"::1/128"}, S::no_proxy, true},
        {"127.0.0.1", {"localhost"}, S::no_proxy, false},
        {"intranet", {"<local>"}, S::proxy_override, true},
        {"mail.example", {"<local>"}, S::proxy_override, false},
        {"a.mail.example", {"*.mail.example"}, S::proxy_override, true},
        {"mail.example", {"*.mail.example"}, S::proxy_override, false},
        {"10.1.2.3", {"10.*"}, S::proxy_override, true},
        {"Mail.Example", {"mail.example"}, S::proxy_override, true},
        {"other.example", {"mail.example", "  "}, S::proxy_override, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vn::gate::proxy_bypassed(c.host, c.rules, c.style), c.bypassed) << c.host << " " << c.rules[0];
}

TEST(AutomaticProxy, EnvironmentFirstThenInternetSettings) {
    // The override list splits at semicolons. mail.example has a dot and is not under
    // corp.example, so neither entry disturbs the rows that use this value.
    InternetSettings fixed{1u, "registry.example:8080", "<local>;*.corp.example"};
    struct Case {
        std::string name;
        Env env;
        InternetSettings is;
        ProxyChoice http, https;  // the proxies for http://mail.example/ and https://mail.example/
    } cases[] = {
        {"nothing", {}, {}, std::nullopt, std::nullopt},
        {"https only", {{"HTTPS_PROXY", "p.example:1"}}, {}, std::nullopt, "http://p.example:1"},
        {"upper-case http", {{"HTTP_PROXY", "h.example:1"}}, {}, "http://h.example:1", std::nullopt},
        {"lower case first", {{"https_proxy", "a.example:1"}, {"HTTPS_PROXY", "b.example:2"}}, {}, std::nullopt, "http://a.example:1"},
        {"all proxy", {{"ALL_PROXY", "socks5h://s.example:1"}}, {}, "socks5h://s.example:1", "socks5h://s.example:1"},
        {"scheme beats all", {{"all_proxy", "s.example:1"}, {"https_proxy", "t.example:2"}}, {}, "http://s.example:1", "http://t.example:2"},
        {"no_proxy", {{"HTTPS_PROXY", "p.example:1"}, {"NO_PROXY", "localhost, mail.example"}}, {}, std::nullopt, std::nullopt},
        {"registry", {}, fixed, "http://registry.example:8080", "http://registry.example:8080"},
        {"registry off", {}, InternetSettings{0u, "registry.example:8080", std::nullopt}, std::nullopt, std::nullopt},
        {"registry per scheme", {}, InternetSettings{1u, "http=h.example:1;https=s.example:2;ftp=f.example:3", std::nullopt},
         "http://h.example:1", "http://s.example:2"},
        {"registry socks", {}, InternetSettings{1u, "socks=k.example:1080", std::nullopt}, "socks4://k.example:1080", "socks4://k.example:1080"},
        {"environment beats registry per scheme", {{"https_proxy", "e.example:1"}}, fixed, "http://registry.example:8080", "http://e.example:1"},
        {"unusable environment value", {{"HTTPS_PROXY", "ftp://x.example:1"}}, fixed, "http://registry.example:8080", "http://registry.example:8080"},
    };
    for (const auto& c : cases) {
        auto routing = vn::gate::automatic_proxy_routing(sources(c.env, c.is));
        EXPECT_EQ(routing.proxy_for("http://mail.example/x"), c.http) << c.name;
        EXPECT_EQ(routing.proxy_for("https://mail.example/x"), c.https) << c.name;
    }
    // The rows ask only for mail.example, so the override list needs hosts of its own: intranet
    // has no dot, and mail.corp.example fits *.corp.example.
    auto routing = vn::gate::automatic_proxy_routing(sources({}, fixed));
    EXPECT_EQ(routing.proxy_for("https://intranet/"), std::nullopt) << "<local>";
    EXPECT_EQ(routing.proxy_for("https://mail.corp.example/"), std::nullopt);
}

// Automatic configuration outranks the environment: NO_PROXY is "*" and HTTPS_PROXY is set, yet
// the proxy from the list is used. The https= entry is picked once for the server URL and then
// fixed, so even an http request to another host goes to auto.example:2.
TEST(AutomaticProxy, AProxyFromAutomaticConfigurationServesEveryRequest) {
    auto r = std::make_shared<ScriptedAutoProxy>();
    r->config = vn::gate::AutoProxyConfig{true, std::nullopt};
    r->list = "http=a.example:1;https=auto.example:2";
    auto s = vn::gate::configure_http_client("https://mail.example/", sources({{"NO_PROXY", "*"}, {"HTTPS_PROXY", "e.example:1"}}, {}, r));
    EXPECT_EQ(s.user_agent, "VarneloMail/1.0.2");
    EXPECT_EQ(s.proxy.fixed, "http://auto.example:2");
    EXPECT_EQ(s.proxy.proxy_for("http://other.example/"), "http://auto.example:2");
    EXPECT_EQ(s.connect_timeout.count(), 0) << "no limits in the common settings";
    EXPECT_EQ(s.total_timeout.count(), 0);

    r->list = "DIRECT";  // then the automatic system proxy applies
    auto direct = vn::gate::configure_http_client("https://mail.example/", sources({{"HTTPS_PROXY", "e.example:1"}}, {}, r));
    // With nothing fixed, proxy_for decides by URL again and finds HTTPS_PROXY.
    EXPECT_EQ(direct.proxy.fixed, std::nullopt);
    EXPECT_EQ(direct.proxy.proxy_for("https://mail.example/"), "http://e.example:1");
}

// Uses an in-memory registry, so the real one is not touched. A value that is absent or has the
// wrong type must read as nullopt rather than as 0 or an empty string, which keeps "not set" apart
// from "switched off".
TEST(InternetSettingsReader, ReadsTheUsersValues) {
    vn::platform::MemoryRegistry reg;
    auto key = reg.create_key(vn::platform::RegRoot::current_user,
                              "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", vn::platform::KEY_ALL_ACCESS);
    ASSERT_TRUE(key);
    EXPECT_EQ(vn::gate::internet_settings_from_registry(reg).proxy_enable, std::nullopt);
    ASSERT_TRUE(reg.set_value(*key, "ProxyEnable", vn::platform::reg_dword(1)));
    ASSERT_TRUE(reg.set_value(*key, "ProxyServer", vn::platform::reg_sz("proxy.example:3128")));
    ASSERT_TRUE(reg.set_value(*key, "ProxyOverride", vn::platform::reg_sz("<local>;*.corp")));
    auto is = vn::gate::internet_settings_from_registry(reg);
    EXPECT_EQ(is.proxy_enable, 1u);
    EXPECT_EQ(is.proxy_server, "proxy.example:3128");
    EXPECT_EQ(is.proxy_override, "<local>;*.corp");
    // Values of another type count as missing.
    ASSERT_TRUE(reg.set_value(*key, "ProxyEnable", vn::platform::reg_sz("1")));
    ASSERT_TRUE(reg.set_value(*key, "ProxyServer", vn::platform::reg_dword(5)));
    is = vn::gate::internet_settings_from_registry(reg);
    EXPECT_EQ(is.proxy_enable, std::nullopt);
    EXPECT_EQ(is.proxy_server, std::nullopt);
}

// tinyproxy on a loopback port of its own, with its config and log in a fresh folder.
class Tinyproxy {
public:
    // Makes up to five attempts, since another process can take the chosen port before tinyproxy
    // binds it. Nothing is thrown on failure: pid_ stays -1 and ok() reports it.
    Tinyproxy() {
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) try_start();
    }
    // Waiting after the signal reaps the child and makes sure it no longer writes to its log when
    // dir_ is destroyed, which happens after this body.
    ~Tinyproxy() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // pid_ is set only after a connection to the port has succeeded, so true means more than that
    // a process was started.
    bool ok() const { return pid_ > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Reads the file afresh at each call, so a caller sees what the proxy has written up to that
    // moment.
    std::string log() const { return vn::test::read_file(dir_ / "tinyproxy.log"); }
    // Requests the proxy has logged for a target (CONNECT host:port, or an absolute URL).
    size_t requests_for(const std::string& needle) const {
        // Works on one snapshot of the log. It counts occurrences, not lines, so a needle found
        // twice in one line counts twice.
        std::string l = log();
        size_t n = 0;
        for (size_t pos = l.find(needle); pos != std::string::npos; pos = l.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    // The zeroed address leaves the port at 0, which makes the kernel pick a free one; getsockname
    // then reads it back. Closing the socket gives the port up again, so it is only likely, not
    // certain, to be free when tinyproxy starts.
    static int free_port() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        close(fd);
        return ntohs(a.sin_port);
    }
    // Makes one throwaway connection and sends nothing over it. Success means that something
    // listens on the port, not that it is tinyproxy.
    static bool accepts(int port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // free_port returned the number in host order, so it has to be turned back into network
        // order here.
        a.sin_port = htons(std::uint16_t(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }
    // Writes a config for a fresh port, starts tinyproxy and polls it for about five seconds, 500
    // rounds of 10 ms. pid_ is set only on success; otherwise the child has been reaped on return
    // and the constructor may try again in the same folder.
    void try_start() {
        port_ = free_port();  // tinyproxy cannot report a port of its own choice
        auto conf = dir_ / "tinyproxy.conf";
        vn::test::write_file(conf, "Port " + std::to_string(port_) +
                                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n"
                                       "LogFile \"" + (dir_ / "tinyproxy.log").string() + "\"\n"
                                       "PidFile \"" + (dir_ / "tinyproxy.pid").string() + "\"\nAllow 127.0.0.1\n");
        pid_t pid = fork();
        if (pid == 0) {
            // Keeps the proxy's console output out of the test output; its log file is not
            // affected.
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // The -d flag keeps tinyproxy in the foreground, so the forked pid is the proxy
            // itself. If it went into the background, the waitpid below would take the start for a
            // failure.
            execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails, for example because tinyproxy is not installed. _exit
            // skips the exit handlers and buffered output inherited from the test process, which
            // exit would run and flush a second time.
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            // WNOHANG gives 0 while the child runs and its pid once it has ended, which also reaps
            // it, so no kill is needed. This comes before accepts so that a foreign listener on
            // the port is not credited to a child already dead.
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;  // it ended: try another port
            if (accepts(port_)) {
                pid_ = pid;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        // Still running but not answering after all rounds: end it and reap it, or it would stay
        // behind while the next attempt starts.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }

    vn::test::TempDir dir_;
    int port_ = 0;
    // Stays at -1 until a start succeeds; the retry loop, ok() and the destructor all go by it.
    pid_t pid_ = -1;
};

// Googletest builds a new fixture for each test, so every test has its own proxy and origin, and
// the log and the recorded heads carry nothing over.
class ThroughProxy : public ::testing::Test {
protected:
    // The members are already constructed here, and a constructor cannot use ASSERT macros, so
    // their failures are reported at this point. A fatal failure in SetUp keeps the test body from
    // running.
    void SetUp() override {
        ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start";
        ASSERT_TRUE(origin.ok());
    }
    // A client with the settings the gateway would build, trusting the fake's CA.
    std::shared_ptr<vn::gate::HttpClient> client(const ProxySources& s, const vn::test::FakeVarneloServer* tls = nullptr) {
        auto settings = vn::gate::configure_http_client("https://mail.example/", s);
        // The common settings have no time limits, so without these two a stuck proxy would hang
        // the whole run.
        settings.connect_timeout = 5s;
        settings.total_timeout = 30s;
        if (tls) settings.ca_file = tls->ca_file().string();
        return *vn::gate::HttpClient::create(settings);
    }
    // Judges by what the origin received, not by the client's settings. A wrong head count also
    // returns false, so for callers that expect false it is the EXPECT_EQ inside that fails the
    // test.
    bool went_through_proxy(const std::shared_ptr<vn::gate::HttpClient>& c) {
        // heads() keeps earlier requests too, and tests call this helper several times, so the
        // count is compared with the one before sending and the newest head is read from the back.
        size_t before = origin.heads().size();
        vn::gate::HttpRequest r;
        r.url = origin.url() + "/probe";
        auto res = c->send_blocking(r);
        EXPECT_TRUE(res) << res.error().text();
        auto heads = origin.heads();
        EXPECT_EQ(heads.size(), before + 1);
        // ASSERT macros cannot be used in a function that returns a value, hence the return by
        // hand. Without it, back() could run on an empty list.
        if (heads.size() != before + 1) return false;
        // tinyproxy names itself in a Via header of every request it forwards.
        return heads.back().find("\r\nVia: ") != std::string::npos;
    }

    Tinyproxy proxy;
    vn::test::RawHttpListener origin;
};

// HTTP_PROXY is given as a bare host:port and all_proxy as a full URL, so both spellings are tried
// on a real connection. The last two clients must reach the origin directly, once because NO_PROXY
// lists its host and once because no proxy is set.
TEST_F(ThroughProxy, EnvironmentProxyAndItsBypassList) {
    EXPECT_TRUE(went_through_proxy(client(sources({{"HTTP_PROXY", proxy.address()}}))));
    EXPECT_TRUE(went_through_proxy(client(sources({{"all_proxy", proxy.url()}}))));
    EXPECT_FALSE(went_through_proxy(client(sources({{"HTTP_PROXY", proxy.address()}, {"NO_PROXY", "127.0.0.1"}}))));
    EXPECT_FALSE(went_through_proxy(client(sources({}))));
}

TEST_F(ThroughProxy, InternetSettingsFromTheRegistry) {
    vn::platform::MemoryRegistry reg;
    auto key = reg.create_key(vn::platform::RegRoot::current_user,
                              "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", vn::platform::KEY_ALL_ACCESS);
    ASSERT_TRUE(key);
    ASSERT_TRUE(reg.set_value(*key, "ProxyEnable", vn::platform::reg_dword(1)));
    ASSERT_TRUE(reg.set_value(*key, "ProxyServer", vn::platform::reg_sz(proxy.address())));
    // The lambda inside keeps a reference to reg and reads it when called, so later set_value
    // calls take effect for the next client. reg must outlive the sources made here.
    auto from_registry = [&] {
        auto s = sources({});
        s.internet_settings = [&reg] { return vn::gate::internet_settings_from_registry(reg); };
        return s;
    };
    EXPECT_TRUE(went_through_proxy(client(from_registry())));
    // The wildcard covers the origin's address, so the proxy is skipped although it is still
    // enabled.
    ASSERT_TRUE(reg.set_value(*key, "ProxyOverride", vn::platform::reg_sz("<local>;127.0.0.*")));
    EXPECT_FALSE(went_through_proxy(client(from_registry())));
    ASSERT_TRUE(reg.set_value(*key, "ProxyOverride", vn::platform::reg_sz("")));
    // ProxyServer still holds a working address; the flag alone has to switch it off.
    ASSERT_TRUE(reg.set_value(*key, "ProxyEnable", vn::platform::reg_dword(0)));
    EXPECT_FALSE(went_through_proxy(client(from_registry())));
}

// The proxy only relays encrypted bytes after CONNECT, so it cannot add a Via header, and its log
// is the evidence instead. The first request brings the CONNECT count to 1. The bypassing one must
// leave it at 1 while the server's own count rises to 2.
TEST_F(ThroughProxy, TlsServerThroughConnect) {
    vn::test::FakeVarneloServer server(vn::test::FakeVarneloServer::Options{false, 0, 30});
    ASSERT_TRUE(server.ok()) << server.error();
    server.reply("GET", "/api/app/bootstrap", vn::test::FakeReply(200, R"({"ok":true})"));
    std::string target = "CONNECT 127.0.0.1:" + std::to_string(server.port());

    auto c = client(sources({{"HTTPS_PROXY", proxy.url()}}), &server);
    vn::gate::HttpRequest r;
    r.url = server.url() + "/api/app/bootstrap";
    auto res = c->send_blocking(r);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(proxy.requests_for(target), 1u) << proxy.log();

    // The bypass variable is lower case and the proxy variable upper case; the two are looked up
    // independently of each other.
    auto bypass = client(sources({{"HTTPS_PROXY", proxy.url()}, {"no_proxy", "127.0.0.1"}}), &server);
    ASSERT_TRUE(bypass->send_blocking(r));
    EXPECT_EQ(proxy.requests_for(target), 1u) << "no_proxy goes direct";
    EXPECT_EQ(server.requests().size(), 2u);
}

// The origin is up and would answer, so a failure here also shows that the client does not fall
// back to a direct connection when its proxy refuses.
TEST_F(ThroughProxy, AProxyThatIsDownIsAConnectionFailure) {
    // A port that is bound but never listened on refuses every connection, and holding it keeps another
    // test's listener from taking it over while this one runs.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // bind was given port 0, so the number the kernel chose is known only after getsockname.
    int port = ntohs(addr.sin_port);
    auto c = client(sources({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(port)}}));
    vn::gate::HttpRequest r;
    r.url = origin.url() + "/probe";
    auto res = c->send_blocking(r);
    ::close(fd);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, "connect");
}

}  // namespace
