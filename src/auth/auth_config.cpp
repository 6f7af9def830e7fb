#include "auth/auth_config.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace qelt {

namespace {

constexpr std::uint64_t kDefaultExpirySecs = 3600;
constexpr std::uint64_t kDefaultSessionTimeoutSecs = 1800;

QELTAuthConfig base(std::string secret, std::uint64_t expiry) {
    QELTAuthConfig c;
    c.jwt_secret = std::move(secret);
    c.jwt_expiry_secs = expiry;
    c.session_timeout_secs = kDefaultSessionTimeoutSecs;
    c.enabled = true;
    return c;
}

}  // namespace

QELTResult<QELTAuthConfig> QELTAuthConfig::default_config() {
    if (const char* env = std::getenv("QELT_JWT_SECRET"); env && *env) return base(env, kDefaultExpirySecs);
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return QELTError::other("Random secret generation failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string secret;
    secret.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        secret.push_back(kHex[b >> 4]);
        secret.push_back(kHex[b & 0xF]);
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return base(std::move(secret), kDefaultExpirySecs);
}

QELTResult<QELTAuthConfig> QELTAuthConfig::with_secret(std::string jwt_secret, std::uint64_t jwt_expiry_secs) {
    if (jwt_secret.empty()) return QELTError::invalid_input("jwt_secret must not be empty");
    return base(std::move(jwt_secret), jwt_expiry_secs);
}

}  // namespace qelt
