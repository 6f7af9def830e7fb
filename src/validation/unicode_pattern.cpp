#include "validation/unicode_pattern.hpp"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <cstdio>

namespace qelt {
namespace {

// Class members (without brackets) for a set and for its complement, read
// from ICU's tables once per process. Surrogates are left out of the
// complement: UTF-8 text cannot hold them.
struct ClassText {
    std::string members;
    std::string complement;
};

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

ClassText class_text(const char16_t* icu_pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString(icu_pattern), status);
    ClassText out;
    if (U_FAILURE(status)) return out;  // the patterns below are fixed and valid
    append_ranges(set, out.members);
    set.complement();
    set.remove(0xD800, 0xDFFF);
    append_ranges(set, out.complement);
    return out;
}

const ClassText& word_class() {
    static const ClassText text = class_text(u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]");
    return text;
}

const ClassText& space_class() {
    static const ClassText text = class_text(u"[\\p{White_Space}]");
    return text;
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
    RE2::Options options;
    options.set_log_errors(false);
    options.set_never_capture(true);
    auto re = std::make_shared<const RE2>(unicode_pattern_text(pattern), options);
    if (!re->ok()) return std::nullopt;
    return UnicodePattern(std::move(re));
}

bool UnicodePattern::search(std::string_view text) const {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace qelt
