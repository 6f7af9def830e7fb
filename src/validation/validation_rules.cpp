#include "validation/validation_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "validation/unicode_pattern.hpp"
#include "validation/url_acceptance.hpp"

namespace qelt {
namespace {

// The fixed patterns, each compiled once on first use (thread-safe static
// initialisation) and kept for the life of the process. They are constant
// texts that always compile.

#define QELT_FIXED_PATTERN(fn, text)                                     \
    const UnicodePattern& fn() {                                         \
        static const UnicodePattern re = *UnicodePattern::compile(text); \
        return re;                                                       \
    }

QELT_FIXED_PATTERN(uuid_regex, "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")
QELT_FIXED_PATTERN(email_regex, R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)")
QELT_FIXED_PATTERN(base64_regex, "^[A-Za-z0-9+/]*={0,2}$")
QELT_FIXED_PATTERN(numeric_regex, R"(^-?\d+(\.\d+)?$)")
QELT_FIXED_PATTERN(ip_regex, R"(^(\d{1,3}\.){3}\d{1,3}$)")
QELT_FIXED_PATTERN(alphanumeric_regex, "^[a-zA-Z0-9]+$")

#undef QELT_FIXED_PATTERN

QELTValidationError finding(std::string message, std::string code) {
    return QELTValidationError("value", std::move(message), std::move(code));
}

std::optional<QELTValidationError> unless(bool ok, const char* message, const char* code) {
    if (ok) return std::nullopt;
    return finding(message, code);
}

// An optional sign and ASCII digits, nothing else, within 64 signed bits.
std::optional<std::int64_t> read_int64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > kMaxPositive + 1) return std::nullopt;
        return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// One IP part as a number, when it is written in ASCII digits.
std::optional<std::uint32_t> read_octet(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::optional<QELTValidationError> UrlRule::validate(std::string_view v) const {
    return unless(url_is_acceptable(v), "Invalid URL format", "URL");
}
std::string_view UrlRule::name() const { return "Url"; }

std::optional<QELTValidationError> UuidRule::validate(std::string_view v) const {
    return unless(uuid_regex().search(v), "Invalid UUID format", "UUID");
}
std::string_view UuidRule::name() const { return "Uuid"; }

std::optional<QELTValidationError> EmailRule::validate(std::string_view v) const {
    return unless(email_regex().search(v), "Invalid email format", "EMAIL");
}
std::string_view EmailRule::name() const { return "Email"; }

std::optional<QELTValidationError> Base64Rule::validate(std::string_view v) const {
    return unless(base64_regex().search(v), "Invalid Base64 format", "BASE64");
}
std::string_view Base64Rule::name() const { return "Base64"; }

std::optional<QELTValidationError> NumericRule::validate(std::string_view v) const {
    return unless(numeric_regex().search(v), "Value must be a valid number", "NUMERIC");
}
std::string_view NumericRule::name() const { return "Numeric"; }

std::optional<QELTValidationError> AlphanumericRule::validate(std::string_view v) const {
    return unless(alphanumeric_regex().search(v), "Value must contain only alphanumeric characters", "ALPHANUMERIC");
}
std::string_view AlphanumericRule::name() const { return "Alphanumeric"; }

std::optional<QELTValidationError> NotEmptyRule::validate(std::string_view v) const {
    // Passes as soon as one character is not White_Space; a byte that is not
    // valid UTF-8 is not White_Space either.
    const auto* s = reinterpret_cast<const uint8_t*>(v.data());
    const auto n = static_cast<int32_t>(std::min<std::size_t>(v.size(), INT32_MAX));
    int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (!is_white_space(c)) return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < v.size()) return std::nullopt;
    return finding("Value cannot be empty", "NOT_EMPTY");
}
std::string_view NotEmptyRule::name() const { return "NotEmpty"; }

std::optional<QELTValidationError> IpAddressRule::validate(std::string_view v) const {
    if (!ip_regex().search(v)) return finding("Invalid IP address format", "IP_ADDRESS");
    // Parts in order: the first that is not ASCII digits, or the first above
    // 255, decides the one finding.
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = v.find('.', start);
        const std::string_view part = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
        const auto octet = read_octet(part);
        if (!octet) return finding("Invalid IP address format", "IP_ADDRESS");
        if (*octet > 255) return finding("IP address octet out of range", "IP_ADDRESS_RANGE");
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return std::nullopt;
}
std::string_view IpAddressRule::name() const { return "IpAddress"; }

std::optional<QELTValidationError> RangeRule::validate(std::string_view v) const {
    const auto n = read_int64(v);
    if (!n || (min_ <= *n && *n <= max_)) return std::nullopt;
    return finding("Value must be between " + std::to_string(min_) + " and " + std::to_string(max_), "RANGE");
}
std::string_view RangeRule::name() const { return "Range"; }

std::optional<QELTValidationError> MinValueRule::validate(std::string_view v) const {
    const auto n = read_int64(v);
    if (!n || *n >= min_) return std::nullopt;
    return finding("Value must be at least " + std::to_string(min_), "MIN_VALUE");
}
std::string_view MinValueRule::name() const { return "MinValue"; }

std::optional<QELTValidationError> MaxValueRule::validate(std::string_view v) const {
    const auto n = read_int64(v);
    if (!n || *n <= max_) return std::nullopt;
    return finding("Value must be at most " + std::to_string(max_), "MAX_VALUE");
}
std::string_view MaxValueRule::name() const { return "MaxValue"; }

std::optional<QELTValidationError> MinLengthRule::validate(std::string_view v) const {
    if (v.size() >= min_) return std::nullopt;
    return finding("Value must be at least " + std::to_string(min_) + " characters", "MIN_LENGTH");
}
std::string_view MinLengthRule::name() const { return "MinLength"; }

std::optional<QELTValidationError> MaxLengthRule::validate(std::string_view v) const {
    if (v.size() <= max_) return std::nullopt;
    return finding("Value must be at most " + std::to_string(max_) + " characters", "MAX_LENGTH");
}
std::string_view MaxLengthRule::name() const { return "MaxLength"; }

std::optional<QELTValidationError> ContainsRule::validate(std::string_view v) const {
    if (v.find(substring_) != std::string_view::npos) return std::nullopt;
    return finding("Value must contain '" + substring_ + "'", "CONTAINS");
}
std::string_view ContainsRule::name() const { return "Contains"; }

namespace shared_rules {
#define QELT_SHARED_RULE(fn, Type)                                                \
    QELTValidationRulePtr fn() {                                                  \
        static const QELTValidationRulePtr rule = std::make_shared<const Type>(); \
        return rule;                                                              \
    }
QELT_SHARED_RULE(url, UrlRule)
QELT_SHARED_RULE(uuid, UuidRule)
QELT_SHARED_RULE(email, EmailRule)
QELT_SHARED_RULE(base64, Base64Rule)
QELT_SHARED_RULE(numeric, NumericRule)
QELT_SHARED_RULE(not_empty, NotEmptyRule)
QELT_SHARED_RULE(ip_address, IpAddressRule)
QELT_SHARED_RULE(alphanumeric, AlphanumericRule)
#undef QELT_SHARED_RULE
}  // namespace shared_rules

}  // namespace qelt
