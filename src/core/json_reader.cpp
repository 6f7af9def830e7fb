#include "core/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.hpp"

namespace qelt {
namespace {

bool json_digit(char c) { return c >= '0' && c <= '9'; }

// Four hex digits at `p` (bounds checked by the caller), or -1.
int json_hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_digit_value(p[i]);
        if (h < 0) return -1;
        v = (v << 4) | h;
    }
    return v;
}

// White space between tokens: most often none or one byte.
inline const char* skip_json_ws(const char* p, const char* end) {
    while (p != end && static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
        ++p;
    return p;
}

// At a backslash inside a string: past the escape, or null.
const char* scan_json_escape(const char* p, const char* end) {
    if (end - p < 2) return nullptr;
    switch (p[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return p + 2;
        case 'u':
            break;
        default:
            return nullptr;
    }
    if (end - p < 6) return nullptr;
    const int cp = json_hex4(p + 2);
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return nullptr;  // a low surrogate alone
    p += 6;
    if (cp < 0xD800 || cp > 0xDBFF) return p;
    // A high surrogate needs its low half next.
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
    const int low = json_hex4(p + 2);
    if (low < 0xDC00 || low > 0xDFFF) return nullptr;
    return p + 6;
}

// At a byte of 0x80 or above inside a string: past one well-formed sequence
// (no overlong form, no surrogate, nothing above U+10FFFF), or null.
const char* scan_json_utf8(const char* p, const char* end) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const std::ptrdiff_t left = end - p;
    const unsigned char c = s[0];
    auto cont = [&](std::ptrdiff_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < left && s[k] >= lo && s[k] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? p + 2 : nullptr;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? p + 3 : nullptr;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? p + 4 : nullptr;
    }
    return nullptr;
}

// After a string's opening quote: the closing quote, or null when the string
// is not well-formed. `escaped` tells whether it holds a backslash.
const char* scan_json_string(const char* p, const char* end, bool& escaped) {
    while (true) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        // Where in the 16 bytes at `at` a plain run stops, one bit a byte.
        // Signed, every byte of a multi-byte sequence is below a space too.
        auto stops = [&](const char* at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                _mm_cmplt_epi8(v, space));
        };
        auto mask = [&](const char* at) { return static_cast<unsigned>(_mm_movemask_epi8(stops(at))); };
        // Four blocks a round, each tested on its own, so that a string
        // ending in a round costs no more than the blocks it has read: one
        // test for all four finds that end several cycles later, which made
        // the short strings of a record cost up to twice as much. A run past
        // 512 bytes is likely long; there those cycles are a small share, and
        // one test for four blocks reads it faster.
        int rounds = 0;
        while (end - p >= 64) {
            unsigned m = mask(p);
            if (m == 0) m = mask(p += 16);
            if (m == 0) m = mask(p += 16);
            if (m == 0) m = mask(p += 16);
            if (m != 0) {
                p += __builtin_ctz(m);
                goto stopped;
            }
            p += 16;
            if (++rounds == 8)  // the stop this meets is found by the round above
                while (end - p >= 64 &&
                       _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(stops(p), stops(p + 16)),
                                                      _mm_or_si128(stops(p + 32), stops(p + 48)))) == 0)
                    p += 64;
        }
        while (end - p >= 16) {
            if (const unsigned m = mask(p); m != 0) {
                p += __builtin_ctz(m);
                goto stopped;
            }
            p += 16;
        }
#endif
        while (p != end) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++p;
        }
        if (p == end) return nullptr;
#if defined(__SSE2__)
    stopped:
#endif
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') return p;
        if (c == '\\') {
            escaped = true;
            p = scan_json_escape(p, end);
        } else {
            p = c < 0x20 ? nullptr : scan_json_utf8(p, end);
        }
        if (!p) return nullptr;
    }
}

}  // namespace

JsonReader::JsonReader(std::string_view text, JsonReaderOptions options)
    : p_(text.data()), end_(text.data() + text.size()) {
    if (options.allow_bom && text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") p_ += 3;
}

JsonReader::Token JsonReader::fail() {
    state_ = State::Failed;
    return Token::Error;
}

JsonReader::Token JsonReader::next() {
    const char* p = skip_json_ws(p_, end_);
    switch (state_) {
        case State::AfterValue:
            if (depth_ == 0) {
                p_ = p;
                if (p != end_) return fail();
                state_ = State::Done;
                return Token::End;
            }
            if (p != end_ && *p == ',') {
                p = skip_json_ws(p + 1, end_);
                if (!object_[depth_ - 1]) {
                    p_ = p;
                    return value();
                }
                break;  // to the key
            }
            p_ = p;
            return close(object_[depth_ - 1]);
        case State::FirstValue:
            p_ = p;
            if (p != end_ && *p == ']') return close(false);
            return value();
        case State::Value:
            p_ = p;
            return value();
        case State::FirstKey:
            p_ = p;
            if (p != end_ && *p == '}') return close(true);
            break;
        case State::Key:
            break;
        case State::Done:
            return Token::End;
        case State::Failed:
            return Token::Error;
    }
    // A member's name and its colon.
    if (p == end_ || *p != '"') {
        p_ = p;
        return fail();
    }
    token_begin_ = ++p;
    escaped_ = false;
    p = scan_json_string(p, end_, escaped_);
    if (!p) return fail();
    token_end_ = p;
    p = skip_json_ws(p + 1, end_);
    p_ = p;
    if (p == end_ || *p != ':') return fail();
    p_ = p + 1;
    state_ = State::Value;
    return Token::Key;
}

JsonReader::Token JsonReader::close(bool object) {
    if (p_ == end_ || *p_ != (object ? '}' : ']')) return fail();
    ++p_;
    --depth_;
    state_ = State::AfterValue;
    return object ? Token::ObjectEnd : Token::ArrayEnd;
}

// The value starting at `p_`.
JsonReader::Token JsonReader::value() {
    if (p_ == end_) return fail();
    state_ = State::AfterValue;
    const char c = *p_;
    switch (c) {
        case '{':
        case '[':
            if (depth_ == kJsonMaxDepth) return fail();
            ++p_;
            object_[depth_++] = c == '{';
            state_ = c == '{' ? State::FirstKey : State::FirstValue;
            return c == '{' ? Token::ObjectStart : Token::ArrayStart;
        case '"': {
            token_begin_ = p_ + 1;
            escaped_ = false;
            const char* close = scan_json_string(token_begin_, end_, escaped_);
            if (!close) return fail();
            token_end_ = close;
            p_ = close + 1;
            return Token::String;
        }
        case 't':
            if (end_ - p_ < 4 || std::memcmp(p_, "true", 4) != 0) return fail();
            p_ += 4;
            return Token::True;
        case 'f':
            if (end_ - p_ < 5 || std::memcmp(p_, "false", 5) != 0) return fail();
            p_ += 5;
            return Token::False;
        case 'n':
            if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return fail();
            p_ += 4;
            return Token::Null;
        default:
            return scan_number() ? Token::Number : fail();
    }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool JsonReader::scan_number() {
    const char* p = p_;
    token_begin_ = p;
    if (*p == '-') ++p;
    const char* digits = p;
    if (p == end_ || !json_digit(*p)) return false;
    if (*p == '0') {
        ++p;
    } else {
        while (p != end_ && json_digit(*p)) ++p;
    }
    const char* int_end = p;
    bool integral = true;
    if (p != end_ && *p == '.') {
        ++p;
        if (p == end_ || !json_digit(*p)) return false;
        while (p != end_ && json_digit(*p)) ++p;
        integral = false;
    }
    std::int64_t e = 0;
    if (p != end_ && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negative = p != end_ && *p == '-';
        if (p != end_ && (*p == '+' || *p == '-')) ++p;
        if (p == end_ || !json_digit(*p)) return false;
        constexpr std::int64_t kCap = std::int64_t{1} << 40;
        for (; p != end_ && json_digit(*p); ++p) e = std::min<std::int64_t>(e * 10 + (*p - '0'), kCap);
        if (negative) e = -e;
        integral = false;
    }
    p_ = p;
    token_end_ = p;
    integral_ = integral;
    // Below 10^308 whatever the digits are: inside the range of a double.
    if ((int_end - digits) + e <= 308) return true;
    return number_in_range();
}

// Whether the number just scanned, which may be too large, fits a double
// (one too small for it counts, as zero).
bool JsonReader::number_in_range() const {
    const auto value =
        read_json_number(std::string_view(token_begin_, static_cast<std::size_t>(token_end_ - token_begin_)));
    return value && !std::isinf(*value);
}

bool JsonReader::skip_value() {
    const std::size_t outside = depth_;
    Token t = next();
    switch (t) {
        case Token::ObjectStart:
        case Token::ArrayStart:
            while (depth_ > outside && t != Token::Error) t = next();
            return t != Token::Error;
        case Token::String:
        case Token::Number:
        case Token::True:
        case Token::False:
        case Token::Null:
            return true;
        default:  // no value stands here
            return false;
    }
}

bool JsonReader::skip_container() {
    if (depth_ == 0) return false;
    const std::size_t outside = depth_ - 1;
    Token t = Token::Null;
    while (depth_ > outside && t != Token::Error) t = next();
    return t != Token::Error;
}

std::string_view JsonReader::string() {
    if (!escaped_) return {token_begin_, token_end_};
    decoded_.clear();
    for (const char* q = token_begin_; q != token_end_;) {
        const char* run = q;
        while (q != token_end_ && *q != '\\') ++q;
        decoded_.append(run, q);
        if (q == token_end_) break;
        const char e = q[1];
        q += 2;
        switch (e) {
            case 'b':
                decoded_ += '\b';
                break;
            case 'f':
                decoded_ += '\f';
                break;
            case 'n':
                decoded_ += '\n';
                break;
            case 'r':
                decoded_ += '\r';
                break;
            case 't':
                decoded_ += '\t';
                break;
            case 'u': {
                // Checked when scanned: a surrogate comes with its other half.
                auto cp = static_cast<char32_t>(json_hex4(q));
                q += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(json_hex4(q + 2)) - 0xDC00);
                    q += 6;
                }
                append_utf8(decoded_, cp);
                break;
            }
            default:  // the quote, the backslash and the slash stand for themselves
                decoded_ += e;
                break;
        }
    }
    return decoded_;
}

JsonNumber JsonReader::number() const {
    JsonNumber n;
    const bool negative = *token_begin_ == '-';
    if (integral_) {
        std::uint64_t magnitude = 0;
        const char* digits = negative ? token_begin_ + 1 : token_begin_;
        const auto [ptr, ec] = std::from_chars(digits, token_end_, magnitude);
        if (ec == std::errc() && ptr == token_end_) {
            if (!negative || magnitude == 0) {
                n.kind = JsonNumber::Kind::Unsigned;
                n.u = magnitude;
                return n;
            }
            constexpr std::uint64_t kMin = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
            if (magnitude <= kMin) {
                n.kind = JsonNumber::Kind::Negative;
                n.i = magnitude == kMin ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
                return n;
            }
        }
        // Too large for 64 bits: a double.
    }
    n.kind = JsonNumber::Kind::Float;
    const auto [ptr, ec] = std::from_chars(token_begin_, token_end_, n.f);
    // Refused when scanned if too large; too small reads as the signed zero.
    if (ec != std::errc())
        n.f = read_json_number(std::string_view(token_begin_, static_cast<std::size_t>(token_end_ - token_begin_)))
                  .value_or(0.0);
    return n;
}

// ---------------------------------------------------------------- building

using json = nlohmann::json;

namespace {

void set_json_scalar(JsonReader& reader, JsonReader::Token t, json& out) {
    switch (t) {
        case JsonReader::Token::String:
            out = std::string(reader.string());
            break;
        case JsonReader::Token::Number: {
            const JsonNumber n = reader.number();
            if (n.kind == JsonNumber::Kind::Unsigned)
                out = n.u;
            else if (n.kind == JsonNumber::Kind::Negative)
                out = n.i;
            else
                out = n.f;
            break;
        }
        case JsonReader::Token::True:
            out = true;
            break;
        case JsonReader::Token::False:
            out = false;
            break;
        default:
            out = nullptr;
            break;
    }
}

}  // namespace

bool build_json_value(JsonReader& reader, JsonReader::Token first, json& out) {
    using Token = JsonReader::Token;
    if (first != Token::ObjectStart && first != Token::ArrayStart) {
        if (first == Token::Error || first == Token::End || first == Token::Key || first == Token::ObjectEnd ||
            first == Token::ArrayEnd)
            return false;
        set_json_scalar(reader, first, out);
        return true;
    }
    out = first == Token::ObjectStart ? json::object() : json::array();
    std::vector<json*> open{&out};  // innermost last
    json* slot = nullptr;           // where an object member's value goes
    while (!open.empty()) {
        const Token t = reader.next();
        json& top = *open.back();
        json* target = nullptr;
        switch (t) {
            case Token::Error:
            case Token::End:
                return false;
            case Token::ObjectEnd:
            case Token::ArrayEnd:
                open.pop_back();
                continue;
            case Token::Key:
                // A later duplicate replaces the earlier value.
                slot = &top.get_ref<json::object_t&>()[std::string(reader.string())];
                *slot = nullptr;
                continue;
            default:
                if (top.is_array()) {
                    top.get_ref<json::array_t&>().emplace_back();
                    target = &top.get_ref<json::array_t&>().back();
                } else {
                    target = slot;
                }
                break;
        }
        if (t == Token::ObjectStart || t == Token::ArrayStart) {
            *target = t == Token::ObjectStart ? json::object() : json::array();
            open.push_back(target);
        } else {
            set_json_scalar(reader, t, *target);
        }
    }
    return true;
}

}  // namespace qelt
