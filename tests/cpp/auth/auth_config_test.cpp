#include "auth/auth_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace qelt {
namespace {

// Sets or clears QELT_JWT_SECRET for one test and puts the old value back.
struct SecretEnv : test::ScopedEnv {
    explicit SecretEnv(const char* value) : test::ScopedEnv("QELT_JWT_SECRET", value) {}
};

bool is_lower_hex_64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TEST(AuthConfig, DefaultTakesTheEnvironmentSecret) {
    SecretEnv env("from the environment");
    auto c = QELTAuthConfig::default_config().value();
    EXPECT_EQ(c.jwt_secret, "from the environment");
    EXPECT_TRUE(c.oauth_providers.empty());
    EXPECT_EQ(c.jwt_expiry_secs, 3600u);
    EXPECT_EQ(c.session_timeout_secs, 1800u);
    EXPECT_TRUE(c.enabled);
    EXPECT_FALSE(c.api_keys_enabled);
    EXPECT_FALSE(c.session_auth_enabled);
}

TEST(AuthConfig, DefaultWithoutEnvironmentSecretIsRandomHex) {
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SecretEnv env(value);
        auto a = QELTAuthConfig::default_config().value();
        auto b = QELTAuthConfig::default_config().value();
        EXPECT_TRUE(is_lower_hex_64(a.jwt_secret)) << a.jwt_secret;
        EXPECT_TRUE(is_lower_hex_64(b.jwt_secret));
        EXPECT_NE(a.jwt_secret, b.jwt_secret);
    }
}

TEST(AuthConfig, WithSecretRefusesTheEmptySecret) {
    auto c = QELTAuthConfig::with_secret("k", 7).value();
    EXPECT_EQ(c.jwt_secret, "k");
    EXPECT_EQ(c.jwt_expiry_secs, 7u);
    EXPECT_EQ(c.session_timeout_secs, 1800u);
    EXPECT_TRUE(c.enabled);
    auto empty = QELTAuthConfig::with_secret("", 7);
    ASSERT_FALSE(empty.ok());
}

}  // namespace
}  // namespace qelt
