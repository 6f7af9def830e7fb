#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace qelt {
namespace {

// Whether a code point shows as itself in a quoted text. Combining marks
// (and every other grapheme extender) would join the character before them.
bool printable(char32_t cp, const DebugQuoteStyle& style) {
    if (cp == U' ') return true;
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
            return false;
        case U_SPACE_SEPARATOR:
            return style.other_spaces_print;
        default:
            return true;
    }
}

void append_brace_escape(std::string& out, char32_t cp) {
    char buf[16];
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
    out += "\\u{";
    out.append(buf, res.ptr);
    out += '}';
}

}  // namespace

char32_t decode_utf8(std::string_view s, std::size_t& i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto len = static_cast<std::int64_t>(s.size());
    auto at = static_cast<std::int64_t>(i);
    UChar32 c;
    U8_NEXT(p, at, len, c);
    i = static_cast<std::size_t>(at);
    return c < 0 ? kInvalidUtf8 : static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        if (decode_utf8(bytes, i) == kInvalidUtf8) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        if (decode_utf8(bytes, i) == kInvalidUtf8)
            out.append("\xEF\xBF\xBD");
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_json_string(std::string& out, std::string_view text) {
    bool high = false;
    for (char c : text) high |= static_cast<unsigned char>(c) >= 0x80;
    std::string repaired;
    if (high && !is_valid_utf8(text)) {
        repaired = utf8_lossy(text);
        text = repaired;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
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
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(esc, sizeof esc);
            }
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void append_debug_quoted(std::string& out, std::string_view text, DebugQuoteStyle style) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Printable ASCII other than the two escaped characters is copied in runs.
        std::size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        const std::size_t start = i;
        const char32_t cp = decode_utf8(text, i);
        switch (cp) {
            case U'"':
                out += "\\\"";
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'\t':
                out += "\\t";
                continue;
            case U'\0':
                out += "\\0";
                continue;
            case kInvalidUtf8:
                if (style.invalid_as_replacement)
                    out += "\xEF\xBF\xBD";
                else
                    out += "\\u{fffd}";
                continue;
            default:
                break;
        }
        if (printable(cp, style))
            out.append(text.substr(start, i - start));
        else
            append_brace_escape(out, cp);
    }
    out += '"';
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    ascii_lower_in_place(out);
    return out;
}

void ascii_lower_in_place(std::string& text) {
    for (char& c : text) c = ascii_lower(c);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

namespace {

// NaN and the infinities as our texts write them; any other value in fixed
// notation, shortest or with `decimals` digits after the point.
void append_fixed(std::string& out, double value, std::optional<int> decimals) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // The longest: the smallest subnormal's shortest form (about 330
    // characters), or 309 digits before the point and 80 after.
    char buf[400];
    const auto res = decimals ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed,
                                              std::clamp(*decimals, 0, 80))
                              : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, res.ptr);
}

}  // namespace

void append_shortest_fixed(std::string& out, double value) { append_fixed(out, value, std::nullopt); }

std::string shortest_fixed(double value) {
    std::string out;
    append_shortest_fixed(out, value);
    return out;
}

void append_fixed_decimals(std::string& out, double value, int decimals) { append_fixed(out, value, decimals); }

std::string fixed_decimals(double value, int decimals) {
    std::string out;
    append_fixed_decimals(out, value, decimals);
    return out;
}

std::optional<double> read_json_number(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    auto digit = [&] { return p != end && *p >= '0' && *p <= '9'; };
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    const char* const digits = p;
    if (!digit()) return std::nullopt;
    if (*p == '0')
        ++p;
    else
        while (digit()) ++p;
    const char* const int_end = p;
    if (p != end && *p == '.') {
        ++p;
        if (!digit()) return std::nullopt;
        while (digit()) ++p;
    }
    const char* const exp = p;
    std::int64_t e = 0;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool minus = p != end && *p == '-';
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (!digit()) return std::nullopt;
        // Held far above any exponent that matters, so it cannot overflow.
        constexpr std::int64_t kCap = std::int64_t{1} << 40;
        for (; digit(); ++p) e = std::min<std::int64_t>(e * 10 + (*p - '0'), kCap);
        if (minus) e = -e;
    }
    if (p != end) return std::nullopt;

    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc() && ptr == end) return value;
    // Out of range, where from_chars leaves the value unset: the place of the
    // first significant digit plus the exponent says whether it is too large
    // or too small.
    std::int64_t order = 0;
    if (*digits != '0') {
        order = (int_end - digits) - 1;
    } else {
        const char* q = int_end == exp ? exp : int_end + 1;  // the fraction, if any
        while (q != exp && *q == '0') ++q;
        if (q == exp) return negative ? -0.0 : 0.0;  // zero, however written
        order = -(q - int_end);
    }
    const double limit = order + e >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -limit : limit;
}

std::string json_input_fault(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return "invalid JSON: a byte-order mark at the start";
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return "invalid JSON: a NUL byte at offset " + std::to_string(nul);
    return {};
}

}  // namespace qelt
