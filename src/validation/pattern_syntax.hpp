// How RE2 reads one character of a pattern, for the readers of patterns
// that must agree with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.hpp"

namespace qelt {

// The character RE2 reads at `p[i]`, written literally or escaped, and
// where it ends; -1 where RE2 reads no single character there (a class, an
// empty-width escape, ill-formed UTF-8, an escape it refuses). The escapes
// are RE2's: \x{..} of any number of hex digits up to U+10FFFF, \xHH of
// exactly two, octal of up to three digits (one alone only as \0: \1 to \7
// would be back-references), the C escapes and ASCII punctuation.
struct PatternChar {
    std::int32_t c;
    std::size_t end;
};

inline PatternChar read_pattern_char(std::string_view p, std::size_t i) {
    const std::size_t n = p.size();
    if (static_cast<unsigned char>(p[i]) >= 0x80) {
        std::size_t j = i;
        const char32_t c = decode_utf8(p, j);
        return {c == kInvalidUtf8 ? -1 : static_cast<std::int32_t>(c), j};
    }
    if (p[i] != '\\') return {static_cast<std::int32_t>(p[i]), i + 1};
    if (i + 1 >= n) return {-1, n};
    const char d = p[i + 1];
    std::size_t j = i + 2;
    if (d == 'x' && j < n && p[j] == '{') {
        std::int32_t value = 0;
        std::size_t digits = 0;
        for (++j; j < n && hex_digit_value(p[j]) >= 0; ++j, ++digits) {
            value = value * 16 + hex_digit_value(p[j]);
            if (value > 0x10FFFF) return {-1, j};
        }
        if (digits == 0 || j >= n || p[j] != '}') return {-1, j};
        return {value, j + 1};
    }
    if (d == 'x') {
        if (j + 1 >= n || hex_digit_value(p[j]) < 0 || hex_digit_value(p[j + 1]) < 0) return {-1, j};
        return {hex_digit_value(p[j]) * 16 + hex_digit_value(p[j + 1]), j + 2};
    }
    if (d >= '0' && d <= '7') {
        if (d != '0' && (j >= n || p[j] < '0' || p[j] > '7')) return {-1, j};
        std::int32_t value = d - '0';
        for (; j < n && j < i + 4 && p[j] >= '0' && p[j] <= '7'; ++j) value = value * 8 + (p[j] - '0');
        return {value, j};
    }
    switch (d) {
        case 'a':
            return {0x07, j};
        case 'f':
            return {0x0C, j};
        case 'n':
            return {0x0A, j};
        case 'r':
            return {0x0D, j};
        case 't':
            return {0x09, j};
        case 'v':
            return {0x0B, j};
        default:
            break;
    }
    const bool alphanumeric = (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
    if (static_cast<unsigned char>(d) < 0x80 && !alphanumeric) return {static_cast<std::int32_t>(d), j};
    return {-1, j};
}

// Where the first ":]" from `from` on stands in a pattern, which ends a named
// class that "[:" opens in brackets (as RE2 reads it, even past the
// brackets' end). For a reader that only moves forward: it looks again only
// once `from` passes what it found, so a bracket of thousands of "[:" does
// not look to the end for each.
class NamedClassEnds {
public:
    explicit NamedClassEnds(std::string_view p) : p_(p) {}

    std::size_t from(std::size_t at) {
        if (!searched_ || (found_ != std::string_view::npos && found_ < at)) {
            found_ = p_.find(":]", at);
            searched_ = true;
        }
        return found_;
    }

private:
    std::string_view p_;
    std::size_t found_ = std::string_view::npos;
    bool searched_ = false;
};

}  // namespace qelt
