// The OAuth provider registry and its authorisation URL. The operations that
// would talk to a provider fail with one fixed error: there is no HTTP client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.hpp"
#include "core/error.hpp"
#include "core/lock.hpp"
#include "core/seeded_hash.hpp"

namespace qelt {

struct QELTOAuthProvider {
    std::string id;
    std::string provider_name;
    std::string client_id;
    std::string client_secret;
    std::string auth_url;
    std::string token_url;
    std::string user_info_url;
    std::vector<std::string> scopes;
    bool enabled = false;
};

struct QELTOAuthToken {
    std::string access_token;
    std::string token_type;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;
    std::optional<std::uint64_t> expires_in;  // seconds
};

struct QELTOAuthUserInfo {
    std::string id;
    std::string email;
    std::string name;
    std::optional<std::string> picture;
    std::optional<std::string> locale;
};

// Where providers send the user back after login.
inline constexpr std::string_view kOAuthCallbackUrl = "http://localhost:8080/auth/callback";
// The error of every operation that needs an HTTP client.
inline constexpr std::string_view kOAuthNoHttpClient =
    "HTTP client is not enabled. Enable the 'http_client' feature to use OAuth functionality.";

// `text` with every byte outside RFC 3986's unreserved set as %XX.
std::string percent_encode_query_value(std::string_view text);

// The authorisation URL of `provider` for `state`: the provider's auth_url
// with client_id, redirect_uri, response_type, scope and state added to its
// query (before any fragment); values are percent-encoded, scopes joined by
// an encoded space.
std::string build_oauth_auth_url(const QELTOAuthProvider& provider, std::string_view state);

class QELTOAuthManager {
public:
    explicit QELTOAuthManager(std::shared_ptr<QELTCache> cache);

    // Stores the provider under its id, replacing any earlier record. Always true.
    QELTResult<bool> register_provider(QELTOAuthProvider provider);
    QELTResult<std::optional<QELTOAuthProvider>> get_provider(std::string_view provider_id) const;
    // None for an unknown or disabled provider.
    QELTResult<std::optional<std::string>> get_auth_url(std::string_view provider_id, std::string_view state) const;
    QELTResult<std::optional<QELTOAuthToken>> exchange_code_for_token(std::string_view provider_id,
                                                                      std::string_view code,
                                                                      std::string_view redirect_uri) const;
    QELTResult<std::optional<QELTOAuthUserInfo>> get_user_info(std::string_view provider_id,
                                                               std::string_view access_token) const;
    QELTResult<std::optional<QELTOAuthToken>> refresh_token(std::string_view provider_id,
                                                            std::string_view refresh_token) const;
    QELTResult<bool> revoke_token(std::string_view provider_id, std::string_view access_token) const;
    // Copies of every record, in no defined order.
    QELTResult<std::vector<QELTOAuthProvider>> list_providers() const;
    // Whether the id was found.
    QELTResult<bool> disable_provider(std::string_view provider_id);
    QELTResult<bool> enable_provider(std::string_view provider_id);

    const std::shared_ptr<QELTCache>& token_store() const { return cache_; }

private:
    QELTResult<bool> set_enabled(std::string_view provider_id, bool enabled, std::string_view context);

    RwLock<QELTSeededMap<QELTOAuthProvider>> providers_;
    std::shared_ptr<QELTCache> cache_;  // the token store; kept, not used yet
};

}  // namespace qelt
