#include "auth/oauth.hpp"

namespace qelt {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

QELTError no_http_client() { return QELTError::other(std::string(kOAuthNoHttpClient)); }

}  // namespace

std::string percent_encode_query_value(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string build_oauth_auth_url(const QELTOAuthProvider& provider, std::string_view state) {
    const std::string_view auth_url = provider.auth_url;
    const std::size_t hash = auth_url.find('#');
    const std::string_view head = auth_url.substr(0, hash);
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : auth_url.substr(hash);

    std::string url(head);
    // Extend a query the endpoint already has instead of starting a second one.
    url.push_back(head.find('?') == std::string_view::npos ? '?' : '&');
    url += "client_id=";
    url += percent_encode_query_value(provider.client_id);
    url += "&redirect_uri=";
    url += kOAuthCallbackUrl;
    url += "&response_type=code&scope=";
    for (std::size_t i = 0; i < provider.scopes.size(); ++i) {
        if (i) url += "%20";
        url += percent_encode_query_value(provider.scopes[i]);
    }
    url += "&state=";
    url += percent_encode_query_value(state);
    url += fragment;
    return url;
}

QELTOAuthManager::QELTOAuthManager(std::shared_ptr<QELTCache> cache) : cache_(std::move(cache)) {}

QELTResult<bool> QELTOAuthManager::register_provider(QELTOAuthProvider provider) {
    auto map = providers_.write_safe("providers for register_provider");
    if (!map) return QELTError::from_lock(map.error());
    std::string id = provider.id;
    (**map).insert_or_assign(std::move(id), std::move(provider));
    return true;
}

QELTResult<std::optional<QELTOAuthProvider>> QELTOAuthManager::get_provider(std::string_view provider_id) const {
    auto map = providers_.read_safe("providers for get_provider");
    if (!map) return QELTError::from_lock(map.error());
    auto it = (**map).find(std::string(provider_id));
    if (it == (**map).end()) return std::optional<QELTOAuthProvider>{};
    return std::optional<QELTOAuthProvider>{it->second};
}

QELTResult<std::optional<std::string>> QELTOAuthManager::get_auth_url(std::string_view provider_id,
                                                                      std::string_view state) const {
    auto map = providers_.read_safe("providers for get_auth_url");
    if (!map) return QELTError::from_lock(map.error());
    auto it = (**map).find(std::string(provider_id));
    if (it == (**map).end() || !it->second.enabled) return std::optional<std::string>{};
    return std::optional<std::string>{build_oauth_auth_url(it->second, state)};
}

QELTResult<std::optional<QELTOAuthToken>> QELTOAuthManager::exchange_code_for_token(std::string_view, std::string_view,
                                                                                    std::string_view) const {
    return no_http_client();
}

QELTResult<std::optional<QELTOAuthUserInfo>> QELTOAuthManager::get_user_info(std::string_view, std::string_view) const {
    return no_http_client();
}

QELTResult<std::optional<QELTOAuthToken>> QELTOAuthManager::refresh_token(std::string_view, std::string_view) const {
    return no_http_client();
}

QELTResult<bool> QELTOAuthManager::revoke_token(std::string_view, std::string_view) const { return no_http_client(); }

QELTResult<std::vector<QELTOAuthProvider>> QELTOAuthManager::list_providers() const {
    auto map = providers_.read_safe("providers for list_providers");
    if (!map) return QELTError::from_lock(map.error());
    std::vector<QELTOAuthProvider> out;
    out.reserve((**map).size());
    for (const auto& [_, p] : **map) out.push_back(p);
    return out;
}

QELTResult<bool> QELTOAuthManager::set_enabled(std::string_view provider_id, bool enabled, std::string_view context) {
    auto map = providers_.write_safe(context);
    if (!map) return QELTError::from_lock(map.error());
    auto it = (**map).find(std::string(provider_id));
    if (it == (**map).end()) return false;
    it->second.enabled = enabled;
    return true;
}

QELTResult<bool> QELTOAuthManager::disable_provider(std::string_view provider_id) {
    return set_enabled(provider_id, false, "providers for disable_provider");
}

QELTResult<bool> QELTOAuthManager::enable_provider(std::string_view provider_id) {
    return set_enabled(provider_id, true, "providers for enable_provider");
}

}  // namespace qelt
