// Signed tokens: the claims record, the HS256 key holder and the clock seam.
//
// Tokens are compact JSON Web Tokens signed with HMAC-SHA-256. The bytes we
// write are fixed: header {"typ":"JWT","alg":"HS256"}, claims in the order
// sub, exp, iat, roles, permissions, unpadded base64url. Reading is strict:
// exact base64url, JSON without a repeated top-level key, HS256 only, the signature
// compared in constant time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qelt {

// Where token issue and checks read the time; tests substitute their own.
using QELTAuthClock = std::function<std::chrono::system_clock::time_point()>;
QELTAuthClock system_auth_clock();

// Whole seconds since the Unix epoch; a clock before the epoch is an error
// ("System time error: ...").
QELTResult<std::uint64_t> auth_seconds_since_epoch(std::chrono::system_clock::time_point t);

// Seconds of grace on either side of "exp" and "nbf".
inline constexpr std::uint64_t kJwtLeewaySecs = 60;

struct JWTClaims {
    std::string sub;
    std::uint64_t exp = 0;
    std::uint64_t iat = 0;
    std::vector<std::string> roles;
    std::vector<std::string> permissions;

    // Compact JSON, members in field order. Fails on a text that is not UTF-8.
    QELTResult<std::string> to_json() const;
    // All five keys with their types; other members are skipped, whatever
    // they hold; a repeated top-level key, trailing content and nesting
    // deeper than 128 fail.
    static QELTResult<JWTClaims> from_json(std::string_view text);
};

// Unpadded base64url, and its strict reader (no padding, only the url-safe
// alphabet, unused trailing bits zero).
std::string base64url_encode(std::string_view bytes);
bool base64url_decode(std::string_view text, std::string& out);

class QELTJWTManager {
public:
    QELTJWTManager(std::string secret, std::uint64_t expiry_secs);

    std::uint64_t expiry_secs() const { return expiry_secs_; }

    // The signed compact token for `claims`. Errors: "JWT encoding failed: ...".
    QELTResult<std::string> encode(const JWTClaims& claims) const;

    // Claims for a subject issued at `now`: exp = now + expiry_secs, saturating.
    JWTClaims claims_for(std::string subject, std::vector<std::string> roles, std::vector<std::string> permissions,
                         std::uint64_t now) const;

    // The claims of a token that carries a valid HS256 signature, has not
    // expired at `now` (with the leeway), is not before a numeric "nbf" (with
    // the leeway), and whose payload reads as JWTClaims. Errors: "JWT decoding
    // failed: ...".
    QELTResult<JWTClaims> decode(std::string_view token, std::uint64_t now) const;

private:
    struct Key;  // keeps the crypto library's types out of this header
    std::shared_ptr<const Key> key_;
    std::uint64_t expiry_secs_;
};

}  // namespace qelt
