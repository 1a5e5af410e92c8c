/*
 * Picks the server for this start and reports whether it differs from the remembered one. A server
 * fixed by policy skips the address check below, while a stored text must pass it or the built-in
 * server stays. Start-up wipes the old server's data when `changed` is set, then stores the chosen
 * href.
 */
#include "shell/server_choice.h"

#include "common/ascii.h"
#include "shell/policies.h"

namespace vn::shell {

namespace {

bool is_ipv4(std::string_view host) {
    int parts = 0;
    size_t i = 0;
    // The `<=` gives a trailing dot one more round with an empty part, so "1.2.3.4." is refused
    // rather than counted as four parts.
    while (i <= host.size()) {
        size_t j = host.find('.', i);
        if (j == std::string_view::npos) j = host.size();
        auto part = host.substr(i, j - i);
        if (part.empty() || part.size() > 3) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        ++parts;
        i = j + 1;
    }
    return parts == 4;
}

}  // namespace

std::optional<Url> normalize_server_address(std::string_view address) {
    std::string text(ascii_trim_space(address));
    if (text.find("://") == std::string::npos) text = "https://" + text;
    auto url = Url::parse(text);
    if (!url) return std::nullopt;
    if (url->scheme() != "https" || !url->username().empty() || !url->password().empty()) return std::nullopt;
    if (url->path() != "/" || url->query() || url->fragment()) return std::nullopt;
    if (!url->host() || url->host()->empty()) return std::nullopt;
    const std::string& host = *url->host();
    // A leading '[' marks an IPv6 literal, which has no dot and would fail the domain rules.
    bool ip = host.front() == '[' || is_ipv4(host);
    if (!ip) {
        if (host.find('.') == std::string::npos || host == "localhost" || host.back() == '.' ||
            host.starts_with("varnelo-app-ui."))
            return std::nullopt;
    }
    return *url;
}

ServerChoice choose_server(const Policies& policies, const std::optional<std::string>& stored, const Url& built_in) {
    ServerChoice choice{built_in, false, false};
    if (auto fixed = managed_server_url(policies)) {
        choice.url = *fixed;
        choice.known = true;
    } else if (stored) {
        if (auto normal = normalize_server_address(*stored)) {
            choice.url = *normal;
            choice.known = true;
        }
    }
    choice.changed = choice.known && (!stored || *stored != choice.url.href());
    return choice;
}

}  // namespace vn::shell
