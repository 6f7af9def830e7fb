#include "validation/url_host.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "fs/path_text.hpp"

namespace qelt {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Bytes of a multi-byte UTF-8 sequence are never forbidden: only ASCII is.
bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// --- IPv6 ---------------------------------------------------------------

// The text between the brackets; one forward pass (the dotted tail steps
// back over at most four hex digits it has already read).
bool ipv6_is_acceptable(std::string_view in) {
    std::array<std::uint32_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return false;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return false;
        if (at(p) == ':') {
            if (compress != -1) return false;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && hex_digit_value(static_cast<unsigned char>(at(p))) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return false;
            p -= length;
            if (piece > 6) return false;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int v4 = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return false;
                }
                if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return false;
                while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
                    const int digit = at(p) - '0';
                    if (v4 == -1)
                        v4 = digit;
                    else if (v4 == 0)
                        return false;  // no leading zeros
                    else
                        v4 = v4 * 10 + digit;
                    if (v4 > 255) return false;
                    ++p;
                }
                address[static_cast<std::size_t>(piece)] =
                    address[static_cast<std::size_t>(piece)] * 0x100 + static_cast<std::uint32_t>(v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return false;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return false;
        } else if (at(p) != -1) {
            return false;
        }
        address[static_cast<std::size_t>(piece)] = value;
        ++piece;
    }
    return compress != -1 || piece == 8;
}

// --- IPv4 ---------------------------------------------------------------

// A part in decimal, octal ("0" prefix) or hex ("0x" prefix). The value
// saturates far above any valid address so that long parts cannot wrap.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (const char ch : part) {
        const int d = hex_digit_value(static_cast<unsigned char>(ch));
        if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
        value = value >= kCap ? kCap : value * radix + static_cast<unsigned>(d);
    }
    return value;
}

// Whether the last label (ignoring one trailing dot) is a number, which
// makes the whole host an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    const auto dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (!last.empty()) {
        bool digits = true;
        for (const char ch : last) digits = digits && is_digit(static_cast<unsigned char>(ch));
        if (digits) return true;
    }
    return ipv4_number(last).has_value();
}

bool ipv4_is_acceptable(std::string_view domain) {
    if (domain.size() > 1 && domain.back() == '.') domain.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = domain.find('.', start);
        const std::string_view part =
            domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 4) return false;
        const auto number = ipv4_number(part);
        if (!number) return false;
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return false;
    return numbers[count - 1] < (std::uint64_t{1} << (8 * (5 - count)));
}

// --- Domains ------------------------------------------------------------

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_digit_value(static_cast<unsigned char>(in[i + 1])) >= 0 &&
            hex_digit_value(static_cast<unsigned char>(in[i + 2])) >= 0) {
            out += static_cast<char>(hex_digit_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                     hex_digit_value(static_cast<unsigned char>(in[i + 2])));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Opened once; ICU allows concurrent use of one UTS #46 instance. The bidi
// rule is checked here instead (see bidi_rule_holds): ICU decides it per
// call, and long names are converted in several calls.
const UIDNA* uts46() {
    static const UIDNA* const idna = [] {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(
            UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &err);
        return U_SUCCESS(err) ? made : nullptr;
    }();
    return idna;
}

// Errors that only the hyphen and DNS-length checks raise; URL hosts switch
// those checks off.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool needs_idna(std::string_view domain) {
    std::size_t label_start = 0;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const auto c = static_cast<unsigned char>(domain[i]);
        if (c >= 0x80) return true;
        if (c == '.') label_start = i + 1;
        if (i == label_start + 3 && ascii_lower(static_cast<unsigned char>(domain[label_start])) == 'x' &&
            ascii_lower(static_cast<unsigned char>(domain[label_start + 1])) == 'n' && domain[label_start + 2] == '-' &&
            domain[label_start + 3] == '-')
            return true;
    }
    return false;
}

using IdnaCall = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// Appends one ICU conversion of `part` to `out`; false on an error that
// makes the host invalid.
bool convert_part(IdnaCall call, std::string_view part, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + part.size() + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = call(uts46(), part.data(), static_cast<int32_t>(part.size()), out.data() + at,
                                    static_cast<int32_t>(out.size() - at), &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.resize(at + static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(err) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
        out.resize(at + static_cast<std::size_t>(length));
        return true;
    }
    return false;
}

// ICU rewrites its whole output for each label it converts, so a name is
// handed over in parts of a few labels each: labels are converted
// independently, and the parts join with the dots they were split at.
constexpr std::size_t kPartBytes = 1024;

bool convert_name(IdnaCall call, std::string_view domain, std::string& out) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot =
            start + kPartBytes < domain.size() ? domain.find('.', start + kPartBytes) : std::string_view::npos;
        const std::string_view part =
            domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.size() > static_cast<std::size_t>(INT32_MAX / 4) || !convert_part(call, part, out)) return false;
        if (dot == std::string_view::npos) return true;
        out += '.';
        start = dot + 1;
    }
}

constexpr std::uint32_t dir_mask(UCharDirection d) { return std::uint32_t{1} << d; }
constexpr std::uint32_t kL = dir_mask(U_LEFT_TO_RIGHT);
constexpr std::uint32_t kR = dir_mask(U_RIGHT_TO_LEFT) | dir_mask(U_RIGHT_TO_LEFT_ARABIC);
constexpr std::uint32_t kEN = dir_mask(U_EUROPEAN_NUMBER);
constexpr std::uint32_t kAN = dir_mask(U_ARABIC_NUMBER);
constexpr std::uint32_t kNSM = dir_mask(U_DIR_NON_SPACING_MARK);
constexpr std::uint32_t kShared = kEN | dir_mask(U_EUROPEAN_NUMBER_SEPARATOR) | dir_mask(U_COMMON_NUMBER_SEPARATOR) |
                                  dir_mask(U_EUROPEAN_NUMBER_TERMINATOR) | dir_mask(U_OTHER_NEUTRAL) |
                                  dir_mask(U_BOUNDARY_NEUTRAL) | kNSM;

// The six conditions of the bidi rule (RFC 5893) for one non-empty label.
bool label_meets_bidi_rule(std::string_view label) {
    std::uint32_t first = 0, all = 0, last = 0;
    for (int32_t i = 0, n = static_cast<int32_t>(label.size()); i < n;) {
        UChar32 c;
        U8_NEXT(label.data(), i, n, c);
        const std::uint32_t m = dir_mask(u_charDirection(c < 0 ? 0xFFFD : c));
        if (first == 0) first = m;
        all |= m;
        if (m != kNSM) last = m;
    }
    if (last == 0) last = first;
    if (first & kL) return (all & ~(kL | kShared)) == 0 && (last & (kL | kEN)) != 0;
    if (!(first & kR)) return false;
    return (all & ~(kR | kAN | kShared)) == 0 && (all & (kEN | kAN)) != (kEN | kAN) && (last & (kR | kEN | kAN)) != 0;
}

// In a name with a right-to-left label, every label must meet the bidi rule.
bool bidi_rule_holds(std::string_view unicode_name) {
    bool rtl = false;
    for (int32_t i = 0, n = static_cast<int32_t>(unicode_name.size()); i < n && !rtl;) {
        UChar32 c;
        U8_NEXT(unicode_name.data(), i, n, c);
        rtl = c >= 0x80 && (dir_mask(u_charDirection(c)) & (kR | kAN)) != 0;
    }
    if (!rtl) return true;
    std::size_t start = 0;
    while (start <= unicode_name.size()) {
        const auto dot = unicode_name.find('.', start);
        const std::string_view label =
            unicode_name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!label.empty() && !label_meets_bidi_rule(label)) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

// The ASCII form of a domain (valid UTF-8), or none when IDNA refuses it.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    if (!needs_idna(domain)) {
        std::string out(domain);
        for (char& ch : out) ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
        return out;
    }
    if (uts46() == nullptr) return std::nullopt;
    std::string ascii;
    std::string unicode;
    if (!convert_name(&uidna_nameToASCII_UTF8, domain, ascii) ||
        !convert_name(&uidna_nameToUnicodeUTF8, domain, unicode) || !bidi_rule_holds(unicode))
        return std::nullopt;
    return ascii;
}

bool special_host_is_acceptable(std::string_view input) {
    const std::string decoded = percent_decode(input);
    // Ill-formed bytes would decode to U+FFFD, which IDNA disallows.
    if (!is_valid_utf8(decoded)) return false;
    const auto ascii = domain_to_ascii(decoded);
    if (!ascii || ascii->empty()) return false;
    for (const char ch : *ascii)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(ch))) return false;
    if (ends_in_a_number(*ascii)) return ipv4_is_acceptable(*ascii);
    return true;
}

}  // namespace

bool url_host_is_acceptable(std::string_view host, bool special) {
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return false;
        return ipv6_is_acceptable(host.substr(1, host.size() - 2));
    }
    if (!special) {
        for (const char ch : host)
            if (is_forbidden_host_byte(static_cast<unsigned char>(ch))) return false;
        return true;
    }
    if (host.empty()) return false;
    return special_host_is_acceptable(host);
}

}  // namespace qelt
