#include "auth/jwt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>

#include "auth/auth_module.hpp"

namespace qelt {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Reference tokens made with Python's hmac, hashlib, base64 and json.
constexpr const char* kAliceToken =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."
    "eyJzdWIiOiJhbGljZSIsImV4cCI6MTcwMDAwMzYwMCwiaWF0IjoxNzAwMDAwMDAwLCJyb2xlcyI6WyJhZG1pbiJdLCJwZXJtaXNzaW9ucyI6WyJy"
    "ZWFkOnByb2ZpbGUiLCJ3cml0ZSJdfQ.pnP4iJeEvxTq6kYamTawxFBwaY78oxDfEp5_4L4hUuo";
constexpr const char* kEmptySecretToken =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIiLCJleHAiOjUsImlhdCI6NSwicm9sZXMiOltdLCJwZXJtaXNzaW9ucyI6W119."
    "3fBQrAqxLdpeSbo1mVT8ByHVXqokCZPyOng0s5RYySU";

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(0);
    QELTAuthClock fn() const {
        auto s = secs;
        return [s] { return system_clock::time_point(seconds(s->load())); };
    }
};

QELTAuthConfig config(std::string secret, std::uint64_t expiry) {
    return QELTAuthConfig::with_secret(std::move(secret), expiry).value();
}

TEST(Base64Url, RoundTripsEveryLength) {
    std::string bytes;
    for (int n = 0; n < 40; ++n) {
        std::string out;
        const std::string enc = base64url_encode(bytes);
        EXPECT_EQ(enc.find('='), std::string::npos);
        ASSERT_TRUE(base64url_decode(enc, out)) << enc;
        EXPECT_EQ(out, bytes);
        bytes.push_back(static_cast<char>(n * 37 + 250));  // covers bytes that encode to '-' and '_'
    }
}

TEST(Base64Url, DecodingIsStrict) {
    std::string out;
    EXPECT_TRUE(base64url_decode("QQ", out));
    EXPECT_EQ(out, "A");
    EXPECT_TRUE(base64url_decode("-_8", out));
    EXPECT_TRUE(base64url_decode("QUI", out));
    EXPECT_EQ(out, "AB");
    // Padding, the standard alphabet, an impossible length, stray low bits.
    for (const char* bad : {"QQ==", "QQ=", "a+b/", "Q", "QR", "QUJ", "QU I", "QQ\n", "\xc3\xa9QQ"})
        EXPECT_FALSE(base64url_decode(bad, out)) << bad;
}

TEST(JwtManager, TokenBytesMatchReference) {
    QELTJWTManager m("secret", 3600);
    JWTClaims c{"alice", 1700003600, 1700000000, {"admin"}, {"read:profile", "write"}};
    EXPECT_EQ(m.encode(c).value(), kAliceToken);
    EXPECT_EQ(m.claims_for("alice", {"admin"}, {"read:profile", "write"}, 1700000000).exp, 1700003600u);

    // An empty secret is a zero-length HMAC key.
    QELTJWTManager empty("", 0);
    EXPECT_EQ(empty.encode(empty.claims_for("", {}, {}, 5)).value(), kEmptySecretToken);
    EXPECT_TRUE(empty.decode(kEmptySecretToken, 65).ok());
}

TEST(JwtManager, DecodesReferenceTokenAndRefusesOtherSecrets) {
    QELTJWTManager m("secret", 3600);
    auto c = m.decode(kAliceToken, 1700000000);
    ASSERT_TRUE(c.ok()) << c.error().fmt();
    EXPECT_EQ(c.value().sub, "alice");
    EXPECT_EQ(c.value().roles, std::vector<std::string>{"admin"});
    EXPECT_EQ(c.value().permissions, (std::vector<std::string>{"read:profile", "write"}));
    EXPECT_EQ(c.value().iat, 1700000000u);

    auto other = QELTJWTManager("secreT", 3600).decode(kAliceToken, 1700000000);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().fmt().rfind("JWT decoding failed: ", 0), 0u);
}

TEST(JwtManager, ExpiryHasSixtySecondsOfLeeway) {
    QELTJWTManager m("secret", 3600);
    EXPECT_TRUE(m.decode(kAliceToken, 1700003600 + 60).ok());
    EXPECT_FALSE(m.decode(kAliceToken, 1700003600 + 61).ok());
}

TEST(JwtManager, ExpiryOfHugeLifetimeSaturates) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    QELTJWTManager m("k", max);
    JWTClaims c = m.claims_for("s", {}, {}, 1700000000);
    EXPECT_EQ(c.exp, max);
    auto token = m.encode(c);
    ASSERT_TRUE(token.ok());
    EXPECT_TRUE(m.decode(token.value(), 1700000000).ok());
}

TEST(JwtManager, TextThatIsNotUtf8FailsEncoding) {
    QELTJWTManager m("k", 10);
    for (auto c : {JWTClaims{"\xff", 1, 1, {}, {}}, JWTClaims{"s", 1, 1, {"ok", "\xc3"}, {}},
                   JWTClaims{"s", 1, 1, {}, {"\xed\xa0\x80"}}}) {
        auto token = m.encode(c);
        ASSERT_FALSE(token.ok());
        EXPECT_EQ(token.error().fmt().rfind("JWT encoding failed: ", 0), 0u) << token.error().fmt();
    }
}

TEST(JwtClaims, JsonIsCompactInFieldOrderWithEscapes) {
    JWTClaims c{"a\"b\\c\n\x01\x7f/é", 2, 1, {}, {"x"}};
    EXPECT_EQ(c.to_json().value(),
              "{\"sub\":\"a\\\"b\\\\c\\n\\u0001\x7f/é\",\"exp\":2,\"iat\":1,\"roles\":[],\"permissions\":[\"x\"]}");
    auto back = JWTClaims::from_json(c.to_json().value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().sub, c.sub);
}

TEST(JwtClaims, ReadingIsStrict) {
    const std::string ok_body = R"("sub":"s","exp":2,"iat":1,"roles":["r"],"permissions":[])";
    EXPECT_TRUE(JWTClaims::from_json("{" + ok_body + "}").ok());
    // Other members are skipped, whatever they hold, repeated keys inside them included.
    EXPECT_TRUE(JWTClaims::from_json("{" + ok_body + R"(,"aud":{"x":[1,{"y":null}]},"nbf":"soon"})").ok());
    EXPECT_TRUE(JWTClaims::from_json("{" + ok_body + R"(,"x":{"a":1,"a":2}})").ok());
    EXPECT_TRUE(JWTClaims::from_json("{" + ok_body + R"(,"x":[{"y":{"a":[],"\u0061":{}}}]})").ok());
    EXPECT_TRUE(
        JWTClaims::from_json(R"({"permissions":[],"roles":[],"iat":0,"exp":18446744073709551615,"sub":""})").ok());
    EXPECT_TRUE(JWTClaims::from_json(" {" + ok_body + "} \n").ok());
    auto escaped = JWTClaims::from_json(
        R"({"s\u0075b":"\ud83d\ude00\u00e9\/\n","exp":2,"iat":1,"roles":["\"\\"],"permissions":[],"x":[1.5e3,-0,true,false,null]})");
    ASSERT_TRUE(escaped.ok()) << escaped.error().fmt();
    EXPECT_EQ(escaped.value().sub, "\xf0\x9f\x98\x80\xc3\xa9/\n");
    EXPECT_EQ(escaped.value().roles, std::vector<std::string>{"\"\\"});

    const std::string deep = std::string(200, '[') + std::string(200, ']');
    for (const std::string& bad : {
             std::string("{") + ok_body + ",\"sub\":\"t\"}",    // duplicate key
             std::string("{") + ok_body + ",\"x\":1,\"x\":2}",  // duplicate of a skipped member
             std::string("{") + ok_body + "}{}",                // trailing content
             std::string("{") + ok_body + ",\"deep\":" + deep + "}",
             std::string(R"({"sub":"s","exp":2,"iat":1,"roles":["r"]})"),
             std::string(R"({"sub":"s","exp":"2","iat":1,"roles":[],"permissions":[]})"),
             std::string(R"({"sub":"s","exp":-2,"iat":1,"roles":[],"permissions":[]})"),
             std::string(R"({"sub":"s","exp":2.5,"iat":1,"roles":[],"permissions":[]})"),
             std::string(R"({"sub":"s","exp":18446744073709551616,"iat":1,"roles":[],"permissions":[]})"),
             std::string(R"({"sub":1,"exp":2,"iat":1,"roles":[],"permissions":[]})"),
             std::string(R"({"sub":"s","exp":2,"iat":1,"roles":[["r"]],"permissions":[]})"),
             std::string(R"({"sub":"s","exp":2,"iat":1,"roles":"r","permissions":[]})"),
             std::string(R"({"sub":"s","exp":2,"iat":1,"roles":[],"permissions":[null]})"),
             std::string(R"(["sub"])"),
             std::string("{") + ok_body + R"(,"s\u0075b":"t"})",  // duplicate once unescaped
             std::string("{") + ok_body + R"(,"x":"\ud800"})",    // lone surrogate
             std::string("{") + ok_body + R"(,"x":"\udc00\ud800"})",
             std::string("{") + ok_body + ",\"x\":\"\xff\"}",  // not UTF-8
             std::string("{") + ok_body + ",\"x\":\"a\tb\"}",  // raw control character
             std::string("{") + ok_body + R"(,"x":"\q"})",
             std::string("{") + ok_body + R"(,"x":01})",
             std::string("{") + ok_body + R"(,"x":1.})",
             std::string("{") + ok_body + R"(,"x":-})",
             std::string("{") + ok_body + R"(,"x":1e})",
             std::string("{") + ok_body + R"(,"x":+1})",
             std::string("{") + ok_body + R"(,"x":NaN})",
             std::string("{") + ok_body + R"(,"x":tru})",
             std::string("{") + ok_body + R"(,"x":[1,]})",
             std::string("{") + ok_body + R"(,})",
             std::string("{") + ok_body,
             std::string(""),
         }) {
        EXPECT_FALSE(JWTClaims::from_json(bad).ok()) << bad;
    }
}

TEST(JwtClaims, RepeatedKeyFoundAmongManyMembers) {
    std::string many;
    for (int i = 0; i < 20000; ++i) many += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    const std::string ok_body = R"("sub":"s","exp":2,"iat":1,"roles":["r"],"permissions":[])";
    EXPECT_TRUE(JWTClaims::from_json("{" + ok_body + many + "}").ok());
    for (const char* repeated :
         {R"("k0":0)", R"("k19999":0)", R"("k\u0031":0)", R"("sub":"t")", R"("permissions":[])"}) {
        EXPECT_FALSE(JWTClaims::from_json("{" + ok_body + many + "," + repeated + "}").ok()) << repeated;
        EXPECT_FALSE(JWTClaims::from_json("{" + std::string(repeated) + "," + ok_body + many + "}").ok()) << repeated;
    }
}

TEST(AuthModule, ZeroLifetimeTokenLastsOnlyTheLeeway) {
    ManualClock clock;
    clock.secs->store(1700000000);
    QELTAuthModule module(config("s3cret", 0), clock.fn());
    auto token = module.generate_test_token("bob", {"user"}, {});
    ASSERT_TRUE(token.ok());
    auto claims = module.decode_jwt_token(token.value());
    ASSERT_TRUE(claims.ok());
    EXPECT_EQ(claims.value().exp, claims.value().iat);
    EXPECT_TRUE(module.validate_jwt_token(token.value()));
    clock.secs->store(1700000000 + 60);
    EXPECT_TRUE(module.validate_jwt_token(token.value()));
    clock.secs->store(1700000000 + 61);
    EXPECT_FALSE(module.validate_jwt_token(token.value()));
}

TEST(AuthModule, ClockBeforeEpochFailsIssueOnly) {
    QELTAuthModule module(config("s3cret", 3600),
                          [] { return system_clock::time_point(-std::chrono::milliseconds(1)); });
    auto token = module.generate_test_token("bob", {}, {});
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().fmt().rfind("System time error: ", 0), 0u) << token.error().fmt();
    // Checking reads such a clock as second 0 and still answers.
    QELTAuthModule issuer(config("s3cret", 3600), [] { return system_clock::time_point(seconds(10)); });
    EXPECT_TRUE(module.validate_jwt_token(issuer.generate_test_token("bob", {}, {}).value()));
}

TEST(AuthModule, TokenValidatesOnAnyModuleWithTheSameSecret) {
    QELTAuthModule a(config("shared", 60));
    QELTAuthModule b(config("shared", 999));
    QELTAuthModule c(config("shared!", 60));
    const std::string token = a.generate_test_token("", {}, {}).value();
    EXPECT_TRUE(a.validate_jwt_token(token));
    EXPECT_TRUE(b.validate_jwt_token(token));
    EXPECT_FALSE(c.validate_jwt_token(token));
}

TEST(AuthModule, OwnsItsManagers) {
    QELTAuthConfig cfg = config("x", 10);
    cfg.session_timeout_secs = 42;
    QELTAuthModule m(cfg);
    EXPECT_EQ(m.session_manager()->value.timeout_secs(), 42u);
    EXPECT_EQ(m.session_manager()->value.max_sessions_per_user(), 5u);
    EXPECT_EQ(m.permission_manager()->value.role_ids(), (std::vector<std::string>{"admin", "user"}));
    EXPECT_TRUE(m.oauth_manager()->value.list_providers().value().empty());
    ASSERT_NE(m.oauth_manager()->value.token_store(), nullptr);
    EXPECT_EQ(m.revocation_list()->size(), 0u);
    EXPECT_EQ(m.jwt_expiry_secs(), 10u);
}

}  // namespace
}  // namespace qelt
