// The two built-in OAuth providers. Endpoints and client ids come from the build (CMake cache variables),
// so a test build can never be pointed elsewhere at run time; an empty or all-zero client id means the
// provider has none.
#include "bridge/oauth.h"

#ifndef VARNELO_OAUTH_GOOGLE_AUTHORIZE_URL
#error "the OAuth endpoints are build settings (CMakeLists.txt)"
#endif

namespace vn::bridge {
namespace {

std::optional<std::string> configured(std::string_view value) { return usable_client_id(value); }

}  // namespace

std::optional<std::string> usable_client_id(std::string_view value) {
    // A placeholder of zeros (the nil GUID) is no registration: a sign-in with it would wait for a redirect
    // that never comes.
    bool only_zeros = value.find_first_not_of("0-") == std::string_view::npos;
    if (only_zeros) return std::nullopt;
    return std::string(value);
}

bool oauth_sign_in_offered(const OAuthSetup& setup, std::string_view kind) {
    auto provider = setup.provider(kind);
    return provider && provider->client_id;
}

std::optional<OAuthProvider> oauth_provider(std::string_view kind) {
    if (kind == "google") {
        return OAuthProvider{
            .authorize_endpoint = VARNELO_OAUTH_GOOGLE_AUTHORIZE_URL,
            .token_endpoint = VARNELO_OAUTH_GOOGLE_TOKEN_URL,
            .scope = "openid email https://mail.google.com/",
            .redirect_host = "127.0.0.1",
            .client_id = configured(VARNELO_OAUTH_GOOGLE_CLIENT_ID),
            .client_secret = std::nullopt,
        };
    }
    if (kind == "microsoft") {
        return OAuthProvider{
            .authorize_endpoint = VARNELO_OAUTH_MICROSOFT_AUTHORIZE_URL,
            .token_endpoint = VARNELO_OAUTH_MICROSOFT_TOKEN_URL,
            .scope = "offline_access openid email https://outlook.office.com/IMAP.AccessAsUser.All "
                     "https://outlook.office.com/SMTP.Send",
            .redirect_host = "localhost",
            .client_id = configured(VARNELO_OAUTH_MICROSOFT_CLIENT_ID),
            .client_secret = std::nullopt,
        };
    }
    return std::nullopt;
}

}  // namespace vn::bridge
