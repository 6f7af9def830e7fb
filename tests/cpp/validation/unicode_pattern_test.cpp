#include "validation/unicode_pattern.hpp"

#include <gtest/gtest.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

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
// exactly the code points of its Unicode definition, read from ICU.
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
    for (const auto& c : classes) {
        SCOPED_TRACE(c.pattern);
        auto re = UnicodePattern::compile(c.pattern);
        ASSERT_TRUE(re);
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

TEST(UnicodePattern, PatternsTooCostlyToBuildDoNotCompile) {
    auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    for (const std::string& p : {repeat(R"(\w)", 16000), repeat(R"(\W)", 48000), repeat(R"(\p{L})", 16000),
                                 repeat(R"([a\s])", 8000), repeat("a", 40000), repeat(R"(\w{1000})", 16)}) {
        SCOPED_TRACE(p.substr(0, 20) + "... of " + std::to_string(p.size()) + " bytes");
        EXPECT_FALSE(UnicodePattern::compile(p).has_value());
    }
    // Within the bounds, and classes quoted as literal text do not count.
    for (const std::string& p : {repeat(R"(\w)", 20), repeat("a", 30000), R"(\Q)" + repeat(R"(\w)", 1000) + R"(\E!)",
                                 std::string(R"(^[\w.+-]+@[\w-]+\.[\w.-]+$)"), std::string(R"(\w{50}\s\d{10})"),
                                 std::string(R"(^\w{300}$)")}) {
        SCOPED_TRACE(p.substr(0, 20) + "... of " + std::to_string(p.size()) + " bytes");
        EXPECT_TRUE(UnicodePattern::compile(p).has_value());
    }
    auto quoted = UnicodePattern::compile(R"(^\Q\w\w\E$)");
    ASSERT_TRUE(quoted);
    EXPECT_TRUE(quoted->search(R"(\w\w)"));
}

TEST(UnicodePattern, SearchNotWholeMatchAndAnchorsAtTextEnds) {
    auto b = UnicodePattern::compile("b");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->search("abc"));
    auto end = UnicodePattern::compile("^abc$");
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->search("abc\n"));   // "$" is the very end
    EXPECT_FALSE(end->search("x\nabc"));  // "^" is the very start
}

TEST(UnicodePattern, UnsupportedConstructsDoNotCompile) {
    for (const char* p : {"(", "(?=a)", "(?!a)", "(?<=a)b", R"((a)\1)", "a{1001}", "[z-a]", "\\"}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(UnicodePattern::compile(p).has_value());
    }
    EXPECT_TRUE(UnicodePattern::compile("a{1000}").has_value());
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

}  // namespace
}  // namespace qelt
