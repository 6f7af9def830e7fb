#include "auth/auth_module.hpp"

#include "cache/backends/memory_cache.hpp"

namespace qelt {

QELTAuthModule::QELTAuthModule(QELTAuthConfig config, QELTAuthClock clock)
    : config_(std::move(config)),
      jwt_manager_(std::make_shared<const QELTJWTManager>(config_.jwt_secret, config_.jwt_expiry_secs)),
      session_manager_(std::make_shared<QELTLocked<QELTSessionManager>>(config_.session_timeout_secs)),
      permission_manager_(std::make_shared<QELTLocked<QELTPermissionManager>>()),
      oauth_manager_(std::make_shared<QELTLocked<QELTOAuthManager>>(std::make_shared<QELTMemoryCache>())),
      revocation_list_(std::make_shared<JWTRevocationList>()),
      clock_(std::move(clock)) {}

QELTResult<JWTClaims> QELTAuthModule::decode_jwt_token(std::string_view token) const {
    // A clock before the epoch reads as second 0 here: checking must not fail.
    auto now = auth_seconds_since_epoch(clock_());
    return jwt_manager_->decode(token, now.ok() ? now.value() : 0);
}

bool QELTAuthModule::validate_jwt_token(std::string_view token) const { return decode_jwt_token(token).ok(); }

QELTResult<std::string> QELTAuthModule::generate_test_token(std::string subject, std::vector<std::string> roles,
                                                            std::vector<std::string> permissions) const {
    auto now = auth_seconds_since_epoch(clock_());
    if (!now.ok()) return now.error();
    return jwt_manager_->encode(
        jwt_manager_->claims_for(std::move(subject), std::move(roles), std::move(permissions), now.value()));
}

}  // namespace qelt
