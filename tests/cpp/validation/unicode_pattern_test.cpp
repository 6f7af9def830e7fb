#include "validation/unicode_pattern.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "support/repeat.hpp"
#include "validation/case_folding.hpp"
#include "validation/re2_options.hpp"

namespace qelt {
namespace {

struct Case {
    std::string pattern;
    std::string text;
    bool matches;
};

TEST(UnicodePattern, PerlClassesAreUnicode) {
    const std::vector<Case> cases = {
        {R"(^\d+$)", "\u0661\u0662", true},  // Arabic-Indic digits
        {R"(^\d$)", "\u00b2", false},        // superscript two is not Nd
        {R"(^\D$)", "\u0661", false},
        {R"(^\D$)", "x", true},
        {R"(^\w+$)", "caf\u00e9_\u0661", true},  // letters, digits of any script, connector
        {R"(^\w$)", "e\u0301", false},           // two characters
        {R"(^\w\w$)", "e\u0301", true},          // a combining mark is a word character
        {R"(^\w$)", "\u24b6", true},             // circled letter: alphabetic
        {R"(^\w$)", "-", false},
        {R"(^\W$)", "\u00e9", false},
        {R"(^\W$)", "-", true},
        {R"(^\s$)", "\u00a0", true},
        {R"(^\s$)", "\u3000", true},
        {R"(^\s$)", "\u200b", false},
        {R"(^\S$)", "\u00a0", false},
        {R"(^\S$)", "a", true},
        // Inside character classes.
        {R"(^[\d]+$)", "\u0967", true},
        {R"(^[\D]$)", "\u0967", false},
        {R"(^[a\s]+$)", "a\u2003a", true},
        {R"(^[^\s]+$)", "a\u2003a", false},
        {R"(^[\S]$)", "\u2003", false},
        {R"(^[\S]$)", "\u00e9", true},
        {R"(^[\w-]+$)", "\u00e9-x", true},
        {R"(^[\W]$)", "\u00e9", false},
        {R"(^[\W]$)", "!", true},
        {R"(^[^\W]$)", "\u00e9", true},
        // Escapes that are not classes stay as they are.
        {R"(^\\d$)", "\\d", true},
        {R"(^\.$)", ".", true},
        {R"(^\p{Greek}+$)", "\u03b1\u03b2", true},
        {R"(^\Q\d\E$)", "\\d", true},
        {R"(^[]a]+$)", "]a", true},
        {R"(^[[:alpha:]\d]+$)", "a\u0661", true},
        // \b stays ASCII.
        {R"(\bcaf\b)", "caf\u00e9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.text);
        auto re = UnicodePattern::compile(c.pattern);
        ASSERT_TRUE(re.has_value());
        EXPECT_EQ(re->search(c.text), c.matches);
    }
}

std::string utf8(UChar32 cp) {
    std::string out;
    icu::UnicodeString(cp).toUTF8String(out);
    return out;
}

// Each class, written alone, inside brackets or negated there, matches
// exactly the code points of its Unicode definition, read from ICU, whether
// the search runs over stand-ins or with the full classes.
TEST(UnicodePattern, ClassesMatchTheirDefinitionAtEveryCodePoint) {
    struct Class {
        const char* pattern;
        const char16_t* definition;
        bool negated;
    };
    const Class classes[] = {
        {R"(^\w$)", u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]", false},
        {R"(^\W$)", u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]", true},
        {R"(^[\W]$)", u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]", true},
        {R"(^[^\w]$)", u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]", true},
        {R"(^\s$)", u"[\\p{White_Space}]", false},
        {R"(^[\S]$)", u"[\\p{White_Space}]", true},
        {R"(^\d$)", u"[\\p{Nd}]", false},
        {R"(^[\D]$)", u"[\\p{Nd}]", true},
    };
    for (const bool full : {false, true}) {
        for (const auto& c : classes) {
            SCOPED_TRACE(std::string(c.pattern) + (full ? " with the full classes" : " over stand-ins"));
            auto re = full ? UnicodePattern::compile_with_full_classes(c.pattern) : UnicodePattern::compile(c.pattern);
            ASSERT_TRUE(re);
            ASSERT_EQ(re->uses_stand_ins(), !full);
            UErrorCode status = U_ZERO_ERROR;
            const icu::UnicodeSet set(icu::UnicodeString(c.definition), status);
            ASSERT_TRUE(U_SUCCESS(status));
            int wrong = 0;
            for (UChar32 cp = 0; cp <= 0x10FFFF && wrong < 10; ++cp) {
                if (cp >= 0xD800 && cp <= 0xDFFF) continue;
                const bool expected = set.contains(cp) != c.negated;
                if (re->search(utf8(cp)) != expected) {
                    ADD_FAILURE() << "U+" << std::hex << cp << (expected ? " not matched" : " matched");
                    ++wrong;
                }
            }
        }
    }
}

// Over stand-ins, a pattern finds what it finds with the full classes, on
// texts mixing ASCII, characters of every class and ill-formed UTF-8.
TEST(UnicodePattern, StandInsFindWhatTheFullClassesFind) {
    const char* const pieces[] = {
        "a", "Z", "7", "_", "-", ".", "@", " ", "\t", "\v", "\n", "!", "k", "K", "s", "'", "\u00e9", "\u00c9", "\u00aa",
        "\u0660", "\u0663", "\u0085", "\u00a0", "\u3000", "\u200c", "\u200b", "\u24b6", "\u0301", "\u4e2d", "\u212a",
        "\u017f", "\U0001F600", "\U0001D7CE", "\u00d7",
        // letters of other scripts and cases, their case partners, marks,
        // numbers, symbols, controls, private use, an unassigned code point
        "\u03b1", "\u0391", "\u03b9", "\u0399", "\u0345", "\u1fbe", "\u00b5", "\u039c", "\u03bc", "\u0436", "\u0416",
        "\u01c5", "\u01c4", "\u01c6", "\u02b0", "\u00df", "\u1e9e", "\u212b", "\u00e5", "\u00c5", "\u0130", "\u0131",
        "\u0639", "\u0915", "\u093e", "\ud55c", "\u3042", "\u30a2", "\u2160", "\u2170", "\u00b2", "\u20ac", "\u203f",
        "\u00ab", "\u0007", "\u00ad", "\ue000", "\u0378", "\U00020000", "\U00010400", "\U00010428",
        // ill-formed: a lone lead byte, a lone continuation byte, a surrogate,
        // past U+10FFFF, two overlong forms and a cut-off sequence
        "\xc3", "\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xe0\x80\x80", "\xe2\x82",
        // characters the patterns below write, their case partners and
        // their neighbours in the code space
        "\u00e4", "\u00c4", "\u00f6", "\u00d6", "\u00fc", "\u00dc", "\u00de", "\u00e0", "\u00e8", "\u00ea", "\u00ff",
        "\u0178", "\u00fe", "\u0100", "\u0101", "\u0180", "\u0181", "\u0253", "\u03c3", "\u03c2", "\u03a3", "\u03b8",
        "\u03d1", "\u0398", "\u03f4", "\u03c9", "\u03a9", "\u2126", "\u00b6", "\u00b4", "\u1e9f", "\u1e9d", "\uffff",
        "\ufffd", "\U0010FFFF", "\U0010FFFE", "\U0001F64F", "\U0001F650", "\u00e1", "\u00c8", "\u0345"};
    const char* const patterns[] = {
        // \d \w \s
        R"(\w+)", R"(^\w+$)", R"(^\W+$)", R"(^[\w-]+$)", R"(^[^\w]+$)", R"(\s\S)", R"(^[\s\d]+$)", R"(^\D*$)",
        R"(\b\w)", R"(^.{3}$)", R"(^[^a-z]{2}$)", R"((?s)^.*\d)", R"(^[\W\d]+$)", R"(^[[:alpha:]\w]$)", R"(\w{2,3}@)",
        R"(^[\w.+-]{1,4}@[\w-]{1,3}(\.[\w-]{1,3}){1,2}$)", R"(^[\s-z]+$)", R"(a\x2E\x{2d}\w)", R"((?m)^\w$)",
        R"((?U)^\w+?\W)", R"([^\s\w])", R"(^\S\s?\S$)", R"(\w|\d\d)", R"([\d-\w]{3})", R"((?i)^k\w)", R"((?i)[a-z]+\W)",
        R"((?i)^[^ks]\w$)", R"((?i:S)\S)", R"((?i)^\W+$)",
        // property classes, alone, negated, in brackets and beside \d \w \s
        R"(^[\p{L} ]{1,5}$)", R"(^[\p{Lu}\p{Ll}\p{M}' -]{1,4}$)", R"(^\p{Han}{1,3}$)", R"([\p{L}\p{N}]{2,3})",
        R"(\p{Lu}\p{Ll}+)", R"(^\pL\PL)", R"(^\p{^Greek}+$)", R"(^\P{^Greek}\p{Cyrillic})", R"([^\p{L}\p{N}])",
        R"(^[\P{L}]+$)", R"(^[^\P{Lu}]$)", R"(^\p{Lt}|\p{Lm}$)", R"(\p{M}\p{Mn}?\p{Mc})", R"(^[\p{Nd}\p{Nl}]+$)",
        R"(\p{No}|\p{Sc}|\p{Pc})", R"(^\p{Any}{2}$)", R"(^\p{Cs}$)", R"(^[\p{Cs}a]+$)", R"(^\P{Cs}+$)", R"(^\p{C}+$)",
        R"(^\P{C}+$)", R"(^[\p{Co}\s]+$)", R"(\p{Cf}|\p{Cc})", R"(\p{Common}\p{Inherited})", R"(^[\p{Lu}-z]+$)",
        R"(^[\w\p{Greek}]{2}\W)", R"(^[^\d\p{Hangul}\s]+$)", R"(\p{Zs}|\p{Zl}|\p{Z})", R"([\p{M}\W]{2})",
        R"(^[\p{Latin}\p{Greek}\p{Cyrillic}]+$)", R"(\P{Any})", R"([\P{Any}a])",
        // under (?i), where RE2 closes each class under case folding first
        R"((?i)\p{Lu})", R"((?i)^\p{Ll}+$)", R"((?i)^[\P{Lu}]+$)", R"((?i)^\P{Ll}+$)", R"((?i)^[^\p{Lt}]$)",
        R"(\p{Lu}(?i:\p{Lu}))", R"(^\p{Ll}(?i)\p{Ll}$)", R"((?i)^\w\p{Greek})", R"((?i)^[\p{Lu}k]+$)",
        R"(^(?i:[^\p{Lu}])\P{Lu}$)", R"((?i)^\p{L}\P{M}$)", R"((?i)[\p{Greek}\P{Ll}]\w)", R"((?-i:\p{Lu})(?i)\p{Lu})",
        R"(((?i)\p{Lu})\p{Lu})", R"((?i)s\p{Lu})", R"((?i)^[^k\p{Ll}]$)",
        // characters beyond ASCII the pattern writes: literally, in brackets,
        // as ranges, \x and octal escapes, quoted; each with its case
        // partners under (?i), some with several
        "^[\\w\u00e4\u00f6\u00fc\u00df ]{1,12}$", "^[\\w ]{1,10}\u00e9?$", "\\w\u00e9", "\u00e9\\W", "(?i)\u00e9\\w",
        "(?i)\u00df\\s?\\w", "(?i)^[\u00df\\d]+$", "[\u00e0-\u00ff]\\w", "(?i)[\u00e0-\u00fe]\\W", "[a-\u00e9]\\d",
        "(?i)^[a-\u00e9]+\\s", "[^\u00e9\\w]", "(?i)[^\u00df\u00e9\\s]\\w", "^[\\w-\u00e9]+$", "^[\u00e9-]\\w",
        "^[\\d-\u00e9]{2}", "(?i)^\u03c3\\p{Lu}?$", "(?i)\u03b8\\w", "(?i)^[\u01c5]\\p{Lu}", "\u00b5\\w",
        "(?i)\u00b5\\W", "(?i)\u017f\\w", "(?i)[\u2126\\d]\\p{Greek}", "(?i)^\u1e9e\\P{Ll}", R"(\x{E9}\w)",
        R"((?i)\x{1E9E}\w)", R"([\x{100}-\x{17F}]+\w)", R"((?i)[\x{100}-\x{17F}]\p{Ll})", R"(\351\w)",
        R"((?i)[\340-\376]\p{Lu})", R"(^[\0-\377\s]+$)", R"([\x{D000}-\x{E000}]\w)", R"(\x{10FFFF}|\w\x{FFFD})",
        R"(^[\x{80}-\x{10FFFF}]\w)", R"(^[^\x{80}-\x{10FFFF}]\w)", R"(^[\x{80}-\x{10FFFF}\d]+$)", R"((?i)[k-\x{E9}]\w)",
        R"((?i)\x{212A}\w)", R"([\x{1F600}-\x{1F64F}]\s)", R"((?i)\x{10400}\w)", R"([\x{2126}-\x{212B}]\w)",
        R"((?i)[\x{2126}-\x{212B}]\W)", R"(\x{D800}|\W)", "[\u00e4\\x{E4}\\344]\\w", "\\Q\u00e9\\E\\w",
        "\\Qa\u00e9b\\E*\\w", "(?i)\\Q\u03c3-\\E\\w", "^\\Q\u00df\\E+\\s", "(?i)^\\Q\u00e9\\E{2}\\W", "\\w\\Q\u00e9\\w",
        "(?i)[\u00e4-\u00e9\u00f6\\p{Lu}]{2}", "^\u00e9[^\\W\u00e9]\u00e8$", "(?i)[\u0391-\u03a9\u03b1-\u03c9]\\S"};
    std::mt19937 rng(20240611);
    for (const char* p : patterns) {
        SCOPED_TRACE(p);
        auto stand_ins = UnicodePattern::compile(p);
        auto full = UnicodePattern::compile_with_full_classes(p);
        ASSERT_TRUE(stand_ins && full);
        // Only a pattern that names a class gains from stand-ins.
        ASSERT_EQ(stand_ins->uses_stand_ins(), RE2::PartialMatch(p, R"(\\[dDwWsSpP])"));
        for (const char* a : pieces) {
            for (const char* b : {"", "a", "\u00e9", "\u0391", "\u03b1"}) {
                const std::string text = std::string(a) + b;
                ASSERT_EQ(stand_ins->search(text), full->search(text)) << "text: " << text;
            }
        }
        for (int i = 0; i < 400; ++i) {
            std::string text;
            for (std::size_t n = rng() % 9; n > 0; --n) text += pieces[rng() % std::size(pieces)];
            ASSERT_EQ(stand_ins->search(text), full->search(text)) << "text: " << text;
        }
    }
}

// The search replaces characters beyond ASCII run by run, reading a run of
// ASCII a word at a time and, past 32 bytes, four words at a time: runs of
// every length up to well past that, each ended by a character the pattern
// tells apart (or an ill-formed byte), find what the full classes find.
TEST(UnicodePattern, StandInsAfterAsciiRunsOfEveryLength) {
    const char* const patterns[] = {R"(^[a-z]*\w$)", R"(^[a-z]*\W)", R"(^[a-z]*\p{Han}!)", R"([a-z]\p{Ll}[a-z]*$)",
                                    R"(^[a-z]*\p{Nd}\S*$)"};
    const char* const ends[] = {"\u00e9", "\u4e2d", "\u0660", "\U0001F600", "\xc3", "\u00b7"};
    for (const char* p : patterns) {
        SCOPED_TRACE(p);
        auto stand_ins = UnicodePattern::compile(p);
        auto full = UnicodePattern::compile_with_full_classes(p);
        ASSERT_TRUE(stand_ins && full && stand_ins->uses_stand_ins());
        for (std::size_t run = 0; run <= 300; ++run) {
            for (const char* end : ends) {
                for (const std::string& tail :
                     {std::string(), std::string("!"), std::string("\u4e2d!"), std::string(40, 'b')}) {
                    const std::string text = std::string(run, 'a') + end + tail;
                    ASSERT_EQ(stand_ins->search(text), full->search(text)) << "text: " << text;
                }
            }
        }
    }
}

// The names of the general categories and scripts ICU lists that RE2 knows.
std::vector<std::string> re2_property_names() {
    std::set<std::string> names = {"Any", "L", "M", "N", "P", "S", "Z", "C"};
    for (const UProperty property : {UCHAR_GENERAL_CATEGORY, UCHAR_SCRIPT}) {
        for (int32_t value = 0; value <= u_getIntPropertyMaxValue(property); ++value) {
            for (const auto choice : {U_SHORT_PROPERTY_NAME, U_LONG_PROPERTY_NAME})
                if (const char* name = u_getPropertyValueName(property, value, choice)) names.insert(name);
        }
    }
    RE2::Options options;
    options.set_log_errors(false);
    std::vector<std::string> known;
    for (const std::string& name : names)
        if (RE2("\\p{" + name + "}", options).ok()) known.push_back(name);
    return known;
}

// Every property class RE2 knows (its general categories and scripts, by
// the names ICU lists that RE2 accepts) matches over stand-ins, alone and
// negated, with and without (?i), exactly the code points RE2's own class
// matches: all of them up to the last assigned plane and the variation
// selectors, and a sample of the unassigned and private planes.
TEST(UnicodePattern, PropertyClassesMatchRe2sOwnAtEveryCodePoint) {
    std::string all;
    for (UChar32 cp = 0; cp <= 0x10FFFF; cp += cp < 0x40000 || (cp >= 0xE0000 && cp < 0xE0200) ? 1 : 61)
        if (cp < 0xD800 || cp > 0xDFFF) icu::UnicodeString(cp).toUTF8String(all);
    for (const UChar32 cp : {0xEFFFF, 0xF0000, 0xFFFFD, 0xFFFFF, 0x100000, 0x10FFFD, 0x10FFFF})
        icu::UnicodeString(cp).toUTF8String(all);
    const std::vector<std::string> names = re2_property_names();
    EXPECT_GT(names.size(), 180u);  // the scripts and categories
    for (const std::string& name : names) {
        for (const char* flags : {"", "(?i)"}) {
            const RE2 own(std::string(flags) + "(\\p{" + name + "}+)");
            ASSERT_TRUE(own.ok());
            SCOPED_TRACE(std::string(flags) + name);
            // The code points RE2 matches, and the others, each run together.
            std::string in, out;
            re2::StringPiece rest(all), run;
            std::size_t at = 0;
            while (RE2::FindAndConsume(&rest, own, &run)) {
                const auto start = static_cast<std::size_t>(run.data() - all.data());
                out.append(all, at, start - at);
                in.append(run.data(), run.size());
                at = start + run.size();
            }
            out.append(all, at);
            const std::pair<std::string, const std::string*> checks[] = {
                {"^\\p{" + name + "}*$", &in},
                {"^\\P{" + name + "}*$", &out},
                {"^[\\P{" + name + "}]*$", &out},
            };
            for (const auto& [pattern, text] : checks) {
                SCOPED_TRACE(pattern);
                auto re = UnicodePattern::compile(flags + pattern);
                ASSERT_TRUE(re);
                EXPECT_TRUE(re->uses_stand_ins());
                EXPECT_TRUE(re->search(*text));
            }
        }
    }
}

// Whether a match must start at the start of the text is read as RE2 reads
// the pattern: a repetition right after `^` or `\A` (also past flag groups
// and empty quotes) applies to the anchor, which may then match nowhere.
// A character's case partners, looked up by its code point, are those the
// closure of a range finds: every character with a partner, and one
// without, side by side with its neighbour.
TEST(CaseFolding, OneCharacterFoldsAsARangeOfItDoes) {
    auto as_set = [](const std::vector<std::pair<char32_t, char32_t>>& ranges) {
        std::set<char32_t> out;
        for (const auto& [lo, hi] : ranges)
            for (char32_t c = lo; c <= hi; ++c) out.insert(c);
        return out;
    };
    for (char32_t c = 0x41; c < 0x1E943; c += c < 0x2D00 ? 1 : 7) {
        if (c >= 0xD7FF && c <= 0xDFFF) continue;
        std::set<char32_t> pair = as_set(case_folded(c, c));
        const std::set<char32_t> next = as_set(case_folded(c + 1, c + 1));
        pair.insert(next.begin(), next.end());
        ASSERT_EQ(pair, as_set(case_folded(c, c + 1))) << "U+" << std::hex << static_cast<unsigned>(c);
    }
    EXPECT_EQ(as_set(case_folded(U'k', U'k')), (std::set<char32_t>{U'K', U'k', 0x212A}));
    EXPECT_EQ(as_set(case_folded(0xE9, 0xE9)), (std::set<char32_t>{0xC9, 0xE9}));
    EXPECT_EQ(as_set(case_folded(U'!', U'!')), (std::set<char32_t>{U'!'}));
}

TEST(UnicodePattern, LeadingAnchorsAreReadAsRe2ReadsThem) {
    const char* const patterns[] = {
        "^*admin",
        "^+admin",
        "^?admin",
        "^{2}admin",
        "^{2,}admin",
        "(^)*admin",
        "(^)+admin",
        "^(?i)*admin",
        "^(?i)(?s)+admin",
        "^(?i:)*admin",
        "^\\Q\\E*a",
        "^\\Q\\E\\Q\\E?a",
        "^\\Q\\E(?m)*a",
        "^\\Qa\\E*b",
        "\\A*a",
        "\\A?a",
        "\\A(?i)*A",
        "^|a",
        "a|^",
        "^a|b",
        "(?:^)?a",
        "(?:^a|b)",
        "^(?m)a",
        "^(?m)$",
        "(?m)^a",
        "^",
        "^a",
        "^(a|b)c",
        "^*?a",
        "^{,2}a",
        "^{a}",
        "^\\^a",
        "^[*]a",
        "^(?i)k",
        "^(?i)\\x{4B}",
        "^(?P<n>a)*b",
        // Flag groups as RE2 reads them: flags from "imsU", at most one '-'
        // followed by at least one flag, none at all in "(?)" and "(?:".
        "^(?)*admin",
        "\\A(?)?admin",
        "^(?)\\Q\\E*a",
        "^(?)+admin",
        "^(?){2}admin",
        "^(?)(?i)*admin",
        "^(?i)(?)?admin",
        "^(?)",
        "^(?)a",
        "^(?:)*admin",
        "^(?-i)*admin",
        "^(?i-s)+admin",
        "^(?ii)?admin",
        "^(?i-i)*admin",
        "^(?imsU)*admin",
        "^(?U-ims){2,}admin",
        "^(?sm-iU)(?)*a",
        // A count RE2 cannot read is literal text, so nothing repeats the anchor.
        "^{1000000000}a",
        "^{01}a",
        "^(?){1000000000,}a",
        "\\A{00}a",
    };
    const char* const texts[] = {"admin",
                                 "user=admin",
                                 "",
                                 "a",
                                 "xa",
                                 "b",
                                 "xb",
                                 "ab",
                                 "xbc",
                                 "bc",
                                 "x\na",
                                 "{a}",
                                 "*a",
                                 "^a",
                                 "\u212a",
                                 "K",
                                 "A",
                                 "ADMIN",
                                 "aab",
                                 "b\na",
                                 "{,2}a",
                                 "{01}a",
                                 "x{01}a",
                                 "{00}a",
                                 "Admin",
                                 "{1000000000}a",
                                 "{1000000000,}a",
                                 "x{1000000000}a"};
    RE2::Options options;
    options.set_log_errors(false);
    for (const char* p : patterns) {
        SCOPED_TRACE(p);
        const RE2 engine(p, options);
        ASSERT_TRUE(engine.ok()) << engine.error();
        auto re = UnicodePattern::compile(p);
        ASSERT_TRUE(re);
        for (const char* t : texts) EXPECT_EQ(re->search(t), RE2::PartialMatch(t, engine)) << "text: " << t;
    }
}

// A count RE2 cannot read (ten digits or more, or a leading zero) makes the
// braces literal text, for the cost estimate as for the search: each pattern
// is built when RE2 builds it, and finds what RE2 finds, in short texts and in
// texts past the short-text path, ASCII or with a character no class of these
// patterns holds in either reading (U+00B7).
TEST(UnicodePattern, CountsAreReadAsRe2ReadsThem) {
    const char* const patterns[] = {
        "a{1000000000,1}b",
        "ab{1000000000}",
        "a{1000000000,}b",
        "a{2,1000000000}b",
        "a{99999999999999999999}b",
        R"(^\w{1000000000}$)",
        R"(\w{1000000000,1})",
        R"(^\d{9999999999,}\W)",
        R"(\p{L}{1000000000})",
        R"([\w.]{1000000000}\s)",
        "x{01}",
        "x{00}",
        "x{1,01}",
        "x{0}y",
        "x{0,0}y",
        "(ab){01,2}",
        R"(\w{0}\d{1,2}y)",
        "a{999999,}b",
        "a{999,1000}",
    };
    const std::string texts[] = {
        "a{1000000000,1}b",
        "ab{1000000000}",
        "a{1000000000,}b",
        "a{2,1000000000}b",
        "a{99999999999999999999}b",
        "w{1000000000}",
        "x{01}",
        "x{00}",
        "x{1,01}",
        "xy",
        "y",
        "ab{01,2}",
        "1y",
        "{1000000000}\t",
        "a\u00b7{1000000000}b",
        "a",
        "",
    };
    RE2::Options options;
    options.set_log_errors(false);
    for (const char* p : patterns) {
        SCOPED_TRACE(p);
        const RE2 engine(p, options);
        auto re = UnicodePattern::compile(p);
        ASSERT_EQ(re.has_value(), engine.ok()) << engine.error();
        if (!re) continue;
        for (const std::string& t : texts) {
            for (const std::string& text : {t, std::string(70, '.') + t + "\u00b7" + std::string(70, '.')})
                EXPECT_EQ(re->search(text), RE2::PartialMatch(text, engine)) << "text: " << text;
        }
    }
}

// What tells non-ASCII characters apart beyond the classes and characters a
// pattern names (\C, which reads bytes) keeps it on the full classes, and so
// do a class RE2 does not know and more classes than the stand-ins serve.
TEST(UnicodePattern, PatternsThatTellOtherCharactersApartUseTheFullClasses) {
    const Case cases[] = {
        {R"(^\C\C\w$)", "\u00e9\u00e9", true},
        {R"(^\C\C\w$)", "\u00e9", false},
        {"^\u00e9\\C?\\w$", "\u00e9\u00e9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto re = UnicodePattern::compile(c.pattern);
        ASSERT_TRUE(re);
        EXPECT_FALSE(re->uses_stand_ins());
        EXPECT_EQ(re->search(c.text), c.matches);
    }
    // More classes than stand-ins are chosen for: 70 of them.
    std::string many = "^[\\p{Latin}\\p{Cyrillic}";
    int count = 2;
    for (const std::string& name : re2_property_names()) {
        if (name != "Any" && name != "Latin" && name != "Cyrillic" && count < 70) {
            many += "\\p{" + name + "}";
            ++count;
        }
    }
    auto all_classes = UnicodePattern::compile(many + "]+$");
    ASSERT_TRUE(all_classes);
    EXPECT_FALSE(all_classes->uses_stand_ins());
    EXPECT_TRUE(all_classes->search("a\u00e9\u0416"));
    EXPECT_FALSE(all_classes->search("a\U00040000"));  // unassigned: in no class

    // Characters the pattern writes count as classes: 70 of them (every
    // other one of U+0100 to U+018B, case partners not among them) and
    // \s are too many, 60 are not.
    for (const int written : {70, 60}) {
        SCOPED_TRACE(written);
        std::string chars;
        for (UChar32 c = 0x100; c < 0x100 + 2 * written; c += 2) chars += utf8(c);
        auto re = UnicodePattern::compile("^[\\s" + chars + "]+$");
        ASSERT_TRUE(re);
        EXPECT_EQ(re->uses_stand_ins(), written == 60);
        EXPECT_TRUE(re->search("\u0100 \u0102\u3000" + utf8(0x100 + 2 * written - 2)));
        EXPECT_FALSE(re->search("\u0100\u0101"));
        EXPECT_FALSE(re->search("\u0100" + utf8(0x100 + 2 * written)));
    }

    // ASCII escapes, flags, property classes and characters beyond ASCII the
    // pattern writes (literally, as \x or octal escapes, quoted) keep the
    // stand-ins: each such character is a group of its own, and the letters
    // that fold onto ASCII stand for themselves.
    const Case kept[] = {
        {"^\\w\u00e9$", "x\u00e9", true},
        {"^\\w\u00e9$", "xe", false},
        {R"(^\w\x{E9}$)", "x\u00e9", true},
        {R"(^\w\xE9$)", "x\u00aa", false},
        {"^\\p{Greek}\u00e9$", "\u03b1\u00e9", true},
        {R"(^\p{Greek}\x{3B1}$)", "\u03b1\u03b2", false},
        {R"(^\101\w$)", "A\u00e9", true},
        {R"(^\351\w$)", "\u00e9\u00e9", true},
        {R"(^\351\w$)", "\u00e8\u00e9", false},
        {"^\\Q\u00e9\\E\\w$", "\u00e9x", true},
        {"^\\Q\u00e9\\E\\w$", "\u00c9x", false},
        {"(?i)^\\Q\u00e9\\E\\w$", "\u00c9x", true},
        {"(?i)^\u00df\\s$", "\u1e9e\u3000", true},
        {"^[\\w\u00e4\u00f6\u00fc\u00df ]{1,300}$", "J\u00fcrgen Gro\u00df", true},
        {"^[\\w ]{1,200}\u00e9?$", "J\u00fcrgen Gro\u00df", true},
        {"^[\\d\u00e0-\u00ff]+$", "\u0663\u00e9\u00ff", true},
        {"^[\\d\u00e0-\u00ff]+$", "\u0663\u0178", false},
        {"(?i)^[\\d\u00e0-\u00ff]+$", "\u0663\u0178", true},
        {"^[\\d\\x{100}-\\x{10FFFF}]+$", "\u0663\U0001F600", true},
        {R"(^\w\x41\x{2D}$)", "\u00e9A-", true},
        {R"((?sm-U)^\w)", "\n\u00e9", true},
        {R"((?P<name>\w))", "\u00e9", true},
        {R"((?i)^k\w$)", "\u212a\u00e9", true},
        {R"((?i:s)\w)", "\u017fx", true},
        {R"((?i)^[^k]\w?$)", "\u212a", false},
        {R"((?i)^\W$)", "\u212a", false},
        {R"(^\p{Greek}\w$)", "\u03b1\u00e9", true},
        {R"(^\pL\w$)", "1\u00e9", false},
        {R"((?i)^\p{Lu}+$)", "\u00e9\u212a", true},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.pattern);
        auto re = UnicodePattern::compile(c.pattern);
        ASSERT_TRUE(re);
        EXPECT_TRUE(re->uses_stand_ins());
        EXPECT_EQ(re->search(c.text), c.matches);
    }
}

using test::repeat;

// Patterns that write characters beyond ASCII beside Unicode classes, as
// users write them, run over stand-ins with counts in the hundreds, and find
// what the full classes find: each is held to itself with a count small
// enough for the full classes to build, on texts within both counts.
TEST(UnicodePattern, PatternsWritingCharactersBeyondAsciiRunOverStandIns) {
    struct Pair {
        std::string pattern, with_small_count;
    };
    const Pair pairs[] = {
        {"^[\\w\u00e4\u00f6\u00fc\u00df ]{1,300}$", "^[\\w\u00e4\u00f6\u00fc\u00df ]{1,40}$"},
        {"^[\\w ]{1,200}\u00e9?$", "^[\\w ]{1,40}\u00e9?$"},
        {"^[\\d ]{1,300}\u20ac$", "^[\\d ]{1,40}\u20ac$"},
        {"(?i)^\\w{1,200} stra\u00dfe$", "(?i)^\\w{1,40} stra\u00dfe$"},
        {"(?i)^[\\p{L}\u00df' -]{1,300}$", "(?i)^[\\p{L}\u00df' -]{1,40}$"},
        {R"(^[\w\x{C0}-\x{24F}.-]{1,300}@\w{1,200}$)", R"(^[\w\x{C0}-\x{24F}.-]{1,20}@\w{1,20}$)"},
        {"^\\Q\u00bb\\E\\s?[\\w\\s]{1,300}\\s?\\Q\u00ab\\E$", "^\\Q\u00bb\\E\\s?[\\w\\s]{1,40}\\s?\\Q\u00ab\\E$"},
    };
    const std::string texts[] = {
        "J\u00fcrgen Gro\u00df",
        "J\u00fcrgen-Gro\u00df",
        "J\u00dcRGEN GRO\u1e9e",
        "Jos\u00e9",
        "Jos\u00c9",
        "Jose\u0301",
        "\u0391\u03b8\u03ae\u03bd\u03b1",
        "\u4e2d\u6587 \u540d\u5b57",
        "\u00e4\u00f6\u00fc\u00df",
        "Gro\u00df!",
        "Gro\u00df\n",
        "",
        " ",
        "1 000 \u20ac",
        "\u0661\u0662\u0663\u20ac",
        "1\u00a0000 \u20ac",
        "1 000 $",
        "12 \u20ac\u20ac",
        "Lange Stra\u00dfe",
        "Lange STRA\u1e9eE",
        "Lange STRASSE",
        "Lange stra\u00dfe!",
        "\u0141\u00f3d\u017a.x@pl",
        "\u0141\u00f3d\u017a@\u0142\u00f3d\u017a",
        "\u0141\u00f3d\u017a@\u0142\u00f3d\u017a!",
        "Jos\u00e9!",
        "\u0250@x",
        "\u00bb Gro\u00df \u00ab",
        "\u00bbGro\u00df\u00ab",
        "\u00bb\u00ab",
        "\xff\u00e4",
        "\u00e4\xc3",
        "\u00e8",
        "\u00c4\u00d6\u00dc",
        "\u212a\u017f",
    };
    for (const auto& [pattern, with_small_count] : pairs) {
        SCOPED_TRACE(pattern);
        auto re = UnicodePattern::compile(pattern);
        auto full = UnicodePattern::compile_with_full_classes(with_small_count);
        ASSERT_TRUE(re && full);
        EXPECT_TRUE(re->uses_stand_ins());
        for (const std::string& text : texts) EXPECT_EQ(re->search(text), full->search(text)) << "text: " << text;
    }
    auto names = UnicodePattern::compile("^[\\w\u00e4\u00f6\u00fc\u00df ]{1,300}$");
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->search("J\u00fcrgen Gro\u00df"));
    EXPECT_TRUE(names->search(repeat("\u00e4", 299) + " "));
    EXPECT_FALSE(names->search(repeat("\u00e4", 301)));
}

// `count` branches: `head` and the branch's number, then `tail`.
std::string alternation_of(const std::string& head, const std::string& tail, int count) {
    std::string out;
    for (int k = 0; k < count; ++k) out += (k > 0 ? "|" : "") + head + std::to_string(k) + tail;
    return out;
}

// What is built, what is refused as too costly (a valid expression past the
// bounds) and what is refused as not valid.
TEST(UnicodePattern, BuildsWithinBoundsAndTellsWhyItRefuses) {
    enum Outcome { Built, TooLong, TooCostly, TooManyCopies, Invalid };
    struct Expected {
        std::string pattern;
        Outcome outcome;
    };
    const Expected cases[] = {
        // Past the bound on pattern size.
        {repeat(R"(\W)", 48000), TooLong},
        {repeat(R"(\p{L})", 16000), TooLong},
        {repeat(R"([a\s])", 8000), TooLong},
        {repeat("a", 40000), TooLong},
        // Past the estimated size of the automaton, counting repetitions.
        // With the full classes (\C reads bytes, so no stand-ins serve).
        {R"(\C)" + repeat(R"(\p{L}\w)", 110), TooCostly},
        {R"(\C)" + repeat(R"(\w)", 201), TooCostly},
        {R"(\C\p{L}{1000})", TooCostly},
        {R"(\C\p{L}{2,100}(\p{L}{1,100}){1,3})", TooCostly},
        {R"(\C)" + repeat(R"(\w{1000})", 1), TooCostly},
        {"\u00e9" + repeat(R"(\w)", 16000), TooCostly},
        // Over stand-ins, also where the pattern writes characters beyond ASCII.
        {"\u00e9" + repeat(R"(\p{L}\w)", 110), Built},
        {"\u00e9" + repeat(R"(\w)", 201), Built},
        {"\u00e9"
         R"(\p{L}{1000})",
         Built},
        {"\u00e9"
         R"(\p{L}{2,100}(\p{L}{1,100}){1,3})",
         Built},
        {"\u00e9" + repeat(R"(\w{1000})", 1), Built},
        {"^[\\w\u00e4\u00f6\u00fc\u00df ]{1,300}$", Built},
        {"^[\\w ]{1,200}\u00e9?$", Built},
        {"(?i)^[\\w\u00e0-\u00ff\\x{100}-\\x{17F}]{1,500}$", Built},
        {"^\\p{L}{1000}\\Qa\u00df\\E{1000}$", Built},
        {repeat(R"(\w)", 16000), TooCostly},
        {repeat(R"(\d)", 16000), TooCostly},
        {repeat(R"(\pL)", 10000), TooCostly},
        {repeat(R"(\p{Lu}{1000})", 16), TooCostly},
        {repeat(R"(\w{1000})", 16), TooCostly},
        {repeat(R"(a{1000})", 300), TooCostly},
        {repeat(R"(.{1000})", 30), TooCostly},
        // RE2's bound on repetition counts.
        {"a{1001}", TooManyCopies},
        {"(a{100}){100}", TooManyCopies},
        {"a{999999999}", TooManyCopies},
        {"a{200000,1000000}", TooManyCopies},
        {"a{1000000,200000}", Invalid},  // the wrong way round, past RE2's bound too
        {"a{1000,999}", Invalid},
        // A count of ten digits or with a leading zero is literal text.
        {"ab{1000000000}", Built},
        {R"(\w{9999999999})", Built},
        {R"(^\p{L}{1000000000,}$)", Built},
        {"a{0999}", Built},
        {R"((\p{L}{1000}){1000})", TooManyCopies},
        // Branches ending in optional copies, whose skips RE2 builds at a
        // cost that grows as the square of their number.
        {alternation_of("x", "a{0,1000}", 50), TooCostly},
        {"(?:" + alternation_of("x", "a{0,1000}", 50) + ")y", TooCostly},
        {alternation_of("x", repeat("a?", 100), 100), TooCostly},
        {alternation_of("x", "a{0,1000}", 6), Built},
        {alternation_of("x", "a{0,1000}y", 50), Built},
        {alternation_of("x", "a{0,100}", 50), Built},
        // Within the bounds: over stand-ins, Unicode classes cost what ASCII does.
        {repeat(R"(\w)", 8000), Built},
        {R"((?i)\w{1000})", Built},
        {repeat(R"(\w{1000})", 8), Built},
        {R"(\C)" + repeat(R"(\w)", 190), Built},
        {"\u00e9" + repeat(R"(\w)", 190), Built},
        {R"(\p{L}{2,100})", Built},
        {R"(\p{L}{1000})", Built},
        {R"(\p{L}{2,100}(\p{L}{1,100}){1,3})", Built},
        {repeat(R"(\p{L}\w)", 110), Built},
        {R"((?i)\p{L}\w{1000})", Built},
        {repeat("a", 30000), Built},
        {R"(\Q)" + repeat(R"(\p{L})", 1000) + R"(\E!)", Built},  // quoted classes do not count
        {R"(^[\w.+-]+@[\w-]+\.[\w.-]+$)", Built},
        {R"(\w{50}\s\d{10})", Built},
        {R"(^\w{300}$)", Built},
        {R"(^[\w ]{1,500}$)", Built},
        {R"(^[\w.+-]{1,64}@[\w-]{1,63}(\.[\w-]{1,63}){1,8}$)", Built},
        {R"(\w{1,300}@)", Built},
        {R"((?i)\w{2,64}@\w{2,64}\.\w{2,10})", Built},
        {"a{1000}", Built},
        // Unicode classes as users write them.
        {R"(^[\p{L} ]{1,200}$)", Built},
        {R"(^[\p{Lu}\p{Ll}\p{M}' -]{1,300}$)", Built},
        {R"(^\p{Han}{1,100}$)", Built},
        {R"([\p{L}\p{N}]{1,250})", Built},
        {R"((?i)^[\p{L}\p{M}\d_-]{3,300}$)", Built},
        {R"(^\P{Cc}{1,500}$)", Built},
        // Not valid expressions, or constructs RE2 lacks.
        {"(", Invalid},
        {"(?=a)", Invalid},
        {"(?!a)", Invalid},
        {"(?<=a)b", Invalid},
        {R"((a)\1)", Invalid},
        {"[z-a]", Invalid},
        {"\\", Invalid},
        {"a**", Invalid},
        {R"([+-\w])", Invalid},  // a class cannot end a range
        {R"([+-\d])", Invalid},
        {R"([+-\p{L}])", Invalid},
        {R"(\w{2,1})", Invalid},
        {R"(\p{Foo})", Invalid},
        {R"(\p{latin})", Invalid},  // RE2's names are case-sensitive
        {R"(\p{Latn})", Invalid},   // and scripts go by their long names
        {R"(\p{L)", Invalid},
        {R"(\p)", Invalid},
        // Not valid expressions whatever their cost: RE2's parser is asked
        // before a pattern past a bound is refused.
        {R"((\p{L}{1000}){1000}()", Invalid},
        {R"([\p{L}\p{N}]{1000}\1)", Invalid},
        {R"(\C\p{L}{1000}(?=a))", Invalid},
        {R"(\C\p{L}{1000}\p{Foo})", Invalid},
        {R"(\C\p{Foo}\p{L}{1000})", Invalid},
        {R"(\C\p{L}{1000}[z-a])", Invalid},
        {R"(\C\p{L}{1000}a**)", Invalid},
        {R"(\C\p{L}{1000}\w{2,1})", Invalid},
        {R"(\C\p{L}{1000}\p{Greek)", Invalid},
        {R"(\C\p{L}{1000}{1001})", Invalid},  // a repetition of a repetition
        {repeat(R"(\pL)", 10000) + "(", Invalid},
        {"(?i)" + repeat(R"([\p{L}\p{N}])", 2600) + ")", Invalid},
        {repeat("a{1000}", 300) + "[", Invalid},
        {repeat(R"(\p{Lu}{1000})", 16) + "\\", Invalid},
        // ... and one within the estimate whose count RE2 refuses first.
        {"(a{10}){1000}(", Invalid},
        {"(a{100}){100}a{1000,999}", Invalid},
        {"[" + repeat("[:", 16000), Invalid},
        // Past the estimate, with counts RE2 refuses and no other fault.
        {R"(\C\p{L}{1000}(\p{L}{1000}){1000})", TooManyCopies},
        {repeat(R"(\pL)", 10000) + "a{1001}", TooManyCopies},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40) + " (" + std::to_string(c.pattern.size()) + " bytes)");
        const auto built = UnicodePattern::build(c.pattern);
        const auto* refusal = std::get_if<UnicodePattern::Refusal>(&built);
        const Outcome outcome = !refusal                                             ? Built
                                : *refusal == UnicodePattern::Refusal::TooLong       ? TooLong
                                : *refusal == UnicodePattern::Refusal::TooCostly     ? TooCostly
                                : *refusal == UnicodePattern::Refusal::TooManyCopies ? TooManyCopies
                                : *refusal == UnicodePattern::Refusal::Invalid       ? Invalid
                                                                                     : Built;
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_FALSE(refusal && *refusal == UnicodePattern::Refusal::OverMemoryBudget);
    }
    auto quoted = UnicodePattern::compile(R"(^\Q\w\w\E$)");
    ASSERT_TRUE(quoted);
    EXPECT_TRUE(quoted->search(R"(\w\w)"));
}

// A refusal's name, or "built", as the checks below print it.
std::string name_of(const std::variant<UnicodePattern, UnicodePattern::Refusal>& built) {
    const auto* refusal = std::get_if<UnicodePattern::Refusal>(&built);
    if (!refusal) return "built";
    switch (*refusal) {
        case UnicodePattern::Refusal::Invalid:
            return "Invalid";
        case UnicodePattern::Refusal::TooLong:
            return "TooLong";
        case UnicodePattern::Refusal::TooCostly:
            return "TooCostly";
        case UnicodePattern::Refusal::TooManyCopies:
            return "TooManyCopies";
        case UnicodePattern::Refusal::OverMemoryBudget:
            return "OverMemoryBudget";
    }
    return "?";
}

// Whether RE2's parser reads `pattern` (a set parses what it is handed and
// compiles nothing until it is compiled itself).
bool re2_reads(const std::string& pattern) {
    RE2::Set set(pattern_engine_options(1 << 10), RE2::UNANCHORED);
    return set.Add(pattern, nullptr) >= 0;
}

// `pattern` with every count RE2 reads as one (a brace, a number, a comma and
// another number or none, a brace; a number of up to nine digits without a
// leading zero) set to 1, or to 0 where it was 0, and kept the wrong way round
// where it was: every fault but a count past RE2's bound stays.
std::string counts_at_one(const std::string& pattern) {
    auto number = [&](std::size_t& i, std::uint64_t& n) {
        if (i + 1 < pattern.size() && pattern[i] == '0' && std::isdigit(static_cast<unsigned char>(pattern[i + 1])))
            return false;
        const std::size_t start = i;
        for (n = 0; i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i])); ++i) {
            if (n >= 100000000) return false;
            n = n * 10 + static_cast<std::uint64_t>(pattern[i] - '0');
        }
        return i > start;
    };
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        std::size_t j = i + 1;
        std::uint64_t lo = 0, hi = 0;
        if (pattern[i] == '{' && number(j, lo)) {
            std::string count = lo == 0 ? "{0" : "{1";
            bool read = true;
            if (j < pattern.size() && pattern[j] == ',') {
                ++j;
                if (j < pattern.size() && pattern[j] == '}')
                    count += ',';
                else if ((read = number(j, hi)))
                    count += hi < lo ? ",0" : ",1";
            }
            if (read && j < pattern.size() && pattern[j] == '}') {
                out += count + "}";
                i = j + 1;
                continue;
            }
        }
        out += pattern[i++];
    }
    return out;
}

// Random patterns of pieces, many past the estimate, some with a fault, some
// with counts past RE2's bound (nested ones too): each is refused as not
// valid exactly when RE2 cannot read it, even with its counts at 1; as
// repeating a piece too often when RE2 reads it only with its counts at 1;
// and otherwise built or refused for a bound on its cost.
TEST(UnicodePattern, RefusedAsInvalidExactlyWhenRe2CannotReadIt) {
    // The pieces, apart by spaces: all of them, and those that make counts
    // (nested ones too) without other faults, mostly.
    auto pieces_of = [](const std::string& words) {
        std::vector<std::string> pieces = {"\u00e9"};
        std::istringstream in(words);
        for (std::string word; in >> word;) pieces.push_back(word);
        return pieces;
    };
    const std::vector<std::string> pieces = pieces_of(
        R"(a \w \p{L} [\p{L}\p{N}] . (?i) a{1000} a{2,5} \p{L}{1000} \w{1000} \C [a-z]+ | ( ) (?: * {2,1} {1001})"
        R"( \1 (?=a) [z-a] \p{Foo} \p{Greek} \pN \Q \E [ ] \ (?P<n> (?i: { } (a{10}) {101} {0,1001} {1001,})");
    const std::vector<std::string> count_pieces =
        pieces_of(R"(a \w \p{L} [\p{L}\p{N}] . (?i) | (a{10}) (?:x|\w{2,5}) a{1000} \p{L}{1000} {101} {1001})"
                  R"( {0,1001} {1001,} {2,5} ( ))");
    std::mt19937 rng(42);
    std::size_t invalid = 0, costly = 0, invalid_past_estimate = 0, copies = 0, copies_past_estimate = 0;
    for (int round = 0; round < 4000; ++round) {
        // Half of them past the estimate whatever follows: the full classes
        // stand (\C reads bytes).
        const bool past_estimate = round % 2 == 0;
        const auto& from = round % 4 < 2 ? pieces : count_pieces;
        std::string pattern = past_estimate ? R"(\C\p{L}{1000})" : "";
        for (auto n = rng() % 9; n-- > 0;) pattern += from[rng() % from.size()];
        SCOPED_TRACE(pattern);
        const std::string built = name_of(UnicodePattern::build(pattern));
        costly += built == "TooCostly";
        if (re2_reads(pattern)) {
            EXPECT_TRUE(built == "built" || built == "TooCostly" || built == "OverMemoryBudget") << built;
        } else if (re2_reads(counts_at_one(pattern))) {
            ++copies;
            copies_past_estimate += past_estimate;
            EXPECT_EQ(built, "TooManyCopies");
        } else {
            ++invalid;
            invalid_past_estimate += past_estimate;
            EXPECT_EQ(built, "Invalid");
        }
    }
    // The pieces make each kind common.
    EXPECT_GT(invalid_past_estimate, 500u);
    EXPECT_GT(invalid, 1000u);
    EXPECT_GT(costly, 200u);
    EXPECT_GT(copies_past_estimate, 50u);
    EXPECT_GT(copies, 100u);
}

// RE2 reads a repetition after flag groups and empty quotes as repeating the
// piece before them (`a(?i){2}` is `aa`), one already repeated too
// (`a{2}(?i){3}` is six copies): so do the cost estimate, the bound on counts
// and the empty groups that keep neighbouring repetitions apart. Each
// pattern is refused as its twin written without them is, or built and finds
// what RE2 finds.
TEST(UnicodePattern, RepetitionsPastFlagGroupsRepeatThePieceBefore) {
    struct Twins {
        std::string pattern, twin;
    };
    const Twins refused[] = {
        {R"(\C\p{L}(?i){1000})", R"(\C\p{L}{1000})"},
        {R"(\C\p{L}\Q\E{1000})", R"(\C\p{L}{1000})"},
        {R"(\C\p{L}(?s)(?-i)\Q\E{1000})", R"(\C\p{L}{1000})"},
        {R"(\C\p{L}{30}(?i){33})", R"(\C\p{L}{990})"},
        {R"(\C(?:\p{L}{30}\Q\E{33}){1})", R"(\C\p{L}{990})"},
        {"a(?i){1001}", "a{1001}"},
        {"a\\Q\\E{0,1001}", "a{0,1001}"},
        {"(a{10})(?i){101}", "(a{10}){101}"},
        {"a{100}(?i)(?s){11}", "(a{100}){11}"},
        {repeat("a(?i){1000}", 300), repeat("a{1000}", 300)},
    };
    for (const Twins& t : refused) {
        SCOPED_TRACE(t.pattern.substr(0, 60));
        const std::string outcome = name_of(UnicodePattern::build(t.twin));
        EXPECT_NE(outcome, "built");
        EXPECT_EQ(name_of(UnicodePattern::build(t.pattern)), outcome);
    }
    const std::string texts[] = {"aab",
                                 "aaB",
                                 "AAb",
                                 "ab",
                                 "aaaaaab",
                                 "aaaaaaB",
                                 "xy",
                                 "xY",
                                 "Xy",
                                 "xyy",
                                 "aAB",
                                 "a",
                                 "",
                                 "7aa7",
                                 "\u00e9\u00e97",
                                 "\u00c9\u00c9\u00e9",
                                 "\u00c9\u00c9\u00c9",
                                 "\u00e9\u00e9\u0667"};
    const std::string built[] = {
        "a(?i){2}b", "a{2}(?i){3}b", "x(?i)\\Q\\E{2,3}y",     "(?i)a(?-i)+b",
        "^a(?s)*$",  "a*(?i)?b",     R"(\p{L}(?i){2}\p{Nd})", R"(\p{Lu}\Q\E{2}(?i)\p{Lu})",
    };
    RE2::Options options;
    options.set_log_errors(false);
    for (const std::string& p : built) {
        SCOPED_TRACE(p);
        const RE2 engine(p, options);
        auto re = UnicodePattern::compile(p);
        ASSERT_TRUE(re && engine.ok());
        for (const std::string& text : texts)
            EXPECT_EQ(re->search(text), RE2::PartialMatch(text, engine)) << "text: " << text;
    }
    // Neighbouring repetitions of one character, kept apart for RE2, which
    // would merge them into one and build it slowly (so it is not asked).
    for (const char* apart : {"(?i)", "\\Q\\E"}) {
        const std::string p = repeat(std::string("a") + apart + "{0,1000}", 59) + "b";
        SCOPED_TRACE(p.substr(0, 40));
        auto re = UnicodePattern::compile(p);
        ASSERT_TRUE(re);
        EXPECT_TRUE(re->search(std::string(1500, 'a') + "b"));
        EXPECT_TRUE(re->search("cb"));
        EXPECT_FALSE(re->search(std::string(1500, 'a') + "c"));
    }
}

// A valid pattern whose only fault is a count past RE2's bound of 1000, also
// as the product of nested counts, is refused as repeating a piece too often,
// whether its estimate is within the bound on cost or past it (the estimate
// is taken before RE2 reads the pattern, and a twin holding as many copies
// in counts within RE2's bound shows which side it is on); with counts within
// the bound it is built or too costly, and beside another fault not valid.
TEST(UnicodePattern, CountsPastRe2sBoundRepeatAPieceTooOften) {
    const std::string past = R"(\C\p{L}{1000})";  // too costly alone
    struct Twins {
        std::string pattern, twin;
    };
    const Twins within_estimate[] = {
        {"a{1001}", "a{1000}a"},
        {"a{1001,}", "a{1000}a*"},
        {"a{0,1001}", "a{0,1000}a?"},
        {"(a{10}){101}", "a{1000}a{10}"},
        {"(a{2,5}){300}", repeat("a{2,5}", 300)},
        {"((a{10}){10}){11}", "a{1000}a{100}"},
        {"(?:){1001}", "(?:){1000}(?:)"},
        {"x|a{1001}", "x|a{1000}a"},
        {"(?:x|a{1001})y", "(?:x|a{1000}a)y"},
        {"(x|(a{100}){11})z", "(x|a{1000}a{100})z"},
        {R"(\w{1001})", R"(\w{1000}\w)"},
        {R"(\p{L}{1001})", R"(\p{L}{1000}\p{L})"},
        {R"([\p{L}\d]{2000})", R"([\p{L}\d]{1000}[\p{L}\d]{1000})"},
        {R"((\w{10}){101})", R"(\w{1000}\w{10})"},
        {"(?i)\u00e9{1001}", "(?i)\u00e9{1000}\u00e9"},
    };
    const Twins past_estimate[] = {
        {"(a{1000}){1000}", repeat("a{1000}", 1000)},
        {R"((\p{L}{1000}){1000})", repeat(R"(\p{L}{1000})", 1000)},
        {R"(\C\w{1001})", R"(\C\w{1000}\w)"},
        {past + "a{1001}", past + "a{1000}a"},
        {past + "|a{1001}", past + "|a{1000}a"},
        {R"(\C(\p{L}{1000}|a{1001}))", R"(\C(\p{L}{1000}|a{1000}a))"},
        {past + "(x|(a{100}){11})", past + "(x|a{1000}a{100})"},
        {repeat(R"(\pL)", 10000) + "a{1001}", repeat(R"(\pL)", 10000) + "a{1000}a"},
        {repeat("a{1000}", 300) + "(b{1000}){2}", repeat("a{1000}", 300) + "b{1000}b{1000}"},
    };
    for (const auto& [twins, twin_outcome] : {std::pair{std::span<const Twins>(within_estimate), "built"},
                                              std::pair{std::span<const Twins>(past_estimate), "TooCostly"}}) {
        for (const Twins& t : twins) {
            SCOPED_TRACE(t.pattern.substr(0, 60));
            EXPECT_EQ(name_of(UnicodePattern::build(t.pattern)), "TooManyCopies");
            EXPECT_EQ(name_of(UnicodePattern::build(t.twin)), twin_outcome);
        }
    }
    struct Row {
        std::string pattern;
        std::string outcome;  // a refusal by name, or "built"
    };
    const Row rows[] = {
        // Counts within the bound.
        {"a{1000}", "built"},
        {"(a{10}){100}", "built"},
        {"x|(a{100}){10}", "built"},
        {past + "(a{10}){100}", "TooCostly"},
        {repeat("a{1000}", 300), "TooCostly"},
        // Another fault beside the count.
        {"a{1001}(", "Invalid"},
        {"(a{1000}){1000}[z-a]", "Invalid"},
        {R"(\p{Foo}{1001})", "Invalid"},
        {"x|a{1001}|(?=y)", "Invalid"},
        {"a{1001,1000}", "Invalid"},
        {past + "a{1001}\\", "Invalid"},
        {past + "(a{1000}){1000}(?!x)", "Invalid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pattern.substr(0, 60));
        EXPECT_EQ(name_of(UnicodePattern::build(row.pattern)), row.outcome);
    }
}

// Patterns within the bounds that RE2 would build slowest: neighbouring
// repetitions of one character, which it merges into one (`a{0,1000}` 59
// times is `a{0,59000}`, whose optional copies cost it their square), and
// long runs of letters with a required piece. Each builds, and finds what
// the pattern says, around a piece too (texts past the short ones).
TEST(UnicodePattern, PatternsAtTheBoundsBuildAndSearch) {
    struct Case {
        std::string pattern;
        std::vector<std::pair<std::string, bool>> texts;
    };
    const std::string letters(20000, 'a');
    const Case cases[] = {
        {repeat("a{0,1000}", 59) + "b",
         {{repeat("c", 100) + "b", true}, {repeat("a", 1500) + "b", true}, {repeat("c", 100), false}}},
        {"^" + repeat("a{0,1000}", 59) + "b$",
         {{repeat("a", 1500) + "b", true}, {"c" + repeat("a", 1500) + "b", false}, {repeat("a", 100), false}}},
        {"x" + repeat("[ab]{0,1000}[ba]{0,1000}", 11) + "y",
         {{repeat("c", 100) + "xaby" + repeat("c", 100), true}, {repeat("c", 100) + "xacy", false}}},
        {"x" + repeat("a?", 16000) + "y",
         {{repeat("c", 100) + "xaaay" + repeat("c", 100), true},
          {repeat("c", 100) + "xaaa" + repeat("c", 100), false}}},
        {letters + "b" + repeat(".{0,1000}", 15) + "[^a\n]",
         {{repeat("c", 100) + letters + "bc", true}, {letters + "b\n" + repeat("a", 100), false}}},
        {"(?i)" + letters + "b" + repeat(".{0,1000}", 15) + "[^a\n]", {{repeat("c", 100) + letters + "Bc", true}}},
        {"(?i)" + letters, {{repeat("c", 100) + "A" + repeat("c", 100), false}, {"c" + letters, true}}},
        {repeat(repeat("a", 99) + "[ab]", 200),
         {{repeat("c", 100) + repeat("a", 99) + "b", false}, {repeat(repeat("a", 99) + "b", 200), true}}},
        {alternation_of("x", "a{0,1000}", 6), {{repeat("c", 100) + "x5" + repeat("c", 100), true}, {"x6", false}}},
        // A bracket of "[:" that no ":]" closes, each read as '[' and ':'.
        {"[" + repeat("[:a", 10000) + "]", {{repeat("b", 100) + ":", true}, {repeat("b", 100), false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40) + " (" + std::to_string(c.pattern.size()) + " bytes)");
        const auto start = std::chrono::steady_clock::now();
        auto re = UnicodePattern::compile(c.pattern);
        ASSERT_TRUE(re);
        for (const auto& [text, matches] : c.texts) EXPECT_EQ(re->search(text), matches) << text.substr(0, 40);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // hang check
    }
}

// Past 1000 optional copies, the text RE2 is handed keeps neighbouring
// repetitions apart: random patterns of such repetitions, with what may
// follow a repetition (flag groups, empty quotes, another repetition), are
// read and matched as RE2 reads and matches them.
TEST(UnicodePattern, RepetitionsKeptApartMatchAsWritten) {
    std::vector<std::string> pieces;
    std::istringstream words(R"(a{0,600} a{1,900} a? a?? a{0,700}? a{2,} b ab (?i) (?i)* (?-i) \Q\E \Q\E? a*)"
                             R"( (?:a{0,400}b?) [ab]{0,800} { (?i:a{0,900}) \Qa\E{0,500} * {3})");
    for (std::string word; words >> word;) pieces.push_back(word);
    const std::vector<std::string> texts = {"",
                                            "a",
                                            "b",
                                            repeat("a", 1500),
                                            repeat("a", 1500) + "b",
                                            repeat("A", 900) + "ab",
                                            "ab",
                                            "{b",
                                            repeat("c", 70) + repeat("a", 1200) + "b" + repeat("c", 70),
                                            repeat("c", 70) + "ab" + repeat("c", 70)};
    std::mt19937 rng(7);
    RE2::Options options;
    options.set_log_errors(false);
    std::size_t compared = 0;
    for (int round = 0; round < 250; ++round) {
        std::string pattern;
        for (auto n = 1 + rng() % 8; n-- > 0;) pattern += pieces[rng() % pieces.size()];
        SCOPED_TRACE(pattern);
        const RE2 re2(pattern, options);
        const auto built = UnicodePattern::build(pattern);
        const auto* refusal = std::get_if<UnicodePattern::Refusal>(&built);
        if (re2.error_code() == RE2::ErrorRepeatSize) {  // counts past RE2's bound
            EXPECT_TRUE(refusal);
            continue;
        }
        EXPECT_EQ(refusal && *refusal == UnicodePattern::Refusal::Invalid, !re2.ok()) << re2.error();
        if (refusal || !re2.ok()) continue;
        ++compared;
        for (const std::string& text : texts)
            EXPECT_EQ(std::get<UnicodePattern>(built).search(text), RE2::PartialMatch(text, re2))
                << text.substr(0, 20) << " (" << text.size() << " bytes)";
    }
    EXPECT_GT(compared, 120u);
}

// Where the search looks around a piece, the pattern's pieces are handed to
// RE2 in texts of their own: groups taken apart there still read as in the
// pattern (`(?:\0)7` is a NUL and a 7, not `\07`; `x(?:{)2}` has no count).
TEST(UnicodePattern, PiecesAroundARequiredPieceReadAsInThePattern) {
    const std::string pad = repeat("-", 80);
    const Case cases[] = {
        {R"(Q(?:\0)7[ab]{2}Z)", pad + "Q" + std::string(1, '\0') + "7abZ" + pad, true},
        {R"(Q(?:\0)7[ab]{2}Z)", pad + "Q\aabZ" + pad, false},
        {R"(Q[ab]{2}(?:\0)7Z)", pad + "QabZ" + std::string(1, '\0') + pad, false},
        {R"(Q[ab]{2}(?:\0)7Z)", pad + "Qab" + std::string(1, '\0') + "7Z" + pad, true},
        {"Q[ab]{2}x(?:{)2}Z", pad + "Qabx{2}Z" + pad, true},
        {"Q[ab]{2}x(?:{)2}Z", pad + "QabxxZ" + pad, false},
        {"Q(?i:a)(?:b)[ab]{2}Z", pad + "QAbabZ" + pad, true},
        {"Q(?i:a)(?:b)[ab]{2}Z", pad + "QABabZ" + pad, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto re = UnicodePattern::compile(c.pattern);
        ASSERT_TRUE(re);
        EXPECT_EQ(re->search(c.text), c.matches);
    }
}

// A class beside a '-' stays a class and the '-' a member, inside brackets,
// as RE2 reads its own classes.
TEST(UnicodePattern, ClassesBesideAHyphenInBrackets) {
    const Case cases[] = {
        {R"(^[\w-z]+$)", "\u00e9-z", true}, {R"(^[\w-.]+$)", "a.-", true},      {R"(^[\s-z]+$)", "\u3000-z", true},
        {R"(^[\s-z]$)", "y", false},        {R"(^[\S-z]+$)", "a-", true},       {R"(^[\S-z]$)", " ", false},
        {R"(^[\d-z]+$)", "\u0663-z", true}, {R"(^[\D-z]$)", "1", false},        {R"(^[\W-z]+$)", "!z", true},
        {R"(^[\W-z]$)", "a", false},        {R"(^[\d-\w]+$)", "-\u00e9", true},
    };
    for (const bool full : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.pattern + (full ? " with the full classes" : " over stand-ins"));
            auto re = full ? UnicodePattern::compile_with_full_classes(c.pattern) : UnicodePattern::compile(c.pattern);
            ASSERT_TRUE(re);
            EXPECT_EQ(re->search(c.text), c.matches);
        }
    }
}

TEST(UnicodePattern, SearchNotWholeMatchAndAnchorsAtTextEnds) {
    const Case cases[] = {
        {"b", "abc", true},
        {"^abc$", "abc\n", false},   // "$" is the very end
        {"^abc$", "x\nabc", false},  // "^" is the very start
        {"^b", "ab", false},
        {R"(\Ab)", "ab", false},
        {R"(\Ab)", "ba", true},
        {"^a|b", "xb", true},
        {"^(a|b)c", "xbc", false},
        {"^(a|b)c", "bcx", true},
        {"^", "x", true},
        {"^$", "", true},
        {"(?m)^b", "a\nb", true},
        {"^[|]b", "|b", true},
        {R"(^\|b)", "x|b", false},
        {"^a*b", "ccb", false},
        {R"(^\w+$)", "\u00e9\u00e9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.text);
        auto re = UnicodePattern::compile(c.pattern);
        ASSERT_TRUE(re);
        EXPECT_EQ(re->search(c.text), c.matches);
    }
}

TEST(UnicodePattern, NestedQuantifiersRunInLinearTime) {
    auto re = UnicodePattern::compile("^(a+)+$");
    ASSERT_TRUE(re);
    std::string text(100000, 'a');
    text += '!';
    EXPECT_FALSE(re->search(text));  // returns; a backtracking engine would not
    text.pop_back();
    EXPECT_TRUE(re->search(text));
}

// Texts on which the automaton of an unanchored search meets a new state at
// almost every byte. A search holds the interpreter lock: it must return
// within a bound far above the few milliseconds it takes (an automaton left
// to thrash here takes from 4 to 18 s).
TEST(UnicodePattern, SearchesThatKeepMeetingNewStatesReturn) {
    std::mt19937 rng(5);
    auto random_of = [&](std::size_t n, const std::vector<std::string>& letters) {
        std::string out;
        while (out.size() < n) out += letters[rng() % letters.size()];
        return out;
    };
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {R"(a[ab]{20}c)", random_of(2 << 20, {"a", "b"}), false},
        {R"(\w[\w ]{30}!)", random_of(2 << 20, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", " "}), false},
        {R"(x.{40}y!)", random_of(2 << 20, {"x", "y"}), false},
        {R"((?i)k[\w-]{60}!)", random_of(5 << 19, {"k", "K", "-", "\u00e9"}), false},
        {std::string(32768, 'a'), std::string(1 << 20, 'a'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 20));
        auto re = UnicodePattern::compile(c.pattern);
        ASSERT_TRUE(re);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(re->search(c.text), c.matches);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // hang check
    }
}

}  // namespace
}  // namespace qelt

namespace qelt {
namespace {

// A pattern anchored at the start reads no further than its longest match
// and the byte after it, so only that stretch of the text gets its stand-ins.
// Texts whose characters of every width stand on either side of that point,
// with the end of the text just before, at or past it, read as with the full
// classes.
TEST(UnicodePattern, AnchoredSearchesReplaceOnlyWhatTheyRead) {
    const char* const patterns[] = {R"(^\w{2,5}$)", R"(^\p{L}{1,4}\b)", R"(^[\p{Han} ]{1,3}\W?$)", R"(\A\w\s?\d{0,2})",
                                    R"(^\P{L}{3}$)", R"((?i)^\w{1,3}$)", R"(^(?m)\w{2}$)",
                                    // with characters beyond ASCII the pattern writes
                                    "^[\\w\u00e4\u00df ]{1,6}$", "(?i)^\u00df\\w{1,3}\\b",
                                    "^\\Q\u00bb\\E\\s?[\\w\\s]{1,5}\\s?\\Q\u00ab\\E", R"(^[\x{C0}-\x{24F}\d]{2,4}\W)"};
    const char* const pieces[] = {"a",    "1", " ",      "\n",     "\u00e9", "\u4e2d", "\U0001F600", "\u212a",
                                  "\xff", "-", "\u00e4", "\u00df", "\u1e9e", "\u00bb", "\u00ab",     "\u0100"};
    std::mt19937 rng(31);
    for (const char* p : patterns) {
        SCOPED_TRACE(p);
        auto stand_ins = UnicodePattern::compile(p);
        auto full = UnicodePattern::compile_with_full_classes(p);
        ASSERT_TRUE(stand_ins && full);
        ASSERT_TRUE(stand_ins->uses_stand_ins());
        for (int i = 0; i < 3000; ++i) {
            std::string text;
            for (std::size_t n = rng() % 12; n > 0; --n) text += pieces[rng() % std::size(pieces)];
            text += std::string(rng() % 3 * 40, 'a');  // long texts take the anchored path
            ASSERT_EQ(stand_ins->search(text), full->search(text)) << "text: " << text;
        }
    }
}

}  // namespace
}  // namespace qelt
