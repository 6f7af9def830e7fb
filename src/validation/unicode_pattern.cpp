#include "validation/unicode_pattern.hpp"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <cstdio>

namespace qelt {
namespace {

// Bounds on what one pattern may cost to build. RE2's memory budget bounds
// the compiled program, but not the parse before it, and every Unicode class
// parses into hundreds of ranges: 16,000 of them took seconds and most of a
// gigabyte. So a pattern may hold at most kMaxUnicodeClasses of them and
// kMaxPatternBytes in all; past either bound, or past the budget, it does
// not compile.
constexpr std::size_t kMaxPatternBytes = 32 * 1024;
constexpr std::size_t kMaxUnicodeClasses = 128;
constexpr std::int64_t kRe2MaxMem = 8 << 20;  // RE2's own default

void append_ranges(const icu::UnicodeSet& set, std::string& out) {
    char buf[32];
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        const UChar32 lo = set.getRangeStart(i);
        const UChar32 hi = set.getRangeEnd(i);
        if (lo == hi)
            std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(lo));
        else
            std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(lo), static_cast<unsigned>(hi));
        out += buf;
    }
}

// A class as RE2 should read it: `members` for use inside brackets, built
// from RE2's own property classes plus the few code points they leave out;
// `complement` as literal ranges, for a negation inside brackets (RE2 cannot
// complement a union there). Surrogates are left out of the complement:
// UTF-8 text cannot hold them.
struct ClassText {
    std::string members;
    std::string complement;
};

// `icu_set` is the class's definition; `re2_classes` names RE2 property
// classes whose union, by ICU's tables as by RE2's, lies within it.
ClassText class_text(const char16_t* icu_set, const char16_t* icu_of_re2_classes, const char* re2_classes) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString(icu_set), status);
    icu::UnicodeSet covered(icu::UnicodeString(icu_of_re2_classes), status);
    ClassText out;
    if (U_FAILURE(status)) return out;  // the sets below are fixed and valid
    icu::UnicodeSet rest(set);
    rest.removeAll(covered);
    out.members = re2_classes;
    append_ranges(rest, out.members);
    set.complement();
    set.remove(0xD800, 0xDFFF);
    append_ranges(set, out.complement);
    return out;
}

// Alphabetic characters, marks, decimal digits, connector punctuation and the
// join controls: letters, letter numbers, marks, digits and connectors by
// RE2's tables, plus the join controls and the few symbols that are
// Alphabetic (circled letters).
const ClassText& word_class() {
    static const ClassText text =
        class_text(u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]", u"[\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}]",
                   "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}");
    return text;
}

// White_Space: the separators by RE2's tables plus the control characters
// tab to carriage return and next line.
const ClassText& space_class() {
    static const ClassText text = class_text(u"[\\p{White_Space}]", u"[\\p{Z}]", "\\p{Z}");
    return text;
}

// Escapes that become Unicode classes (\d \w \s, their negations, \p, \P).
std::size_t unicode_class_count(std::string_view p) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < p.size();) {
        if (p[i] != '\\') {
            ++i;
            continue;
        }
        const char d = p[i + 1];
        if (d == 'Q') {  // quoted text is literal up to \E
            const std::size_t end = p.find("\\E", i + 2);
            if (end == std::string_view::npos) break;
            i = end + 2;
            continue;
        }
        if (std::string_view("dDwWsSpP").find(d) != std::string_view::npos) ++count;
        i += 2;
    }
    return count;
}

}  // namespace

std::string unicode_pattern_text(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    std::size_t i = 0;
    const std::size_t n = p.size();
    while (i < n) {
        const char c = p[i];
        if (c == '\\' && i + 1 < n) {
            const char d = p[i + 1];
            switch (d) {
                case 'd':
                    out += "\\p{Nd}";
                    break;
                case 'D':
                    out += "\\P{Nd}";
                    break;
                case 'w':
                case 's': {
                    const ClassText& t = d == 'w' ? word_class() : space_class();
                    out += in_class ? t.members : "[" + t.members + "]";
                    break;
                }
                case 'W':
                case 'S': {
                    const ClassText& t = d == 'W' ? word_class() : space_class();
                    out += in_class ? t.complement : "[^" + t.members + "]";
                    break;
                }
                case 'Q': {
                    // Quoted text is literal up to \E (or the end).
                    const std::size_t end = p.find("\\E", i + 2);
                    const std::size_t stop = end == std::string_view::npos ? n : end + 2;
                    out.append(p.substr(i, stop - i));
                    i = stop;
                    continue;
                }
                default:
                    out += c;
                    out += d;
                    break;
            }
            i += 2;
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            ++i;
            if (i < n && p[i] == '^') out += p[i++];
            if (i < n && p[i] == ']') out += p[i++];  // a leading ']' is a literal member
            continue;
        }
        if (in_class && c == '[' && i + 1 < n && p[i + 1] == ':') {
            // A named class such as [:alpha:] inside a bracket expression.
            const std::size_t end = p.find(":]", i + 2);
            if (end != std::string_view::npos) {
                out.append(p.substr(i, end + 2 - i));
                i = end + 2;
                continue;
            }
        }
        if (in_class && c == ']') in_class = false;
        out += c;
        ++i;
    }
    return out;
}

std::optional<UnicodePattern> UnicodePattern::compile(std::string_view pattern) {
    if (pattern.size() > kMaxPatternBytes || unicode_class_count(pattern) > kMaxUnicodeClasses) return std::nullopt;
    RE2::Options options;
    options.set_log_errors(false);
    options.set_never_capture(true);
    options.set_max_mem(kRe2MaxMem);
    auto re = std::make_shared<const RE2>(unicode_pattern_text(pattern), options);
    if (!re->ok()) return std::nullopt;
    return UnicodePattern(std::move(re));
}

bool UnicodePattern::search(std::string_view text) const {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace qelt
