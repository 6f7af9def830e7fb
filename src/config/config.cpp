#include "config/config.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/text.hpp"

namespace qelt {

namespace {

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal float syntax: [sign] (inf | infinity | nan | digits[.digits][e[sign]digits]),
// at least one mantissa digit on either side of the point. Returns false for
// anything else; `negative`, `body` (without sign) describe a valid text.
bool check_float_syntax(std::string_view t, bool& negative, std::string_view& body, bool& special) {
    negative = false;
    special = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    body = t;
    if (ascii_iequals(t, "inf") || ascii_iequals(t, "infinity") || ascii_iequals(t, "nan")) {
        special = true;
        return true;
    }
    std::size_t i = 0, mantissa_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == t.size();
}

// Rough decimal magnitude of a syntactically valid number: positive when it is
// at least 1, used only to tell overflow from underflow.
bool magnitude_at_least_one(std::string_view body) {
    long long lead = 0;  // digits before the point, leading zeros dropped
    long long frac_zeros = 0;
    bool seen_nonzero = false;
    std::size_t i = 0;
    for (; i < body.size() && is_digit(body[i]); ++i) {
        if (body[i] != '0') seen_nonzero = true;
        if (seen_nonzero) ++lead;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        for (; i < body.size() && is_digit(body[i]); ++i) {
            if (!seen_nonzero && body[i] == '0')
                ++frac_zeros;
            else
                seen_nonzero = true;
        }
    }
    long long exp = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) neg = body[i++] == '-';
        for (; i < body.size(); ++i) {
            if (exp < 1'000'000'000LL) exp = exp * 10 + (body[i] - '0');
        }
        if (neg) exp = -exp;
    }
    long long magnitude = (lead > 0 ? lead : -frac_zeros) + exp;
    return magnitude > 0;
}

template <class F>
std::optional<F> parse_float(std::string_view text) {
    std::string_view t = trim_unicode_whitespace(text);
    bool negative, special;
    std::string_view body;
    if (!check_float_syntax(t, negative, body, special)) return std::nullopt;
    F value;
    if (special) {
        value = (body[0] == 'n' || body[0] == 'N') ? std::numeric_limits<F>::quiet_NaN()
                                                   : std::numeric_limits<F>::infinity();
    } else {
        auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
        if (ec == std::errc::result_out_of_range) {
            value = magnitude_at_least_one(body) ? std::numeric_limits<F>::infinity() : F(0);
        } else if (ec != std::errc() || ptr != body.data() + body.size()) {
            return std::nullopt;
        }
    }
    return negative ? -value : value;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Front. Stray bytes are never white space, so they stop the trim.
    while (!text.empty()) {
        std::size_t next = 0;
        if (!is_unicode_whitespace(decode_utf8(text, next))) break;
        text.remove_prefix(next);
    }
    // Back: step over continuation bytes to the start of the last character.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t end = start;
        if (!is_unicode_whitespace(decode_utf8(text, end)) || end != text.size()) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::optional<float> parse_config_f32(std::string_view text) { return parse_float<float>(text); }
std::optional<double> parse_config_f64(std::string_view text) { return parse_float<double>(text); }

std::optional<std::uint64_t> parse_config_u64(std::string_view text) {
    std::string_view t = trim_unicode_whitespace(text);
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (!is_digit(c)) return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value, 10);
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return value;
}

std::optional<bool> parse_config_bool(std::string_view text) {
    const std::string lowered = ascii_lower(trim_unicode_whitespace(text));
    if (lowered == "true" || lowered == "yes" || lowered == "1" || lowered == "on") return true;
    if (lowered == "false" || lowered == "no" || lowered == "0" || lowered == "off") return false;
    return std::nullopt;
}

void QELTConfig::set(std::string key, std::string value) { map_.insert_or_assign(std::move(key), std::move(value)); }

const std::string* QELTConfig::find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

std::optional<std::string> QELTConfig::get(std::string_view key) const {
    if (auto* v = find(key)) return *v;
    return std::nullopt;
}

std::optional<float> QELTConfig::get_f32(std::string_view key) const {
    auto* v = find(key);
    return v ? parse_config_f32(*v) : std::nullopt;
}

std::optional<double> QELTConfig::get_f64(std::string_view key) const {
    auto* v = find(key);
    return v ? parse_config_f64(*v) : std::nullopt;
}

std::optional<std::uint64_t> QELTConfig::get_u64(std::string_view key) const {
    auto* v = find(key);
    return v ? parse_config_u64(*v) : std::nullopt;
}

std::optional<bool> QELTConfig::get_bool(std::string_view key) const {
    auto* v = find(key);
    return v ? parse_config_bool(*v) : std::nullopt;
}

std::vector<std::string> QELTConfig::keys() const {
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& entry : map_) out.push_back(entry.first);
    return out;
}

std::vector<std::string> QELTConfig::values() const {
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& entry : map_) out.push_back(entry.second);
    return out;
}

}  // namespace qelt
