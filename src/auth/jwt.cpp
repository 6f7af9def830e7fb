#include "auth/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <charconv>
#include <deque>
#include <limits>
#include <mutex>

#include "core/numeric.hpp"
#include "core/seeded_hash.hpp"
#include "core/text.hpp"
#include "fs/path_text.hpp"

namespace qelt {

namespace {

constexpr std::string_view kEncodingFailed = "JWT encoding failed: ";
constexpr std::string_view kDecodingFailed = "JWT decoding failed: ";
constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kSignatureLen = 32;

// Every token we issue starts with this header.
constexpr std::string_view kHeaderJson = R"({"typ":"JWT","alg":"HS256"})";

QELTError encoding_error(std::string_view why) {
    return QELTError::other(std::string(kEncodingFailed) + std::string(why));
}
QELTError decoding_error(std::string_view why) {
    return QELTError::other(std::string(kDecodingFailed) + std::string(why));
}

// ---- JSON writing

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

// ---- JSON reading: the members of one top-level object that a caller asks for.

struct Member {
    enum class Kind { Absent, Null, Bool, Unsigned, Negative, Float, String, Array, Object };
    Kind kind = Kind::Absent;
    std::uint64_t u = 0;
    double f = 0.0;
    std::string text;
    std::vector<std::string> strings;  // an array's string elements
    bool all_strings = true;           // false once an array holds a non-string
};

// True when two of `keys` are equal, through an open-addressing table of
// key positions (+ 1; 0 is free) under the secret-keyed hash, so the work
// stays linear in the count whatever keys the text's author chose.
template <class Slot>
bool has_repeat_hashed(const std::vector<std::string_view>& keys) {
    std::size_t size = 16;
    while (size < 2 * keys.size()) size <<= 1;
    std::vector<Slot> slots(size, 0);
    const QELTSeededHash hash;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::size_t at = hash(keys[i]) & (size - 1);
        for (; slots[at] != 0; at = (at + 1) & (size - 1))
            if (keys[slots[at] - 1] == keys[i]) return true;
        slots[at] = static_cast<Slot>(i + 1);
    }
    return false;
}

bool has_repeat(const std::vector<std::string_view>& keys) {
    const std::size_t n = keys.size();
    if (n <= 8) {  // the usual case: a handful of claims, compared pairwise
        for (std::size_t i = 1; i < n; ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (keys[i] == keys[j]) return true;
        return false;
    }
    // Four-byte positions halve the table that a large text needs.
    return n < std::numeric_limits<std::uint32_t>::max() ? has_repeat_hashed<std::uint32_t>(keys)
                                                         : has_repeat_hashed<std::size_t>(keys);
}

// A strict reader of one JSON object: RFC 8259 grammar, UTF-8 only, nesting
// capped, nothing after the object. It keeps the members the caller names and
// refuses a key repeated at the top; other members are skipped, checked for
// grammar only, so what they hold (repeated keys included) does not matter.
class StrictReader {
public:
    StrictReader(std::string_view text, const std::string_view* names, Member* members, std::size_t count)
        : p_(text.data()), end_(text.data() + text.size()), names_(names), members_(members), count_(count) {}

    bool read(std::string& error) {
        const bool ok = top_object() && (ws(), p_ == end_ || fail("trailing characters"));
        if (!ok) error = error_;
        return ok;
    }

private:
    bool fail(const char* why) {
        if (error_.empty()) error_ = why;
        return false;
    }
    void ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool eat(char c) {
        ws();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return fail("invalid literal");
        p_ += word.size();
        return true;
    }
    int hex4() {
        if (end_ - p_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return -1;
        }
        return v;
    }
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    // Characters up to the next quote, backslash or control character.
    const char* plain_run() {
        const char* run = p_;
        while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
        return run;
    }
    // The opening quote is next. The whole text was checked as UTF-8 before.
    bool string(std::string& out) {
        out.clear();
        if (!eat('"')) return fail("expected a string");
        return string_rest(out);
    }
    // A string's contents after the opening quote, decoded onto `out`.
    bool string_rest(std::string& out) {
        for (;;) {
            const char* run = plain_run();
            out.append(run, p_);
            if (p_ == end_) return fail("unterminated string");
            const char c = *p_++;
            if (c == '"') return true;
            if (c != '\\') return fail("control character in string");
            if (p_ == end_) return fail("unterminated string");
            switch (*p_++) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    int cp = hex4();
                    if (cp < 0) return fail("invalid \\u escape");
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone surrogate");
                        p_ += 2;
                        const int lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(out, static_cast<std::uint32_t>(cp));
                    break;
                }
                default:
                    return fail("invalid escape");
            }
        }
    }
    // A top-level key: a view of the text itself unless it holds an escape;
    // decoded keys are kept in `decoded_keys_`, whose elements never move.
    bool key(std::string_view& out) {
        if (!eat('"')) return fail("expected a string");
        const char* run = plain_run();
        if (p_ != end_ && *p_ == '"') {
            out = std::string_view(run, static_cast<std::size_t>(p_ - run));
            ++p_;
            return true;
        }
        std::string& decoded = decoded_keys_.emplace_back(run, p_);
        if (!string_rest(decoded)) return false;
        out = decoded;
        return true;
    }
    bool digits() {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }
    bool number(Member* m) {
        const char* start = p_;
        const bool negative = p_ != end_ && *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return fail("invalid number");
        if (*p_ == '0')
            ++p_;
        else if (!digits())
            return fail("invalid number");
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            integral = false;
            if (!digits()) return fail("invalid number");
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            integral = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return fail("invalid number");
        }
        if (!m) return true;
        if (integral && !negative) {
            std::uint64_t v = 0;
            auto r = std::from_chars(start, p_, v);
            if (r.ec == std::errc{} && r.ptr == p_) {
                m->kind = Member::Kind::Unsigned;
                m->u = v;
                return true;
            }
        }
        // Beyond a double's range: the signed infinity or zero.
        const double d = read_json_number(std::string_view(start, static_cast<std::size_t>(p_ - start))).value_or(0.0);
        m->kind = negative && integral && d == 0.0 ? Member::Kind::Unsigned
                                                   : (negative ? Member::Kind::Negative : Member::Kind::Float);
        m->u = 0;
        m->f = d;
        return true;
    }
    // Any value; its kind (and text, number or strings) goes to `m` when given.
    bool value(Member* m, std::size_t depth) {
        ws();
        if (p_ == end_) return fail("unexpected end of input");
        switch (*p_) {
            case '"':
                if (!m) return string(scratch_);
                m->kind = Member::Kind::String;
                return string(m->text);
            case '{':
                if (m) m->kind = Member::Kind::Object;
                return object(depth + 1);
            case '[':
                if (m) m->kind = Member::Kind::Array;
                return array(depth + 1, m);
            case 't':
                if (m) m->kind = Member::Kind::Bool;
                return literal("true");
            case 'f':
                if (m) m->kind = Member::Kind::Bool;
                return literal("false");
            case 'n':
                if (m) m->kind = Member::Kind::Null;
                return literal("null");
            default:
                return number(m);
        }
    }
    // An array; with `m`, its string elements are kept.
    bool array(std::size_t depth, Member* m) {
        if (depth > kMaxDepth) return fail("nesting deeper than 128 levels");
        ++p_;
        if (eat(']')) return true;
        do {
            ws();
            if (m && p_ != end_ && *p_ == '"') {
                m->strings.emplace_back();
                if (!string(m->strings.back())) return false;
            } else {
                if (m) m->all_strings = false;
                if (!value(nullptr, depth)) return false;
            }
        } while (eat(','));
        return eat(']') || fail("expected ',' or ']'");
    }
    // A nested object: keys are read and dropped.
    bool object(std::size_t depth) {
        if (depth > kMaxDepth) return fail("nesting deeper than 128 levels");
        ++p_;
        if (eat('}')) return true;
        do {
            if (!string(scratch_)) return false;
            if (!eat(':')) return fail("expected ':'");
            if (!value(nullptr, depth)) return false;
        } while (eat(','));
        return eat('}') || fail("expected ',' or '}'");
    }
    // The top-level object: the named members are kept, and every key must
    // be new.
    bool top_object() {
        ws();
        if (p_ == end_ || *p_ != '{') return fail("expected a JSON object");
        ++p_;
        std::vector<std::string_view> keys;
        if (!eat('}')) {
            do {
                std::string_view k;
                if (!key(k)) return false;
                if (!eat(':')) return fail("expected ':'");
                Member* m = nullptr;
                for (std::size_t i = 0; i < count_; ++i)
                    if (names_[i] == k) m = &members_[i];
                keys.push_back(k);
                if (!value(m, 1)) return false;
            } while (eat(','));
            if (!eat('}')) return fail("expected ',' or '}'");
        }
        return !has_repeat(keys) || fail("duplicate key");
    }

    const char* p_;
    const char* end_;
    const std::string_view* names_;
    Member* members_;
    std::size_t count_;
    std::string scratch_;
    std::deque<std::string> decoded_keys_;
    std::string error_;
};

// Reads the members named in `names` of a top-level object; the text must be
// exactly one JSON object.
bool read_members(std::string_view text, const std::string_view* names, Member* members, std::size_t count,
                  std::string& error) {
    if (!is_valid_utf8(text)) {
        error = "invalid UTF-8";
        return false;
    }
    return StrictReader(text, names, members, count).read(error);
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
    std::size_t size = 96 + sub.size();
    for (const auto& r : roles) size += r.size() + 3;
    for (const auto& p : permissions) size += p.size() + 3;
    out.reserve(size);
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
    EVP_MAC_CTX* keyed = nullptr;  // initialised with the key; the template of the pooled contexts
    // Contexts not in use. Re-initialising a keyed context costs about half
    // of copying one, and each call needs a context of its own.
    mutable std::mutex pool_mutex;
    mutable std::vector<EVP_MAC_CTX*> pool;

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
        for (EVP_MAC_CTX* c : pool) EVP_MAC_CTX_free(c);
        EVP_MAC_CTX_free(keyed);
        EVP_MAC_free(mac);
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool sign(std::string_view data, unsigned char (&out)[kSignatureLen]) const {
        if (!keyed) return false;
        EVP_MAC_CTX* c = nullptr;
        {
            std::lock_guard lk(pool_mutex);
            if (!pool.empty()) {
                c = pool.back();
                pool.pop_back();
            }
        }
        // A fresh copy starts keyed; a pooled one is reset to the same key.
        if (!c) {
            c = EVP_MAC_CTX_dup(keyed);
            if (!c) return false;
        } else if (EVP_MAC_init(c, nullptr, 0, nullptr) != 1) {
            EVP_MAC_CTX_free(c);
            return false;
        }
        std::size_t len = 0;
        const bool ok = EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                        EVP_MAC_final(c, out, &len, kSignatureLen) == 1 && len == kSignatureLen;
        if (ok) {
            std::lock_guard lk(pool_mutex);
            if (pool.size() < kMaxPooled) {
                pool.push_back(c);
                c = nullptr;
            }
        }
        EVP_MAC_CTX_free(c);
        return ok;
    }

    static constexpr std::size_t kMaxPooled = 16;
};

// ---- the manager

QELTJWTManager::QELTJWTManager(std::string secret, std::uint64_t expiry_secs)
    : key_(std::make_shared<const Key>(std::move(secret))), expiry_secs_(expiry_secs) {}

JWTClaims QELTJWTManager::claims_for(std::string subject, std::vector<std::string> roles,
                                     std::vector<std::string> permissions, std::uint64_t now) const {
    return JWTClaims{std::move(subject), add_saturating(now, expiry_secs_), now, std::move(roles),
                     std::move(permissions)};
}

QELTResult<std::string> QELTJWTManager::encode(const JWTClaims& claims) const {
    auto payload = claims.to_json();
    if (!payload.ok()) return payload.error();
    static const std::string kHeaderB64 = base64url_encode(kHeaderJson);
    std::string token;
    token.reserve(kHeaderB64.size() + payload.value().size() * 4 / 3 + 48);
    token += kHeaderB64;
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
    // The two headers seen nearly always (ours and the common library
    // default) need no parsing: both name HS256 and nothing else.
    static const std::string kOurHeader = base64url_encode(kHeaderJson);
    static const std::string kPlainHeader = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
    if (header_b64 != kOurHeader && header_b64 != kPlainHeader) {
        if (!base64url_decode(header_b64, buf)) return decoding_error("header is not base64url");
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
    const std::uint64_t latest = add_saturating(now, kJwtLeewaySecs);
    if ((nbf.kind == Member::Kind::Unsigned && nbf.u > latest) ||
        (nbf.kind == Member::Kind::Float && nbf.f > static_cast<double>(latest)))
        return decoding_error("token not yet valid");

    auto claims = claims_from_members(m);
    if (!claims.ok()) return decoding_error(claims.error().fmt());
    return claims;
}

}  // namespace qelt
