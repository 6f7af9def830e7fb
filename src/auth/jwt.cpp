#include "auth/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "fs/path_text.hpp"

namespace qelt {

namespace {

using json = nlohmann::json;

constexpr std::string_view kEncodingFailed = "JWT encoding failed: ";
constexpr std::string_view kDecodingFailed = "JWT decoding failed: ";
constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kSignatureLen = 32;

// Every token we issue starts with this header.
constexpr std::string_view kHeaderJson = R"({"typ":"JWT","alg":"HS256"})";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

QELTError encoding_error(std::string_view why) {
    return QELTError::other(std::string(kEncodingFailed) + std::string(why));
}
QELTError decoding_error(std::string_view why) {
    return QELTError::other(std::string(kDecodingFailed) + std::string(why));
}

// ---- JSON writing

// Appends `s` as a JSON string: quote, backslash and control characters
// escaped (short forms where JSON has them, else lower-case \u00xx), all
// other text as raw UTF-8.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

bool append_string_array(std::string& out, const std::vector<std::string>& items) {
    out.push_back('[');
    bool first = true;
    for (const auto& s : items) {
        if (!is_valid_utf8(s)) return false;
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, s);
    }
    out.push_back(']');
    return true;
}

// ---- JSON reading: the members of one top-level object that a caller asks
// for, with the strict rules (no duplicate keys at any depth, depth cap).

struct Member {
    enum class Kind { Absent, Null, Bool, Unsigned, Negative, Float, String, Array, Object };
    Kind kind = Kind::Absent;
    std::uint64_t u = 0;
    double f = 0.0;
    std::string text;
    std::vector<std::string> strings;  // an array's string elements
    bool all_strings = true;           // false once an array holds a non-string
};

class TopLevelSax {
public:
    TopLevelSax(const std::string_view* names, Member* members, std::size_t count)
        : names_(names), members_(members), count_(count) {}

    bool null() {
        return scalar([](Member& m) { m.kind = Member::Kind::Null; }, false);
    }
    bool boolean(bool) {
        return scalar([](Member& m) { m.kind = Member::Kind::Bool; }, false);
    }
    bool number_integer(std::int64_t v) {
        // Only "-0" reaches here without being negative.
        return scalar(
            [v](Member& m) {
                if (v >= 0) {
                    m.kind = Member::Kind::Unsigned;
                    m.u = static_cast<std::uint64_t>(v);
                } else {
                    m.kind = Member::Kind::Negative;
                    m.f = static_cast<double>(v);
                }
            },
            false);
    }
    bool number_unsigned(std::uint64_t v) {
        return scalar(
            [v](Member& m) {
                m.kind = Member::Kind::Unsigned;
                m.u = v;
            },
            false);
    }
    bool number_float(double v, const std::string&) {
        return scalar(
            [v](Member& m) {
                m.kind = Member::Kind::Float;
                m.f = v;
            },
            false);
    }
    bool string(std::string& s) {
        if (in_member_array()) {
            array_target_->strings.push_back(std::move(s));
            return true;
        }
        return scalar(
            [&s](Member& m) {
                m.kind = Member::Kind::String;
                m.text = std::move(s);
            },
            true);
    }
    bool binary(json::binary_t&) { return fail("unexpected binary value"); }

    bool start_object(std::size_t) {
        if (stack_.empty()) {
            stack_.push_back({true, {}});
            return true;
        }
        if (!nested_value(Member::Kind::Object)) return false;
        return push(true);
    }
    bool key(std::string& k) {
        auto& keys = stack_.back().keys;
        for (const auto& seen : keys)
            if (seen == k) return fail("duplicate key `" + k + "`");
        if (stack_.size() == 1) {
            target_ = nullptr;
            for (std::size_t i = 0; i < count_; ++i)
                if (names_[i] == k) target_ = &members_[i];
        }
        keys.push_back(std::move(k));
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (stack_.empty()) return fail("expected a JSON object");
        Member* t = stack_.size() == 1 ? target_ : nullptr;
        if (!nested_value(Member::Kind::Array)) return false;
        if (t) array_target_ = t;
        return push(false);
    }
    bool end_array() {
        stack_.pop_back();
        if (stack_.size() == 1) array_target_ = nullptr;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (error_.empty()) error_ = e.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Frame {
        bool object;
        std::vector<std::string> keys;
    };

    bool fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }
    bool in_member_array() const { return array_target_ && stack_.size() == 2 && !stack_.back().object; }

    template <class Fill>
    bool scalar(Fill fill, bool is_string) {
        if (stack_.empty()) return fail("expected a JSON object");
        if (stack_.size() == 1) {
            if (target_) fill(*target_);
            target_ = nullptr;
        } else if (in_member_array() && !is_string) {
            array_target_->all_strings = false;
        }
        return true;
    }
    // An object or array as a value inside the root object.
    bool nested_value(Member::Kind kind) {
        if (stack_.size() == 1) {
            if (target_) target_->kind = kind;
            target_ = nullptr;
        } else if (in_member_array()) {
            array_target_->all_strings = false;
        }
        return true;
    }
    bool push(bool object) {
        if (stack_.size() >= kMaxDepth) return fail("nesting deeper than 128 levels");
        stack_.push_back({object, {}});
        return true;
    }

    const std::string_view* names_;
    Member* members_;
    std::size_t count_;
    std::vector<Frame> stack_;
    Member* target_ = nullptr;
    Member* array_target_ = nullptr;
    std::string error_;
};

// Reads the members named in `names` of a top-level object; the text must be
// exactly one JSON object.
bool read_members(std::string_view text, const std::string_view* names, Member* members, std::size_t count,
                  std::string& error) {
    TopLevelSax sax(names, members, count);
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (!ok) error = sax.error().empty() ? "invalid JSON" : sax.error();
    return ok;
}

// ---- base64url

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<signed char, 256> make_b64_index() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
    return t;
}
constexpr auto kB64Index = make_b64_index();

}  // namespace

// ---- clock

QELTAuthClock system_auth_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

QELTResult<std::uint64_t> auth_seconds_since_epoch(std::chrono::system_clock::time_point t) {
    if (t < std::chrono::system_clock::time_point{})
        return QELTError::other("System time error: the system clock reads before the Unix epoch");
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// ---- base64url

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back(kB64[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16;
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
    }
    return out;
}

bool base64url_decode(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 == 1) return false;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        const int v = kB64Index[static_cast<unsigned char>(ch)];
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits of the last character must be zero, so each byte string
    // has exactly one encoding.
    return (acc & ((1u << bits) - 1)) == 0;
}

// ---- claims

QELTResult<std::string> JWTClaims::to_json() const {
    if (!is_valid_utf8(sub)) return encoding_error("claim `sub` is not valid UTF-8");
    std::string out;
    out.reserve(64 + sub.size());
    out += "{\"sub\":";
    append_json_string(out, sub);
    out += ",\"exp\":";
    out += std::to_string(exp);
    out += ",\"iat\":";
    out += std::to_string(iat);
    out += ",\"roles\":";
    if (!append_string_array(out, roles)) return encoding_error("claim `roles` holds text that is not valid UTF-8");
    out += ",\"permissions\":";
    if (!append_string_array(out, permissions))
        return encoding_error("claim `permissions` holds text that is not valid UTF-8");
    out.push_back('}');
    return out;
}

namespace {

constexpr std::string_view kClaimNames[] = {"sub", "exp", "iat", "roles", "permissions", "nbf"};
enum ClaimIndex { kSub, kExp, kIat, kRoles, kPermissions, kNbf, kClaimCount };

// The five claims from members already read; a missing one or a wrong type fails.
QELTResult<JWTClaims> claims_from_members(Member* m) {
    for (int i : {kSub, kExp, kIat, kRoles, kPermissions})
        if (m[i].kind == Member::Kind::Absent)
            return QELTError::other("missing field `" + std::string(kClaimNames[i]) + "`");
    JWTClaims c;
    if (m[kSub].kind != Member::Kind::String) return QELTError::other("invalid type for `sub`, expected a string");
    for (int i : {kExp, kIat})
        if (m[i].kind != Member::Kind::Unsigned)
            return QELTError::other("invalid type for `" + std::string(kClaimNames[i]) +
                                    "`, expected a non-negative 64-bit integer");
    for (int i : {kRoles, kPermissions})
        if (m[i].kind != Member::Kind::Array || !m[i].all_strings)
            return QELTError::other("invalid type for `" + std::string(kClaimNames[i]) +
                                    "`, expected an array of strings");
    c.sub = std::move(m[kSub].text);
    c.exp = m[kExp].u;
    c.iat = m[kIat].u;
    c.roles = std::move(m[kRoles].strings);
    c.permissions = std::move(m[kPermissions].strings);
    return c;
}

}  // namespace

QELTResult<JWTClaims> JWTClaims::from_json(std::string_view text) {
    Member m[kClaimCount];
    std::string error;
    if (!read_members(text, kClaimNames, m, kClaimCount, error)) return QELTError::other(error);
    return claims_from_members(m);
}

// ---- the key

struct QELTJWTManager::Key {
    std::string secret;
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* keyed = nullptr;  // initialised with the key; each signature works on a copy

    explicit Key(std::string s) : secret(std::move(s)) {
        mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
        if (!mac) return;
        keyed = EVP_MAC_CTX_new(mac);
        if (!keyed) return;
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        // A non-null pointer even for an empty secret: HMAC takes a zero-length key.
        static const unsigned char kEmpty = 0;
        const auto* k = secret.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(secret.data());
        if (EVP_MAC_init(keyed, k, secret.size(), params) != 1) {
            EVP_MAC_CTX_free(keyed);
            keyed = nullptr;
        }
    }
    ~Key() {
        EVP_MAC_CTX_free(keyed);
        EVP_MAC_free(mac);
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool sign(std::string_view data, unsigned char (&out)[kSignatureLen]) const {
        if (!keyed) return false;
        EVP_MAC_CTX* c = EVP_MAC_CTX_dup(keyed);
        if (!c) return false;
        std::size_t len = 0;
        const bool ok = EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                        EVP_MAC_final(c, out, &len, kSignatureLen) == 1 && len == kSignatureLen;
        EVP_MAC_CTX_free(c);
        return ok;
    }
};

// ---- the manager

QELTJWTManager::QELTJWTManager(std::string secret, std::uint64_t expiry_secs)
    : key_(std::make_shared<const Key>(std::move(secret))), expiry_secs_(expiry_secs) {}

JWTClaims QELTJWTManager::claims_for(std::string subject, std::vector<std::string> roles,
                                     std::vector<std::string> permissions, std::uint64_t now) const {
    return JWTClaims{std::move(subject), saturating_add(now, expiry_secs_), now, std::move(roles),
                     std::move(permissions)};
}

QELTResult<std::string> QELTJWTManager::encode(const JWTClaims& claims) const {
    auto payload = claims.to_json();
    if (!payload.ok()) return payload.error();
    std::string token = base64url_encode(kHeaderJson);
    token.push_back('.');
    token += base64url_encode(payload.value());
    unsigned char sig[kSignatureLen];
    if (!key_->sign(token, sig)) return encoding_error("HMAC-SHA-256 signing is unavailable");
    token.push_back('.');
    token += base64url_encode(std::string_view(reinterpret_cast<const char*>(sig), kSignatureLen));
    return token;
}

QELTResult<JWTClaims> QELTJWTManager::decode(std::string_view token, std::uint64_t now) const {
    const std::size_t d1 = token.find('.');
    if (d1 == std::string_view::npos) return decoding_error("malformed token");
    const std::size_t d2 = token.find('.', d1 + 1);
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        return decoding_error("malformed token");
    const std::string_view header_b64 = token.substr(0, d1);
    const std::string_view payload_b64 = token.substr(d1 + 1, d2 - d1 - 1);
    const std::string_view signature_b64 = token.substr(d2 + 1);

    std::string buf;
    std::string error;
    if (!base64url_decode(header_b64, buf)) return decoding_error("header is not base64url");
    {
        static constexpr std::string_view kAlg[] = {"alg"};
        Member alg[1];
        if (!read_members(buf, kAlg, alg, 1, error)) return decoding_error("header: " + error);
        if (alg[0].kind != Member::Kind::String) return decoding_error("header has no algorithm");
        if (alg[0].text != "HS256") return decoding_error("algorithm not accepted");
    }

    if (!base64url_decode(signature_b64, buf) || buf.size() != kSignatureLen)
        return decoding_error("invalid signature");
    unsigned char expected[kSignatureLen];
    if (!key_->sign(token.substr(0, d2), expected)) return decoding_error("HMAC-SHA-256 is unavailable");
    if (CRYPTO_memcmp(expected, buf.data(), kSignatureLen) != 0) return decoding_error("invalid signature");

    if (!base64url_decode(payload_b64, buf)) return decoding_error("payload is not base64url");
    Member m[kClaimCount];
    if (!read_members(buf, kClaimNames, m, kClaimCount, error)) return decoding_error("payload: " + error);

    const Member& exp = m[kExp];
    if (exp.kind == Member::Kind::Absent) return decoding_error("missing required claim `exp`");
    const std::uint64_t oldest = now >= kJwtLeewaySecs ? now - kJwtLeewaySecs : 0;
    switch (exp.kind) {
        case Member::Kind::Unsigned:
            if (exp.u < oldest) return decoding_error("token expired");
            break;
        case Member::Kind::Negative:
        case Member::Kind::Float:
            if (!(exp.f >= static_cast<double>(oldest))) return decoding_error("token expired");
            break;
        default:
            return decoding_error("claim `exp` is not a number");
    }

    // A token is not accepted before its not-before time.
    const Member& nbf = m[kNbf];
    const std::uint64_t latest = saturating_add(now, kJwtLeewaySecs);
    if ((nbf.kind == Member::Kind::Unsigned && nbf.u > latest) ||
        (nbf.kind == Member::Kind::Float && nbf.f > static_cast<double>(latest)))
        return decoding_error("token not yet valid");

    auto claims = claims_from_members(m);
    if (!claims.ok()) return decoding_error(claims.error().fmt());
    return claims;
}

}  // namespace qelt
