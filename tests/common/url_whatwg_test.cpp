// Url::parse against an independent implementation of the WHATWG URL rules: nodejs's URL, run once over
// a corpus that a small grammar generates (fixed seed) plus hand-picked cases. Every input is parsed
// with and without a base; the hrefs (or the refusals) must agree, but for the disagreements listed
// below with their reasons.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/url.h"
#include "testkit.h"

namespace vn {
namespace {

struct Input {
    std::string text;
    std::string base;  // empty: none
};

template <class T>
const T& pick(std::mt19937& rng, const std::vector<T>& options) {
    return options[std::uniform_int_distribution<size_t>(0, options.size() - 1)(rng)];
}

// URL-like texts from parts that exercise each state of the parser: schemes of every kind, slashes and
// backslashes, userinfo with '@' and ':', every kind of host, ports, dot segments, drive letters,
// characters of each percent-encode set, queries and fragments.
std::vector<Input> corpus() {
    const std::vector<std::string> schemes{"http:", "https:", "HTTPS:", "ws:", "wss:", "ftp:", "file:", "FILE:",
                                           "mailto:", "javascript:", "about:", "foo:", "a+b-c.d:", "", "", "1x:"};
    const std::vector<std::string> slashes{"//", "//", "/", "", "\\\\", "/\\", "///", "\\", "////"};
    const std::vector<std::string> userinfo{"", "", "", "user@", "u:p@", "a@b@", "@", ":@", "u%20r:p w@", "\xC3\xA4:\xC3\xB6@",
                                            "a:b:c@", "[x]@", "u;=|^@"};
    const std::vector<std::string> hosts{"example.com", "EXAMPLE.Com", "127.0.0.1", "0x7f.1", "1.2.3", "0300.0250.0.1",
                                         "4294967295", "4294967296", "1.2.3.256", "1.2.3.4.5", "1..2", "1.2.3.4.",
                                         "[::1]", "[1:2::3:4]", "[::ffff:1.2.3.4]", "[0:0:0:0:0:0:0:0]", "[1::2::3]",
                                         "[::1", "[1:2:3:4:5:6:7:8:9]", "[::1.2.3.04]", "b\xC3\xBC" "cher.example",
                                         "xn--bcher-kva.example", "xn--a.example", "a..b", "localhost", "LOCALHOST", "",
                                         "evil.com\\", "%41.com", "a%2eb", "a%00b", "a b", "a<b", "a^b", "a|b", "a_b",
                                         "*.example", "-a-.example", "a.example.", "\xEF\xBC\xA1.example",
                                         "\xE2\x98\x83.net", "ex%61mple.com", "%zz.com"};
    const std::vector<std::string> ports{"", "", "", ":", ":80", ":443", ":21", ":0", ":65535", ":65536", ":08080", ":x",
                                         ":1a", ":000000000000080"};
    const std::vector<std::string> paths{"", "/", "/a/b", "/a/./b", "/a/../b", "/../x", "/%2e%2E/x", "/.%2e/x",
                                         "\\a\\b", "/a b", "/\xC3\xA4", "/C:/x", "/C|/x", "C|", "/C|", "/a/..", "/a/.",
                                         "//x", "/{}^`|\"<>", "/%", "/a%2fb", "x/y", "../y", ".", "..", "/a/b/../../..",
                                         "/\x7F", "/a\tb", "/a\nb", "/..\\..\\x", "/%2e%2e%2f"};
    const std::vector<std::string> queries{"", "", "?", "?a=b", "?a b'\"<>`", "?\xC3\xA4", "?#", "?a?b", "?{}"};
    const std::vector<std::string> fragments{"", "", "#", "#f", "#a b`<>\"", "#\xC3\xA4", "##", "#a?b"};
    const std::vector<std::string> bases{"", "", "https://a.example/x/y?q#f", "file:///C:/dir/file", "file://host/a/b",
                                         "mailto:x@y.example", "foo://h/p/q", "foo:/p/q", "https://varnelo-app-ui.localhost/app/"};
    const std::vector<std::string> wrap{"", "", "", " ", "\t", "\x01", "\n"};

    std::mt19937 rng(20260919);
    std::vector<Input> out;
    for (int i = 0; i < 5000; ++i) {
        std::string text = pick(rng, wrap) + pick(rng, schemes) + pick(rng, slashes) + pick(rng, userinfo) +
                           pick(rng, hosts) + pick(rng, ports) + pick(rng, paths) + pick(rng, queries) +
                           pick(rng, fragments) + pick(rng, wrap);
        out.push_back({std::move(text), pick(rng, bases)});
    }
    // The cases that made this test, and a few more by hand.
    for (const char* text : {"file:///etc/passwd", "https://evil.com\\@varnelo-app-ui.localhost/",
                             "https://evil.com\\\\@varnelo-app-ui.localhost/", "http://a@b@c/", "file://localhost/x",
                             "file:c:\\x", "file:///C|/..", "https:/\\/\\a.example", "non-special://:@/",
                             "sc://\xC3\xB1/", "sc://a:b@/", "sc:/..//p", "web+demo:/.//not-a-host/"}) {
        out.push_back({text, ""});
    }
    return out;
}

// Runs node once over every input; for each, the href, or null when URL refuses it.
std::vector<std::optional<std::string>> node_hrefs(const std::vector<Input>& inputs) {
    json list = json::array();
    for (const auto& in : inputs) list.push_back(json::array({in.text, in.base}));
    const std::string script = R"(
        let text = '';
        process.stdin.on('data', d => text += d);
        process.stdin.on('end', () => {
            const out = JSON.parse(text).map(([input, base]) => {
                try { return (base ? new URL(input, base) : new URL(input)).href; } catch (e) { return null; }
            });
            process.stdout.write(JSON.stringify(out));
        });)";
    auto run = test::run_process({"node", "-e", script}, dump_json(list));
    EXPECT_EQ(run.exit_code, 0) << run.out.substr(0, 2000);
    auto parsed = parse_json(run.out);
    std::vector<std::optional<std::string>> out;
    if (!parsed || !parsed->is_array() || parsed->size() != inputs.size()) {
        ADD_FAILURE() << "node gave no answer list: " << run.out.substr(0, 2000);
        return out;
    }
    for (const auto& v : *parsed) out.push_back(v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt);
    return out;
}

std::optional<std::string> our_href(const Input& in) {
    std::optional<Url> base;
    if (!in.base.empty()) {
        auto b = Url::parse(in.base);
        if (!b) return std::nullopt;
        base = *b;
    }
    auto url = Url::parse(in.text, base ? &*base : nullptr);
    if (!url) return std::nullopt;
    return url->href();
}

// The disagreements that remain, each kind with its reason and a test that recognises it; a kind that
// no input shows any more fails the test, so the list stays true.
struct Known {
    const char* reason;
    std::function<bool(const Input&, const std::optional<std::string>& ours, const std::optional<std::string>& node)> is;
};

// The first path segment of an href, when it has a path that begins with '/'.
std::string first_segment(const std::string& href) {
    auto scheme_end = href.find(':');
    std::string_view rest = std::string_view(href).substr(scheme_end + 1);
    if (rest.starts_with("//")) {
        auto slash = rest.find('/', 2);
        if (slash == std::string_view::npos) return {};
        rest = rest.substr(slash);
    }
    if (!rest.starts_with('/')) return {};
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

const std::vector<Known>& known_disagreements() {
    static const std::vector<Known> known{
        {"A base with an opaque path (\"mailto:x@y.example\") takes only a fragment: the URL rules refuse any other "
         "relative input, while node 20 resolves it as if the base were hierarchical.",
         [](const Input& in, const auto& ours, const auto& node) {
             auto base = Url::parse(in.base);
             return base && base->has_opaque_path() && !ours && node;
         }},
        {"In a file URL, \"..\" removes a first segment that only begins like a drive letter (\"a:b\"); node 20 "
         "keeps it, as if it were the drive letter \"a:\" itself.",
         [](const Input&, const auto& ours, const auto& node) {
             if (!ours || !node || !node->starts_with("file:")) return false;
             std::string first = first_segment(*node);
             return first.size() > 2 && std::isalpha(static_cast<unsigned char>(first[0])) && first[1] == ':' &&
                    first_segment(*ours) != first;
         }},
        {"In a URL of another scheme, a final \"..\" that climbs above the root leaves the path \"/\" by the URL "
         "rules (the empty segment it appends); node 20 leaves the path empty.",
         [](const Input&, const auto& ours, const auto& node) {
             if (!ours || !node) return false;
             auto theirs = Url::parse(*node);
             if (!theirs || theirs->is_special() || !theirs->path().empty()) return false;
             theirs->set_path("/");
             return theirs->href() == *ours;
         }},
    };
    return known;
}

std::string show(const std::optional<std::string>& href) { return href ? "\"" + *href + "\"" : "failure"; }

TEST(UrlWhatwg, AgreesWithNodesUrlOnAGeneratedCorpus) {
    const auto inputs = corpus();
    const auto theirs = node_hrefs(inputs);
    ASSERT_EQ(theirs.size(), inputs.size());
    std::vector<bool> known_seen(known_disagreements().size(), false);
    size_t disagreements = 0, refusals = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto ours = our_href(inputs[i]);
        if (!theirs[i]) ++refusals;
        if (ours == theirs[i]) continue;
        bool listed = false;
        for (size_t k = 0; k < known_disagreements().size() && !listed; ++k)
            if (known_disagreements()[k].is(inputs[i], ours, theirs[i])) listed = known_seen[k] = true;
        if (listed) continue;
        if (++disagreements <= 60)
            ADD_FAILURE() << "input " << json(inputs[i].text).dump() << " base " << json(inputs[i].base).dump() << ": ours "
                          << show(ours) << ", node " << show(theirs[i]);
    }
    EXPECT_EQ(disagreements, 0u);
    for (size_t k = 0; k < known_seen.size(); ++k)
        EXPECT_TRUE(known_seen[k]) << "listed but seen no more: " << known_disagreements()[k].reason;
    // The corpus reaches both outcomes in earnest.
    EXPECT_GT(refusals, inputs.size() / 10);
    EXPECT_LT(refusals, inputs.size() * 9 / 10);
}

TEST(UrlWhatwg, TheHostAndPathOfTheHardCases) {
    auto file = Url::parse("file:///etc/passwd");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->host(), "");
    EXPECT_EQ(file->path(), "/etc/passwd");
    // A backslash ends the authority of a special URL: what follows is path, not userinfo and host.
    auto sneaky = Url::parse("https://evil.com\\@varnelo-app-ui.localhost/");
    ASSERT_TRUE(sneaky);
    EXPECT_EQ(sneaky->host(), "evil.com");
    EXPECT_EQ(sneaky->path(), "/@varnelo-app-ui.localhost/");
    EXPECT_EQ(sneaky->origin(), "https://evil.com");
}

TEST(UrlWhatwg, SetPathOnAnOpaquePathGivesAnHrefThatParsesBackToItself) {
    for (const char* path : {"a?b#c", "/lead", "trail  ", "x y", "", "%41", "\xC3\xA4\x01"}) {
        SCOPED_TRACE(path);
        auto url = Url::parse("mailto:someone@example.org?subject=x#f");
        ASSERT_TRUE(url);
        url->set_path(path);
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again) << url->href();
        EXPECT_EQ(again->href(), url->href());
        EXPECT_TRUE(again->has_opaque_path());
        EXPECT_EQ(again->path(), url->path());
        EXPECT_EQ(again->query(), "subject=x");
    }
}

}  // namespace
}  // namespace vn
