// Text helpers every area shares: UTF-8 decoding and repair, JSON string
// escaping, the quoted debug form of a text, ASCII case folding, and the
// texts of doubles, written and read without the process locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelt {

// Decodes the UTF-8 sequence at `i` and moves `i` past it. An ill-formed
// sequence gives -1 and moves `i` past its longest valid prefix (at least one
// byte), the unit one U+FFFD replaces.
char32_t decode_utf8(std::string_view s, std::size_t& i);
inline constexpr char32_t kInvalidUtf8 = static_cast<char32_t>(-1);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes decoded as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// The JSON text of a string: quote, backslash and controls escaped (lower-case
// \u00xx), every other character unchanged; ill-formed UTF-8 is replaced,
// never refused.
void append_json_string(std::string& out, std::string_view text);

// Why `text` cannot be handed to the JSON library's parser as it stands: that
// parser skips a leading byte-order mark and takes a NUL for the end of the
// text, so what follows either would go unread, yet neither is JSON. Empty
// when neither is present.
std::string json_input_fault(std::string_view text);

// How `append_debug_quoted` treats what the two quoted forms disagree on.
struct DebugQuoteStyle {
    // Spaces other than U+0020 (no-break space, ideographic space) print as
    // they are; otherwise they are escaped like any invisible character.
    bool other_spaces_print = false;
    // An ill-formed sequence is written as a raw U+FFFD; otherwise as \u{fffd}.
    bool invalid_as_replacement = false;
};
// The quoted form of error texts: a space that is not U+0020 cannot be told
// from one when read, so it is escaped.
inline constexpr DebugQuoteStyle kDebugQuote{};
// The quoted form of log messages: spaces of ordinary text stay readable.
inline constexpr DebugQuoteStyle kLogQuote{.other_spaces_print = true, .invalid_as_replacement = true};

// The text between double quotes; quote and backslash are preceded by a
// backslash, tab, carriage return, line feed and NUL written as \t \r \n \0,
// and every other control, non-printable or combining character as \u{hex}.
void append_debug_quoted(std::string& out, std::string_view text, DebugQuoteStyle style = kDebugQuote);

// ASCII case folding; every other byte is left as it is.
// The value of a hexadecimal digit, or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True for a byte that continues a UTF-8 sequence (10xxxxxx).
constexpr bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
void ascii_lower_in_place(std::string& text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The shortest text that reads back as the same double, in fixed notation:
// 1 for 1.0, 0.0000001 for 1e-7, -0 for negative zero; NaN, inf and -inf.
void append_shortest_fixed(std::string& out, double value);
std::string shortest_fixed(double value);

// Fixed notation with exactly `decimals` digits after a '.' (held to 0..80),
// the digits printf's "%.*f" writes in the C locale (correctly rounded, -0.00
// for a negative value that rounds to zero), whatever the process locale;
// NaN, inf and -inf.
void append_fixed_decimals(std::string& out, double value, int decimals);
std::string fixed_decimals(double value, int decimals);

// The double nearest to a number in JSON's form (an optional minus, digits
// without a leading zero, an optional fraction and exponent), read without
// the process locale. Beyond a double's range it is the signed infinity, too
// small for one the signed zero. Empty when the text is not such a number.
std::optional<double> read_json_number(std::string_view text);

}  // namespace qelt
