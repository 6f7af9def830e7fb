// The token decoder: any text is refused or accepted without harm, and a
// token it accepts carries claims that survive their own JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/jwt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const qelt::QELTJWTManager manager("fuzz-secret", 3600);

    // Signed tokens around the input's claims reach the payload reader; the
    // raw input itself exercises the splitting, base64url and header checks.
    (void)manager.decode(text, 1'700'000'000);
    const auto signed_token = [&] {
        const auto claims = qelt::JWTClaims::from_json(text);
        if (!claims.ok()) return std::string();
        const auto json = claims.value().to_json();
        if (!json.ok()) return std::string();
        const auto again = qelt::JWTClaims::from_json(json.value());
        if (!again.ok() || again.value().to_json().value() != json.value()) std::abort();
        const auto token = manager.encode(claims.value());
        return token.ok() ? token.value() : std::string();
    }();
    if (!signed_token.empty()) (void)manager.decode(signed_token, 1'700'000'000);

    std::string raw;
    if (qelt::base64url_decode(text, raw) && qelt::base64url_encode(raw) != text) std::abort();
    return 0;
}
