#include "validation/unicode_pattern.hpp"

#include <gtest/gtest.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <chrono>
#include <iterator>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "support/repeat.hpp"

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
    const char* const pieces[] = {"a", "Z", "7", "_", "-", ".", "@", " ", "\t", "\v", "\n", "!", "\u00e9", "\u00aa",
                                  "\u0660", "\u0663", "\u0085", "\u00a0", "\u3000", "\u200c", "\u200b", "\u24b6",
                                  "\u0301", "\u4e2d", "\u212a", "\u017f", "\U0001F600", "\U0001D7CE", "\u00d7",
                                  // ill-formed: a lone lead byte, a lone continuation byte, a surrogate,
                                  // past U+10FFFF, two overlong forms and a cut-off sequence
                                  "\xc3", "\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xe0\x80\x80",
                                  "\xe2\x82"};
    const char* const patterns[] = {R"(\w+)",           R"(^\w+$)",
                                    R"(^\W+$)",         R"(^[\w-]+$)",
                                    R"(^[^\w]+$)",      R"(\s\S)",
                                    R"(^[\s\d]+$)",     R"(^\D*$)",
                                    R"(\b\w)",          R"(^.{3}$)",
                                    R"(^[^a-z]{2}$)",   R"((?s)^.*\d)",
                                    R"(^[\W\d]+$)",     R"(^[[:alpha:]\w]$)",
                                    R"(\w{2,3}@)",      R"(^[\w.+-]{1,4}@[\w-]{1,3}(\.[\w-]{1,3}){1,2}$)",
                                    R"(^[\s-z]+$)",     R"(a\x2E\x{2d}\w)",
                                    R"((?m)^\w$)",      R"((?U)^\w+?\W)",
                                    R"([^\s\w])",       R"(^\S\s?\S$)",
                                    R"(\w|\d\d)",       R"([\d-\w]{3})",
                                    R"((?i)^k\w)",      R"((?i)[a-z]+\W)",
                                    R"((?i)^[^ks]\w$)", R"((?i:S)\S)",
                                    R"((?i)^\W+$)"};
    std::mt19937 rng(20240611);
    for (const char* p : patterns) {
        SCOPED_TRACE(p);
        auto stand_ins = UnicodePattern::compile(p);
        auto full = UnicodePattern::compile_with_full_classes(p);
        ASSERT_TRUE(stand_ins && full);
        ASSERT_TRUE(stand_ins->uses_stand_ins());
        for (int i = 0; i < 400; ++i) {
            std::string text;
            for (std::size_t n = rng() % 9; n > 0; --n) text += pieces[rng() % std::size(pieces)];
            ASSERT_EQ(stand_ins->search(text), full->search(text)) << "text: " << text;
        }
    }
}

// What tells non-ASCII characters apart beyond the three classes keeps a
// pattern on the full classes.
TEST(UnicodePattern, PatternsThatTellOtherCharactersApartUseTheFullClasses) {
    const Case cases[] = {
        {"^\\w\u00e9$", "x\u00e9", true},           {"^\\w\u00e9$", "xe", false},
        {R"(^\w\x{E9}$)", "x\u00e9", true},         {R"(^\w\xE9$)", "x\u00aa", false},
        {R"(^\p{Greek}\w$)", "\u03b1\u00e9", true}, {R"(^\pL\w$)", "1\u00e9", false},
        {R"(^\C\C\w$)", "\u00e9\u00e9", true},      {R"(^\101\w$)", "A\u00e9", true},
        {"^\\Q\u00e9\\E\\w$", "\u00e9x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto re = UnicodePattern::compile(c.pattern);
        ASSERT_TRUE(re);
        EXPECT_FALSE(re->uses_stand_ins());
        EXPECT_EQ(re->search(c.text), c.matches);
    }
    // ASCII escapes and flags keep the stand-ins: the letters that fold onto
    // ASCII stand for themselves.
    const Case kept[] = {
        {R"(^\w\x41\x{2D}$)", "\u00e9A-", true}, {R"((?sm-U)^\w)", "\n\u00e9", true},
        {R"((?P<name>\w))", "\u00e9", true},     {R"((?i)^k\w$)", "\u212a\u00e9", true},
        {R"((?i:s)\w)", "\u017fx", true},        {R"((?i)^[^k]$)", "\u212a", false},
        {R"((?i)^\W$)", "\u212a", false},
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

// What is built, what is refused as too costly (a valid expression past the
// bounds) and what is refused as not valid.
TEST(UnicodePattern, BuildsWithinBoundsAndTellsWhyItRefuses) {
    enum Outcome { Built, TooCostly, Invalid };
    struct Expected {
        std::string pattern;
        Outcome outcome;
    };
    const Expected cases[] = {
        // Past the bound on pattern size.
        {repeat(R"(\W)", 48000), TooCostly},
        {repeat(R"(\p{L})", 16000), TooCostly},
        {repeat(R"([a\s])", 8000), TooCostly},
        {repeat("a", 40000), TooCostly},
        // Past the estimated size of the automaton, counting repetitions.
        {repeat(R"(\p{L}\w)", 110), TooCostly},
        {"\u00e9" + repeat(R"(\w)", 201), TooCostly},
        {R"(\p{L}{1000})", TooCostly},
        {R"(\p{L}{2,100}(\p{L}{1,100}){1,3})", TooCostly},
        {"\u00e9" + repeat(R"(\w{1000})", 1), TooCostly},
        {repeat(R"(\w)", 16000), TooCostly},
        {repeat(R"(\d)", 16000), TooCostly},
        {repeat(R"(\w{1000})", 16), TooCostly},
        {repeat(R"(a{1000})", 300), TooCostly},
        {repeat(R"(.{1000})", 30), TooCostly},
        // RE2's bound on repetition counts.
        {"a{1001}", TooCostly},
        {"(a{100}){100}", TooCostly},
        // Within the bounds: over stand-ins, Unicode classes cost what ASCII does.
        {repeat(R"(\w)", 8000), Built},
        {R"((?i)\w{1000})", Built},
        {repeat(R"(\w{1000})", 8), Built},
        {"\u00e9" + repeat(R"(\w)", 190), Built},
        {R"(\p{L}{2,100})", Built},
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
        {R"(\w{2,1})", Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40) + " (" + std::to_string(c.pattern.size()) + " bytes)");
        const auto built = UnicodePattern::build(c.pattern);
        if (const auto* refusal = std::get_if<UnicodePattern::Refusal>(&built))
            EXPECT_EQ(*refusal == UnicodePattern::Refusal::TooCostly ? TooCostly : Invalid, c.outcome);
        else
            EXPECT_EQ(Built, c.outcome);
    }
    auto quoted = UnicodePattern::compile(R"(^\Q\w\w\E$)");
    ASSERT_TRUE(quoted);
    EXPECT_TRUE(quoted->search(R"(\w\w)"));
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
// within a bound far above the few milliseconds it takes.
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
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // hang check
    }
}

}  // namespace
}  // namespace qelt
