// The entry object of authentication: its configuration, the JWT manager,
// and the session, permission and OAuth managers with the revocation list.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_config.hpp"
#include "auth/jwt.hpp"
#include "auth/oauth.hpp"
#include "auth/permission.hpp"
#include "auth/revocation.hpp"
#include "auth/session.hpp"
#include "core/error.hpp"

namespace qelt {

// A part shared behind a read/write lock of its own.
template <class T>
struct QELTLocked {
    template <class... A>
    explicit QELTLocked(A&&... a) : value(std::forward<A>(a)...) {}
    mutable std::shared_mutex lock;
    T value;
};

class QELTAuthModule {
public:
    explicit QELTAuthModule(QELTAuthConfig config, QELTAuthClock clock = system_auth_clock());

    const QELTAuthConfig& config() const { return config_; }
    std::uint64_t jwt_expiry_secs() const { return jwt_manager_->expiry_secs(); }

    // Whether `token` is a valid, unexpired token signed with this module's
    // secret whose claims read back. Never fails: every defect is false.
    bool validate_jwt_token(std::string_view token) const;
    // The claims of a valid token, or why it is not one.
    QELTResult<JWTClaims> decode_jwt_token(std::string_view token) const;

    // A token for `subject` issued now and expiring after the configured
    // lifetime. Errors: "System time error: ...", "JWT encoding failed: ...".
    QELTResult<std::string> generate_test_token(std::string subject, std::vector<std::string> roles,
                                                std::vector<std::string> permissions) const;

    // The parts it owns; none of the token operations uses them.
    const std::shared_ptr<QELTLocked<QELTSessionManager>>& session_manager() const { return session_manager_; }
    const std::shared_ptr<QELTLocked<QELTPermissionManager>>& permission_manager() const { return permission_manager_; }
    const std::shared_ptr<QELTLocked<QELTOAuthManager>>& oauth_manager() const { return oauth_manager_; }
    const std::shared_ptr<JWTRevocationList>& revocation_list() const { return revocation_list_; }

private:
    QELTAuthConfig config_;
    std::shared_ptr<const QELTJWTManager> jwt_manager_;
    std::shared_ptr<QELTLocked<QELTSessionManager>> session_manager_;
    std::shared_ptr<QELTLocked<QELTPermissionManager>> permission_manager_;
    std::shared_ptr<QELTLocked<QELTOAuthManager>> oauth_manager_;
    std::shared_ptr<JWTRevocationList> revocation_list_;
    QELTAuthClock clock_;
};

}  // namespace qelt
