// URLs by the WHATWG URL rules, for every scheme: the special ones (http, https, ws, wss, ftp, file) with
// their hosts and dot segments, the others with an opaque host or an opaque path (mailto:, tel:, about:).
// Host names are mapped by UTS #46 (ICU), default ports dropped, and the serialisation is canonical, so two
// spellings of one URL compare equal. tests/common checks it against an independent implementation.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vn {

class Url {
public:
    // Parses `input`, relative to `base` when given. Errors carry the code "invalid_url".
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    const std::string& scheme() const { return scheme_; }  // lower case, without ':'
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    const std::optional<std::string>& host() const { return host_; }  // serialised (IPv6 in brackets)
    std::optional<std::uint16_t> port() const { return port_; }  // none when absent or the default
    std::uint16_t port_or_default() const;
    const std::string& path() const { return path_; }  // serialised, percent-encoding kept
    const std::optional<std::string>& query() const { return query_; }  // without '?'
    const std::optional<std::string>& fragment() const { return fragment_; }  // without '#'

    bool is_special() const;
    bool has_opaque_path() const { return opaque_path_; }

    // Replace the path / query / fragment (input is encoded as the parser would). On a URL with an opaque
    // path, set_path also encodes what would end or change that path when the href is read again.
    void set_path(std::string_view path);
    void set_query(std::optional<std::string_view> query);
    void set_fragment(std::optional<std::string_view> fragment);

    std::string href() const;             // full serialisation
    std::string origin() const;           // "scheme://host[:port]" for http(s)/ws(s)/ftp, else "null"
    std::string path_and_query() const;   // path, then '?' and the query when present

    bool operator==(const Url& o) const { return href() == o.href(); }

private:
    friend class UrlParser;
    std::string scheme_, username_, password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_, fragment_;
    bool opaque_path_ = false;
};

// Default port of a special scheme, or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-decodes bytes (invalid escapes stay as they are).
std::string percent_decode(std::string_view text);

}  // namespace vn
