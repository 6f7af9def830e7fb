// The auth module's configuration record and the two ways to make one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qelt {

struct QELTAuthConfig {
    std::string jwt_secret;  // its UTF-8 bytes are the HMAC key; never shown in texts
    std::vector<std::string> oauth_providers;
    std::uint64_t jwt_expiry_secs = 0;
    std::uint64_t session_timeout_secs = 0;
    bool enabled = false;
    bool api_keys_enabled = false;
    bool session_auth_enabled = false;

    // The secret of QELT_JWT_SECRET when set and not empty, otherwise 32
    // random bytes as 64 lower-case hex characters; tokens live an hour.
    static QELTResult<QELTAuthConfig> default_config();
    // The given secret (which must not be empty) and token lifetime.
    static QELTResult<QELTAuthConfig> with_secret(std::string jwt_secret, std::uint64_t jwt_expiry_secs);
};

}  // namespace qelt
