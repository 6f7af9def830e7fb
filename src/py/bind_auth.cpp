// Authentication: the auth module and its configuration, the JWT manager,
// the session and permission managers with their records, the OAuth manager
// with its records, and the revocation list.
#include "auth/auth_config.hpp"
#include "auth/auth_module.hpp"
#include "auth/jwt.hpp"
#include "auth/oauth.hpp"
#include "auth/permission.hpp"
#include "auth/revocation.hpp"
#include "auth/session.hpp"
#include "cache/backends/memory_cache.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

// Handles: copies share one manager.
using PySessionManager = Shared<QELTSessionManager>;
using PyPermissionManager = Shared<QELTPermissionManager>;
using PyOAuthManager = Shared<QELTOAuthManager>;

// ---- QELTAuthConfig

QELTAuthConfig config_default() { return unwrap(QELTAuthConfig::default_config()); }
QELTAuthConfig config_with_secret(std::string jwt_secret, std::uint64_t jwt_expiry_secs) {
    auto config = QELTAuthConfig::with_secret(std::move(jwt_secret), jwt_expiry_secs);
    if (!config.ok()) raise(PyExc_ValueError, config.error().text());
    return std::move(config).value();
}

// ---- QELTAuthModule

QELTAuthModule make_module(QELTAuthConfig config) { return QELTAuthModule(std::move(config)); }
QELTAuthConfig module_config(const QELTAuthModule& m) { return m.config(); }
std::uint64_t module_session_timeout(const QELTAuthModule& m) { return m.config().session_timeout_secs; }
bool module_enabled(const QELTAuthModule& m) { return m.config().enabled; }
bool module_api_keys_enabled(const QELTAuthModule& m) { return m.config().api_keys_enabled; }
bool module_session_auth_enabled(const QELTAuthModule& m) { return m.config().session_auth_enabled; }
std::vector<std::string> module_oauth_providers(const QELTAuthModule& m) { return m.config().oauth_providers; }
std::string module_generate_test_token(const QELTAuthModule& m, std::string subject, std::vector<std::string> roles,
                                       std::vector<std::string> permissions) {
    return unwrap(m.generate_test_token(std::move(subject), std::move(roles), std::move(permissions)));
}

// ---- QELTSessionManager: the session operations are not offered yet.

PySessionManager make_session_manager(std::uint64_t timeout_secs) {
    return {std::make_shared<QELTSessionManager>(timeout_secs)};
}
void session_create(PySessionManager&, std::string, std::optional<std::string>, std::optional<std::string>) {
    raise_runtime("Async session creation not supported from Python yet");
}
void session_get(PySessionManager&, std::string) {
    raise_runtime("Async session retrieval not supported from Python yet");
}

// ---- QELTPermissionManager: likewise.

PyPermissionManager make_permission_manager() { return {std::make_shared<QELTPermissionManager>()}; }
void permission_create(PyPermissionManager&, QELTPermission) {
    raise_runtime("Async permission creation not supported from Python yet");
}
void role_create(PyPermissionManager&, QELTRole) { raise_runtime("Async role creation not supported from Python yet"); }
void role_assign(PyPermissionManager&, std::string, std::string) {
    raise_runtime("Async role assignment not supported from Python yet");
}
void permission_check(PyPermissionManager&, std::string, std::string) {
    raise_runtime("Async permission checking not supported from Python yet");
}

// ---- QELTOAuthManager: each call runs through the per-call runtime; a
// runtime that cannot be built, and an operation's error, raise RuntimeError
// with the bare text.

template <class F>
auto oauth_call(F&& body) {
    auto outcome = block_on_new_runtime(std::forward<F>(body));
    if (!outcome.ok()) raise_runtime(outcome.failure());
    return unwrap(std::move(outcome.value()));
}

PyOAuthManager make_oauth_manager() {
    return {std::make_shared<QELTOAuthManager>(std::make_shared<QELTMemoryCache>())};
}
bool oauth_register(PyOAuthManager& self, QELTOAuthProvider provider) {
    return oauth_call([&] { return self.part->register_provider(std::move(provider)); });
}
std::optional<QELTOAuthProvider> oauth_get_provider(PyOAuthManager& self, std::string provider_id) {
    return oauth_call([&] { return self.part->get_provider(provider_id); });
}
std::optional<std::string> oauth_auth_url(PyOAuthManager& self, std::string provider_id, std::string state) {
    return oauth_call([&] { return self.part->get_auth_url(provider_id, state); });
}
std::optional<QELTOAuthToken> oauth_exchange(PyOAuthManager& self, std::string provider_id, std::string code,
                                             std::string redirect_uri) {
    return oauth_call([&] { return self.part->exchange_code_for_token(provider_id, code, redirect_uri); });
}
std::optional<QELTOAuthUserInfo> oauth_user_info(PyOAuthManager& self, std::string provider_id,
                                                 std::string access_token) {
    return oauth_call([&] { return self.part->get_user_info(provider_id, access_token); });
}
std::optional<QELTOAuthToken> oauth_refresh(PyOAuthManager& self, std::string provider_id, std::string refresh_token) {
    return oauth_call([&] { return self.part->refresh_token(provider_id, refresh_token); });
}
bool oauth_revoke(PyOAuthManager& self, std::string provider_id, std::string access_token) {
    return oauth_call([&] { return self.part->revoke_token(provider_id, access_token); });
}
std::vector<QELTOAuthProvider> oauth_list(PyOAuthManager& self) {
    return oauth_call([&] { return self.part->list_providers(); });
}
bool oauth_disable(PyOAuthManager& self, std::string provider_id) {
    return oauth_call([&] { return self.part->disable_provider(provider_id); });
}
bool oauth_enable(PyOAuthManager& self, std::string provider_id) {
    return oauth_call([&] { return self.part->enable_provider(provider_id); });
}

void define(TypeRegistry& reg) {
    // Records Python receives or passes on but never builds.
    reg.add(Class<QELTPermission>("QELTPermission", "A permission, named \"resource:action\".").finish());
    reg.add(Class<QELTRole>("QELTRole", "A role: a set of permission names; \"*\" grants every permission.").finish());
    reg.add(Class<QELTOAuthToken>("QELTOAuthToken", "A token response of an OAuth provider.").finish());
    reg.add(
        Class<QELTOAuthUserInfo>("QELTOAuthUserInfo", "A user's profile as an OAuth provider reports it.").finish());
    // Handed out by the OAuth manager; not an attribute of any module.
    Class<QELTOAuthProvider>("QELTOAuthProvider", "An OAuth identity provider.").finish();
    reg.add(
        Class<JWTRevocationList>("JWTRevocationList", "Stores of revoked tokens, safe for concurrent use.").finish());

    reg.add(Class<QELTAuthConfig>(
                "QELTAuthConfig",
                "Configuration of the auth module: the JWT signing secret, token lifetime, session timeout and "
                "switches.\n\nThe secret comes from the environment variable QELT_JWT_SECRET or is generated at "
                "random when that variable is unset (see default_config).")
                .static_method<&config_default>(
                    "default_config()\n--\n\nA configuration whose secret is QELT_JWT_SECRET when it is set and not "
                    "empty, otherwise 32 random bytes as 64 hex characters; tokens live 3600 s, sessions 1800 s.")
                .static_method<&config_with_secret>(
                    "py_new_with_secret(jwt_secret, jwt_expiry_secs)\n--\n\nA configuration with the given secret "
                    "(not empty) and token lifetime in seconds; sessions time out after 1800 s.")
                .finish());

    reg.add(Class<QELTJWTManager>("QELTJWTManager",
                                  "QELTJWTManager(secret, expiry_secs)\n--\n\nHS256 signing and verification keys "
                                  "made from a secret, and the lifetime of issued tokens.")
                .init<std::string, std::uint64_t>()
                .finish());

    reg.add(Class<QELTAuthModule>(
                "QELTAuthModule",
                "QELTAuthModule(config)\n--\n\nAuthentication: issues and checks HS256 JSON Web Tokens and owns "
                "the session, permission and OAuth managers.")
                .init<&make_module>()
                .readonly<&module_config>("config", "A copy of the module's configuration.")
                .readonly<&QELTAuthModule::jwt_expiry_secs>("jwt_expiry_secs", "Lifetime of issued tokens, in seconds.")
                .readonly<&module_session_timeout>("session_timeout_secs", "Session timeout, in seconds.")
                .readonly<&module_enabled>("is_enabled", "Whether authentication is switched on.")
                .readonly<&module_api_keys_enabled>("is_api_keys_enabled", "Whether API keys are switched on.")
                .readonly<&module_session_auth_enabled>("is_session_auth_enabled",
                                                        "Whether session authentication is switched on.")
                .readonly<&module_oauth_providers>("oauth_providers", "Names of the configured OAuth providers.")
                .method<&QELTAuthModule::validate_jwt_token>(
                    "validate_jwt_token($self, token)\n--\n\nTrue when the token carries a valid HS256 signature "
                    "under this module's secret, has not expired (60 s leeway) and holds the expected claims.")
                .method<&module_generate_test_token>(
                    "generate_test_token($self, subject, roles, permissions)\n--\n\nA signed token for the subject "
                    "with the given roles and permissions, expiring after jwt_expiry_secs.")
                .finish());

    reg.add(Class<PySessionManager>("QELTSessionManager",
                                    "QELTSessionManager(timeout_secs)\n--\n\nSession store with a timeout and a "
                                    "per-user limit of 5 sessions. Its session operations are not available "
                                    "from Python yet.")
                .init<&make_session_manager>()
                .method<&session_create>(
                    "create_session($self, _user_id, _ip_address, _user_agent)\n--\n\nCreates a session.")
                .method<&session_get>("get_session($self, _session_id)\n--\n\nThe session with this id.")
                .method<&QELTSessionManager::timeout_secs>("get_timeout($self)\n--\n\nThe session timeout, in seconds.")
                .finish());

    reg.add(Class<PyPermissionManager>(
                "QELTPermissionManager",
                "QELTPermissionManager()\n--\n\nRole-based access control over permissions, roles and the roles "
                "of users, with the built-in roles \"admin\" and \"user\". Its operations are not available "
                "from Python yet.")
                .init<&make_permission_manager>()
                .method<&permission_create>("create_permission($self, _permission)\n--\n\nAdds a permission.")
                .method<&role_create>("create_role($self, _role)\n--\n\nAdds a role.")
                .method<&role_assign>("assign_role_to_user($self, _user_id, _role_id)\n--\n\nGives a user a role.")
                .method<&permission_check>(
                    "has_permission($self, _user_id, _permission_id)\n--\n\nWhether a user holds a permission.")
                .finish());

    reg.add(Class<PyOAuthManager>("QELTOAuthManager",
                                  "QELTOAuthManager()\n--\n\nRegistry of OAuth identity providers and their "
                                  "authorisation URLs.")
                .init<&make_oauth_manager>()
                .method<&oauth_register>(
                    "register_provider($self, provider)\n--\n\nStores a provider under its id, replacing any "
                    "earlier one.")
                .method<&oauth_get_provider>("get_provider($self, provider_id)\n--\n\nA copy of the provider, or "
                                             "None.")
                .method<&oauth_auth_url>(
                    "get_auth_url($self, provider_id, state)\n--\n\nThe authorisation URL of an enabled provider, "
                    "or None.")
                .method<&oauth_exchange>(
                    "exchange_code_for_token($self, provider_id, code, redirect_uri)\n--\n\nExchanges an "
                    "authorisation code for a token.")
                .method<&oauth_user_info>("get_user_info($self, provider_id, access_token)\n--\n\nThe user's "
                                          "profile.")
                .method<&oauth_refresh>("refresh_token($self, provider_id, refresh_token)\n--\n\nA fresh token.")
                .method<&oauth_revoke>("revoke_token($self, provider_id, access_token)\n--\n\nRevokes a token.")
                .method<&oauth_list>("list_providers($self)\n--\n\nCopies of every registered provider.")
                .method<&oauth_disable>(
                    "disable_provider($self, provider_id)\n--\n\nSwitches a provider off; False when unknown.")
                .method<&oauth_enable>(
                    "enable_provider($self, provider_id)\n--\n\nSwitches a provider on; False when unknown.")
                .finish());
}

}  // namespace

QELT_PY_AREA(auth, 140, define);

}  // namespace qelt::py
