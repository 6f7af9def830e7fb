#include "validation/pattern_search.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace {

// Allocations this thread makes while counting them.
thread_local bool t_counting_allocations = false;
thread_local std::size_t t_allocations = 0;

}  // namespace

// Out of line, so that the compiler pairs each new with its delete and never
// sees the malloc and free beneath them.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (t_counting_allocations) ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The library's temporary buffers come through the nothrow form.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (t_counting_allocations) ++t_allocations;
    return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qelt {
namespace {

constexpr std::int64_t kBudget = 32 << 20;

using Path = PatternSearch::Path;

using Why = PatternSearch::Why;

// The bound every scan keeps (search_budget.hpp): its work never passes what
// one plain search would have cost to read as far as the scan reached, plus
// what samples of the plain search granted, by more than one step.
void expect_within_budget(const PatternSearch& search, const PatternSearch::Trace& trace) {
    if (trace.path != Path::Pieces || trace.left == Why::ShortText) return;
    EXPECT_LE(trace.ticks_spent, trace.ticks_allowed + PatternSearch::step_ticks(search.longest_match().value_or(0)))
        << "spent " << trace.ticks_spent << " of " << trace.ticks_allowed;
}

PatternSearch built(const std::string& pattern, bool anchored = false) {
    auto b = PatternSearch::build(pattern, anchored, kBudget);
    if (auto* s = std::get_if<PatternSearch>(&b)) return *s;
    ADD_FAILURE() << "not built: " << pattern;
    return std::get<PatternSearch>(PatternSearch::build("x", false, kBudget));
}

// What one plain RE2 search of the whole text says.
bool plain_search(const std::string& pattern, std::string_view text, bool anchored) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_never_capture(true);
    const RE2 re(pattern, options);
    return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                    anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, nullptr, 0);
}

// Random patterns of the syntax RE2 is handed (classes written out as
// bracket expressions with escapes beyond ASCII, as stand-ins make them),
// held against one plain search of the whole text, over texts long enough
// to take the scan: ASCII, two- and three-byte characters, the letters that
// fold onto ASCII and ill-formed bytes, and texts of two or three of those
// only, where the pieces crowd.
TEST(PatternSearch, FindsWhatOnePlainSearchFinds) {
    const char* const atoms[] = {
        "a",
        "b",
        "c",
        "!",
        "@",
        "k",
        "\u00e9",
        "\\.",
        "\\x21",
        "\\x{e9}",
        "\\n",
        "\\101",  // characters
        "[ab]",
        "[^a]",
        "[a-c!]",
        "[!-]",
        "[]a]",
        "[\\w\\x{AA}\\x{E9}\\w]",
        "[\\s\\x{85}\\s]",
        "[[:alpha:]]",
        "[\\x{212A}]",
        "[\\x{17F}-\\x{180}]",
        "[\\x{E0}-\\x{FF}\\x{4E00}-\\x{4E2D}]",
        "[!\\x{100}-\\x{10400}]",
        "\\x{212A}",
        "\u00c9",
        "[\\d!]",
        "\\w",
        "\\d",
        "\\s",
        "\\W",
        "\\S",
        ".",
        "\\pL",
        "\\p{Greek}",
        "\\C",  // classes
        "\\b",
        "\\B",
        "^",
        "$",
        "\\A",
        "\\z",  // assertions
        "(?i)",
        "(?m)",
        "(?s)",
        "(?-i)",
        "(?U)",
        "\\Qa!\\E",
        "\\Q\\E",
        "{",
        "{,2}",
        "x{01}",
    };
    const char* const repeats[] = {"", "", "", "", "", "?", "*", "+", "{2}", "{1,3}", "{0,2}", "{2,}", "??", "{1,2}?"};
    const char* const text_pieces[] = {"a", "b", "c",  "!",      "@",      "k",    "K",    "\n",    " ",
                                       "1", ".", "-",  "\u00e9", "\u212a", "\xff", "\xc3", "\x80",  "\u4e2d",
                                       "{", "}", "ab", "a!",     "c!",     "x",    "A",    "\u017f"};
    std::mt19937 rng(7411);
    auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
    std::function<std::string(int)> concatenation = [&](int depth) {
        std::string out;
        for (std::size_t n = 1 + rng() % 6; n > 0; --n) {
            const unsigned kind = rng() % 10;
            if (kind == 0 && depth < 2) {
                const char* const opens[] = {"(", "(?:", "(?i:", "(?P<n" /* named */};
                std::string open = pick(opens);
                if (open == "(?P<n") open += std::to_string(depth) + std::to_string(n) + ">";
                std::string inner = concatenation(depth + 1);
                if (rng() % 2) inner += "|" + concatenation(depth + 1);
                out += open + inner + ")";
            } else {
                out += pick(atoms);
            }
            out += pick(repeats);
        }
        return out;
    };

    std::map<Path, int> paths;
    int built_patterns = 0, handed_over = 0, short_texts = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string pattern = concatenation(0);
        for (unsigned bars = rng() % 12; bars > 8; --bars) pattern += "|" + concatenation(0);
        const bool anchored = rng() % 8 == 0;
        auto b = PatternSearch::build(pattern, anchored, kBudget);
        if (!std::holds_alternative<PatternSearch>(b)) continue;  // not valid RE2
        ++built_patterns;
        const auto& search = std::get<PatternSearch>(b);
        for (int t = 0; t < 12; ++t) {
            std::string text;
            const std::size_t pieces = t == 0 ? rng() % 8 : t < 8 ? 40 + rng() % 120 : 100 + rng() % 400;
            const std::string few[] = {pick(text_pieces), pick(text_pieces), pick(text_pieces)};
            for (std::size_t n = 0; n < pieces; ++n) text += t < 8 ? pick(text_pieces) : few[rng() % (t % 2 + 2)];
            PatternSearch::Trace trace;
            const bool found = search.search(text, &trace);
            ++paths[trace.path];
            handed_over += trace.plain_bytes > 0 && trace.left != Why::ShortText;
            short_texts += trace.left == Why::ShortText;
            ASSERT_EQ(found, plain_search(pattern, text, anchored))
                << "pattern " << pattern << (anchored ? " (anchored)" : "") << " on " << text;
            expect_within_budget(search, trace);
        }
    }
    // The patterns and texts take every path, the scan most of all.
    EXPECT_GT(built_patterns, 1500);
    EXPECT_GT(paths[Path::Pieces], 2500);
    EXPECT_GT(handed_over, 100);  // where places crowd, an unanchored search takes over
    EXPECT_GT(short_texts, 100);
    for (const Path p : {Path::Literal, Path::AnchoredAtStart, Path::AnchoredAtEnd, Path::Plain})
        EXPECT_GT(paths[p], 50);
}

std::string padded(std::string_view text) { return std::string(100, '-') + std::string(text); }

// Anchors, boundaries and flags read the text around the stretch the engine
// searches, as one search of the whole text reads them.
TEST(PatternSearch, EdgesReadTheTextAroundTheStretch) {
    struct Case {
        const char* pattern;
        std::string text;
        bool matches;
        bool scanned = true;
    };
    const Case cases[] = {
        {R"(\bfoo!)", padded("xfoo!"), false},
        {R"(\bfoo!)", padded(" foo!"), true},
        {R"(\Bfoo!)", padded("xfoo!"), true},
        {R"(foo!\b)", padded("foo!-"), false},
        {R"(foo!\b)", padded("foo!x"), true},
        {R"(foo!\B)", padded("foo!-"), true},
        {R"(foo!\B)", padded("foo!"), true},
        {R"(!\w\b)", padded("!ab"), false},
        {R"(!\w\b)", padded("!a-"), true},
        // Anchored at the end, a pattern takes one search, which RE2 runs
        // backwards from the end of the text; in a branch, the scan.
        {R"(a!$)", padded("a!"), true, false},
        {R"(a!$)", padded("a!\n"), false, false},
        {R"(a!\z)", padded("a!b"), false, false},
        {R"((?:a!$))", padded("a!"), true, false},
        {R"(a!$|zz)", padded("a!"), true},
        {R"(a!$|zz)", padded("a!\n"), false},
        {R"(a!\z|zz)", padded("a!b"), false},
        {R"((?m)a!$)", padded("a!\nb"), true},
        {R"(^a!)", padded("a!"), false},
        {R"(^-{0,200}a!)", padded("a!"), true},
        {R"(\A-{100}a!)", padded("a!"), true},
        {R"(\A-{99}a!)", padded("a!"), false},
        {R"((?m)^a!)", padded("\na!"), true},
        {R"((?m)^a!)", padded("ba!"), false},
        {R"((?i)ab!)", padded("AB!"), true},
        {R"((?i)k!)", padded("\u212a!"), true},  // KELVIN SIGN folds onto k
        {R"(k!)", padded("\u212a!"), false},
        {R"((?i)s@)", padded("\u017f@"), true},  // so does LONG S onto s
        {R"(a(?i)b!)", padded("aB!"), true},
        {R"(a(?i)b!)", padded("AB!"), false},
        {R"((?i:a)b!)", padded("Ab!"), true},
        {R"((?i:a)b!)", padded("AB!"), false},
        {R"(^(?i)*b!)", padded("B!"), true},  // the star repeats `^`, the flag holds for the rest
        {R"(^\Q\E*a!)", padded("a!"), true},
        {R"(a.!)", padded("a\n!"), false},
        {R"((?s)a.!)", padded("a\n!"), true},
        {R"(a.!)", padded("a\u4e2d!"), true},
        {R"(a.!)", padded("a\xff!"), false},  // an ill-formed byte is no character
        {R"(a.{2}!)", padded("a\xc3\xa9\x80!"), false},
        {R"(a\C!)", padded("a\xff!"), true, false},  // \C: the reader stops, one plain search
        {R"(\x{e9}!)", padded("\u00e9!"), true},
        {R"([^a]!)", padded("\u00e9!"), true},
        {R"([^a-]{2}!)", padded("\u00e9!"), false},
        {R"(\QK\E!)", padded("K!"), true},
        {R"(a\_!)", padded("a_!"), true},       // RE2 takes any ASCII that is no letter or digit as itself
        {R"(a{,2}!)", padded("a{,2}!"), true},  // no repetition: literal braces
        {R"(a{01}!)", padded("a{01}!"), true},
        {R"(a[ab]{20}c)", padded("a" + std::string(20, 'b') + "c"), true},
        {R"(a[ab]{20}c)", padded(std::string(20, 'b') + "c"), false},
        {R"(x.{40}y!)", padded("x" + std::string(40, '\xff') + "y!"), false},
        {R"(x.{40}y!)", padded("x" + std::string(20, '\n') + std::string(20, 'a') + "y!"), false},
        {R"(x.{2}y!)", padded("x\u4e2d\u4e2dy!"), true},
        // Folded, a class beyond ASCII that holds KELVIN SIGN or LONG S
        // holds k and s too.
        {R"((?i)[\x{212A}]!)", padded("k!"), true},
        {R"((?i)[\x{2000}-\x{2200}]!)", padded("K!"), true},
        {R"((?i)[\x{17F}]!)", padded("S!"), true},
        {R"([\x{212A}]!)", padded("k!"), false},
        // RE2 reads a count of ten digits or more as literal text.
        {R"(a{1000000000,1}b)", padded("a{1000000000,1}b"), true},
        {R"(a{1000000000,1}b)", padded("ab"), false},
        {R"(ab{1000000000}!)", padded("ab{1000000000}!"), true},
        {R"(ab{1,1000000000}!)", padded("ab{1,1000000000}!"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text.substr(100));
        const PatternSearch search = built(c.pattern);
        PatternSearch::Trace trace;
        EXPECT_EQ(search.search(c.text, &trace), c.matches);
        // A pattern that is one run of bytes takes memmem alone.
        const bool scanned = trace.path == Path::Pieces || trace.path == Path::Literal;
        expect_within_budget(search, trace);
        EXPECT_EQ(scanned, c.scanned);
        EXPECT_EQ(plain_search(c.pattern, c.text, false), c.matches);
    }
}

// Texts where the automaton would meet a new state at nearly every byte:
// random letters, and the same with the piece every match needs placed
// everywhere a match cannot be. The engine sees each byte a bounded number
// of times, and the work grows with the text, no faster.
struct Adversary {
    const char* pattern;
    std::string (*text)(std::mt19937&, std::size_t);
};

std::string random_of(std::mt19937& rng, std::size_t n, std::string_view letters) {
    std::string out(n, ' ');
    for (char& c : out) c = letters[rng() % letters.size()];
    return out;
}

// `letters`, with `closing` placed after runs of at most `run` of them.
std::string runs_closed_by(std::mt19937& rng, std::size_t n, std::string_view letters, char closing, std::size_t run) {
    std::string out;
    while (out.size() < n) {
        out += random_of(rng, rng() % (run + 1), letters);
        out += closing;
    }
    return out;
}

const Adversary kAdversaries[] = {
    {R"(a[ab]{20}c)", [](std::mt19937& r, std::size_t n) { return random_of(r, n, "ab"); }},
    {R"(a[ab]{20}c)", [](std::mt19937& r, std::size_t n) { return runs_closed_by(r, n, "ab", 'c', 20); }},
    {R"(a[ab]{20}c)", [](std::mt19937& r, std::size_t n) { return runs_closed_by(r, n, "aac", 'c', 20); }},
    {R"([\w\x{AA}\w][\w\x{AA} ]{30}!)", [](std::mt19937& r, std::size_t n) { return random_of(r, n, "abcdefghij "); }},
    {R"([\w\x{AA}\w][\w\x{AA} ]{30}!)",
     [](std::mt19937& r, std::size_t n) { return runs_closed_by(r, n, "abcdefghij ", '!', 30); }},
    {R"(x.{40}y!)", [](std::mt19937& r, std::size_t n) { return random_of(r, n, "xy"); }},
    {R"(x.{40}y!)", [](std::mt19937& r, std::size_t n) { return random_of(r, n, "x!"); }},
    {R"(x.{40}y!)", [](std::mt19937& r, std::size_t n) { return random_of(r, n, "y!"); }},
    {R"((?i)k[\w\x{E9}-]{60}!)", [](std::mt19937& r, std::size_t n) { return random_of(r, n, "kK-"); }},
    {R"((?i)k[\w\x{E9}-]{60}!)", [](std::mt19937& r, std::size_t n) { return runs_closed_by(r, n, "kK-", '!', 59); }},
};

TEST(PatternSearch, WorkStaysLinearOnTextsThatKeepMeetingNewStates) {
    std::mt19937 rng(99);
    for (const auto& a : kAdversaries) {
        const PatternSearch search = built(a.pattern);
        const std::string small = a.text(rng, 1 << 16);
        const std::string large = a.text(rng, 1 << 18);
        SCOPED_TRACE(a.pattern + (" on " + small.substr(0, 60)));
        PatternSearch::Trace on_small, on_large;
        const bool found = search.search(small, &on_small);
        EXPECT_EQ(found, plain_search(a.pattern, small, false));
        EXPECT_EQ(search.search(large, &on_large), plain_search(a.pattern, large, false));
        EXPECT_EQ(on_large.path, Path::Pieces);
        expect_within_budget(search, on_small);
        expect_within_budget(search, on_large);
        // Where the scan went through, each place costs at most the
        // pattern's longest match, and four times the text about four times
        // the work; where the piece is missing, the engine never runs.
        if (on_small.left == Why::None && on_large.left == Why::None) {
            EXPECT_LE(on_large.engine_bytes,
                      on_large.candidates * (*search.longest_match() + 1) + on_large.samples * 256);
            EXPECT_LE(on_large.engine_bytes, 5 * on_small.engine_bytes + 1000);
            EXPECT_LE(on_large.engine_bytes, 2 * large.size());
        }
        // Where the piece is missing, the engine only samples the plain
        // search.
        if (on_large.candidates == 0) {
            EXPECT_LE(on_large.engine_bytes, on_large.samples * 256);
        }
    }
}

// Texts where a piece every match needs stands at nearly every byte, or
// where what comes first steers the choice of piece towards one that is
// dense further on.
std::string repeated(std::string_view unit, std::size_t n) {
    std::string out;
    while (out.size() < n) out += unit;
    return out;
}

std::string fourteen_folded_pieces() {
    std::string pattern = "(?i)";
    for (int k = 0; k < 14; ++k) pattern += "\u00e9[a-z!]{1,1000}!";
    return pattern;
}

TEST(PatternSearch, CrowdedPiecesCostNoMoreThanThePlainSearch) {
    struct Case {
        std::string pattern;
        std::string (*text)(std::size_t);
        std::string match;  // placed in the middle, or at the end
    };
    const std::string fourteen_matches = repeated("\u00e9a!", 14 * 4);
    const Case cases[] = {
        {"\u00e9[abc!]{0,1000}!", [](std::size_t n) { return std::string(n, '!'); }, "\u00e9!"},
        {"x[abc]{1,1000}c", [](std::size_t n) { return repeated("xy", 4096) + std::string(n, 'c'); }, "xac"},
        {"(?i:x)(?:[abd]{1,30}){1,30}d", [](std::size_t n) { return std::string(n, 'd'); }, "Xad"},
        {R"(\d[\w#]{1,1000}#)", [](std::size_t n) { return repeated("\u00e9#", n); }, "1a#"},
        {fourteen_folded_pieces(), [](std::size_t n) { return std::string(n, '!'); }, fourteen_matches},
        // É, a case partner of é, everywhere: the widest stretches the
        // bounds allow, crowding.
        {fourteen_folded_pieces(), [](std::size_t n) { return repeated("\u00c9!", n); }, fourteen_matches},
        {R"(x.{40}y!)", [](std::size_t n) { return repeated("y!", n); }, "x" + std::string(40, '-') + "y!"},
        {R"(x.{40}y!)", [](std::size_t n) { return repeated("xy!", n); }, "x" + std::string(40, '-') + "y!"},
        {R"(a[ab]{20}c)", [](std::size_t n) { return repeated("ac", n); }, "a" + std::string(20, 'b') + "c"},
        {R"(a.{500}b!)", [](std::size_t n) { return repeated("ab!", n); }, "a" + std::string(500, '-') + "b!"},
        {R"(x.{200}y!)", [](std::size_t n) { return repeated("xy!", n); }, "x" + std::string(200, '-') + "y!"},
        // Checks of 201 neighbours at every third byte, each failing only at
        // its far end, cost more than one plain search: it takes the rest.
        {R"(x[xy!]{200}y!)", [](std::size_t n) { return repeated("xy!", n); }, "x" + std::string(200, 'y') + "y!"},
        // The first 4 KiB hold one piece and not the other; past them, the
        // other crowds.
        {R"(a[b-z]{300}!)", [](std::size_t n) { return std::string(4096, 'a') + std::string(n, '!'); },
         "a" + std::string(300, 'b') + "!"},
        {R"(a[b-z]{300}!)", [](std::size_t n) { return std::string(4096, '!') + std::string(n, 'a'); },
         "a" + std::string(300, 'b') + "!"},
    };
    for (const auto& c : cases) {
        const PatternSearch search = built(c.pattern);
        for (const std::size_t n : {std::size_t{1} << 16, std::size_t{1} << 18}) {
            const std::string crowded = c.text(n);
            std::string middle = crowded;
            middle.insert(n / 2, c.match);
            const std::string texts[] = {crowded, middle, crowded + c.match};
            for (const std::string& text : texts) {
                SCOPED_TRACE(c.pattern.substr(0, 40) + " on " + text.substr(0, 20) + "..., " +
                             std::to_string(text.size()) + " bytes");
                PatternSearch::Trace trace;
                EXPECT_EQ(search.search(text, &trace), &text != &texts[0]);
                EXPECT_EQ(trace.path, Path::Pieces);
                // However the places crowd, the work stays within what one
                // plain search would have cost; past it, one plain search of
                // the rest.
                expect_within_budget(search, trace);
                EXPECT_LE(trace.plain_bytes, text.size());
            }
            EXPECT_FALSE(plain_search(c.pattern, crowded, false));
        }
    }
}

TEST(PatternSearch, LiteralsAreFoundWithoutTheEngine) {
    const std::string pattern(32768, 'a');
    const PatternSearch search = built(pattern);
    PatternSearch::Trace trace;
    EXPECT_TRUE(search.search(std::string(1 << 20, 'a'), &trace));
    EXPECT_EQ(trace.path, Path::Literal);
    std::string broken;
    while (broken.size() < (1 << 20)) broken.append(32767, 'a').push_back('b');
    EXPECT_FALSE(search.search(broken, &trace));
    EXPECT_EQ(trace.engine_bytes, 0u);
}

// Whether an unanchored search finds a match does not change when a part at
// either end that may match nothing is left out, or a repetition at an end
// is cut to its least count: such patterns take the scan with what stays.
// Each branch of an alternation takes a piece of its own.
TEST(PatternSearch, UnboundedEndsAndAlternationsTakeTheScan) {
    struct Case {
        const char* pattern;
        const char* letters;  // a text of these holds no match...
        const char* match;    // ... until this is added
    };
    const Case cases[] = {
        {R"(a[ab]{20}c.*)", "ab", "abbbbbbbbbbbbbbbbbbbbc"},
        {R"(x.{40}y!+)", "xy", "x0123456789012345678901234567890123456789y!!"},
        {R"(a[ab]{20}c\w*)", "ab", "aaaaaaaaaaaaaaaaaaaaac"},
        {R"((?:a[ab]{20}c)+)", "ab", "aaaaaaaaaaaaaaaaaaaaac"},
        {R"(a[ab]{20}c|zz)", "ab", "zz"},
        {R"(a[ab]{20}c|b[ab]{20}d)", "ab", "bbbbbbbbbbbbbbbbbbbbbd"},
        {R"(.*a[ab]{20}c)", "ab", "abbbbbbbbbbbbbbbbbbbbc"},
        {R"([ab]+c!{2,})", "ab", "ac!!"},
        {R"(\w*@)", "ab", "@"},
        {R"((?:\bx)*a[ab]{20}c(?:y\b)?)", "ab", "abbbbbbbbbbbbbbbbbbbbc"},
        {R"((?i)a[ab]{20}c|b[ab]{5}D)", "ab", "bbbbbbd"},  // the flag holds across the bar
        {R"(foo|bar|a[ab]{20}c)", "ab", "bar"},
    };
    std::mt19937 rng(5);
    for (const auto& c : cases) {
        const PatternSearch search = built(c.pattern);
        const std::string text = random_of(rng, 1 << 18, c.letters);
        for (const std::string& t : {text, text + c.match, c.match + text}) {
            SCOPED_TRACE(std::string(c.pattern) + " on " + t.substr(0, 30));
            PatternSearch::Trace trace;
            const bool found = search.search(t, &trace);
            EXPECT_EQ(found, t != text);
            EXPECT_EQ(found, plain_search(c.pattern, t, false));
            EXPECT_TRUE(trace.path == Path::Pieces || trace.path == Path::Literal);
            expect_within_budget(search, trace);
        }
    }
}

// An unbounded part between required parts, or with an assertion beyond
// it, leaves no bounded stretch around a piece: such patterns run as one
// search.
TEST(PatternSearch, UnboundedMiddlesRunAsOneSearch) {
    const std::string text = std::string(1 << 16, '@');
    for (const char* pattern :
         {R"(@\w+$)", R"(@.*!)", R"(a[ab]{20}c[ab]*d)", R"(a[ab]{20}c.*\z)", R"(\b\w*@)", R"((?:a|b)*$)", R"(a|b*)"}) {
        SCOPED_TRACE(pattern);
        const PatternSearch search = built(pattern);
        PatternSearch::Trace trace;
        EXPECT_EQ(search.search(text, &trace), plain_search(pattern, text, false));
        // Those anchored at the end are searched backwards from it.
        EXPECT_EQ(trace.path, std::string_view(pattern).back() == '$' || std::string_view(pattern).back() == 'z'
                                  ? Path::AnchoredAtEnd
                                  : Path::Plain);
        EXPECT_LE(trace.engine_bytes, text.size());
    }
    EXPECT_FALSE(built(R"(@\w+$)").longest_match());
    EXPECT_FALSE(built(R"(x.{40}y!+)").longest_match());
    EXPECT_EQ(built(R"(\w{1,300}@)").longest_match(), 301u);
    EXPECT_EQ(built(R"(x.{40}y!)").longest_match(), 3u + 4 * 40);
    EXPECT_EQ(built(R"((?i)k!)").longest_match(), 5u);
    EXPECT_EQ(built(R"(a(b|cd){2}\Qxyz\E)").longest_match(), 8u);
    EXPECT_EQ(built(R"(a{1000000000}!)").longest_match(), 14u);
}

// Anchored at the start, the search goes no further than the longest match.
TEST(PatternSearch, AnchoredPatternsStopAtTheirLongestMatch) {
    const std::string text = std::string(1 << 20, 'a');
    const PatternSearch search = built(R"(^[\w ]{1,500}$)", true);
    PatternSearch::Trace trace;
    EXPECT_FALSE(search.search(text, &trace));
    EXPECT_EQ(trace.path, Path::AnchoredAtStart);
    EXPECT_EQ(trace.engine_bytes, 500u);
    EXPECT_TRUE(search.search(text.substr(0, 500), &trace));
    EXPECT_TRUE(built(R"(^a{1,500})", true).search(text));
}

// Where RE2's automaton keeps meeting new states, for a wide pattern, the
// scan may go on past what one plain search would cost at its fastest, on
// what samples of that search say it costs here; and anchored searches from
// places that crowd at the start of the text find the match there before one
// unanchored search of all of it would. Whether a sample grants the scan more
// rests on time, so only what holds either way is checked.
TEST(PatternSearch, WidePatternsKeepTheirChecksAndAnchoredSearches) {
    std::string wide, crowded = "\u00e9";
    for (int k = 0; k < 22; ++k) {
        wide += "a.{1000}";
        crowded += "!.{0,1000}";
    }
    std::mt19937 rng(13);
    {
        SCOPED_TRACE(wide);
        const PatternSearch search = built(wide);
        const std::string text = random_of(rng, 100000, "a!");
        PatternSearch::Trace trace;
        EXPECT_EQ(search.search(text, &trace), plain_search(wide, text, false));
        EXPECT_EQ(trace.path, Path::Pieces);
        expect_within_budget(search, trace);
        EXPECT_GT(trace.samples, 0u);  // its checks cost more than the automaton at its fastest
    }
    {
        SCOPED_TRACE(crowded);
        const PatternSearch search = built(crowded);
        const std::string text = repeated("\u00e9!", 100000);
        PatternSearch::Trace trace;
        EXPECT_TRUE(search.search(text, &trace));
        EXPECT_EQ(trace.path, Path::Pieces);
        EXPECT_EQ(trace.plain_bytes, 0u);
        EXPECT_LE(trace.engine_bytes, 2000u);
        // Where no match is, the bound holds as ever.
        std::string broken = text;
        for (std::size_t k = 0; k < broken.size(); k += 2000) broken.replace(k, 3, "\u00e9-");
        EXPECT_EQ(search.search(broken, &trace), plain_search(crowded, broken, false));
        expect_within_budget(search, trace);
    }
}

// A text that lacks a piece every match holds is refused without the
// engine, also where the pattern takes one plain search; one that holds
// each such piece gets the plain search.
TEST(PatternSearch, TextsLackingARequiredPieceAreRefusedWithoutTheEngine) {
    struct Case {
        std::string pattern;
        std::string lacking, holding;  // a text without a match, then one with one
    };
    const std::string fours = "a{1000}a{1000}a{1000}a{1000}b.*c";
    const Case cases[] = {
        {fours, repeated(std::string(4000, 'a') + "b\n", 50000), std::string(4000, 'a') + "b--c"},
        {std::string(20000, 'a') + "b.*c", std::string(20000, 'a') + "b" + std::string(30000, '-'),
         std::string(20000, 'a') + "b--c"},
        {"x[ab]*y|z[ab]*w", repeated("xabzab", 10000), repeated("xabzab", 10000) + "zabw"},
        // A character piece is looked for by its first byte.
        {"\u00e9[ab]*\u0436", repeated("ab\u00e9ab", 10000), repeated("ab\u00e9ab", 10000) + "\u0436"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40));
        const PatternSearch search = built(c.pattern);
        PatternSearch::Trace trace;
        EXPECT_FALSE(search.search(c.lacking, &trace));
        EXPECT_EQ(trace.path, Path::Plain);
        EXPECT_EQ(trace.engine_bytes, 0u);
        // Never more than the plain search would have cost.
        EXPECT_LE(trace.ticks_spent, trace.ticks_allowed + 4096 * 6);
        EXPECT_TRUE(search.search(c.holding, &trace));
        EXPECT_EQ(trace.engine_bytes, c.holding.size());
    }
}

// A pattern anchored at the end takes one search, which RE2 runs backwards
// from the end of the text, instead of a scan of all of it.
TEST(PatternSearch, PatternsAnchoredAtTheEndTakeOneSearch) {
    std::mt19937 rng(14);
    const std::string slashes = random_of(rng, 1 << 20, "/$");
    const std::string files = random_of(rng, 1 << 16, "abc./") + ".json";
    struct Case {
        const char* pattern;
        const std::string& text;
    };
    for (const Case c : {Case{"/$", slashes}, Case{R"(.*\.json$)", files}, Case{R"(x.{40}y!\z)", files},
                         Case{R"((?:\.json)$)", files}}) {
        SCOPED_TRACE(c.pattern);
        const PatternSearch search = built(c.pattern);
        PatternSearch::Trace trace;
        EXPECT_EQ(search.search(c.text, &trace), plain_search(c.pattern, c.text, false));
        EXPECT_EQ(trace.path, Path::AnchoredAtEnd);
    }
    // (?m) lets `$` match before a newline, and an alternation ends in
    // several places: both scan.
    PatternSearch::Trace trace;
    EXPECT_TRUE(built("(?m)/$").search(slashes + "\n", &trace));
    EXPECT_EQ(trace.path, Path::Pieces);
    EXPECT_FALSE(built("/$|zz").search(slashes + "$", &trace));
    EXPECT_EQ(trace.path, Path::Pieces);
}

// A search allocates nothing of its own, whether the piece is missing, rare
// and checked by the engine, or crowded so that its pieces are counted: the
// choice it makes costs no more than the scan it steers.
TEST(PatternSearch, SearchesAllocateNothing) {
    std::string prose;
    while (prose.size() < 16384) prose += "The quick brown fox jumps over the lazy dog, and rests. ";
    const std::string addressed = prose + " ada.lovelace@example.org";
    std::mt19937 rng(3);
    const std::string crowded = random_of(rng, 1 << 16, "xy!");
    std::string paired;  // both pieces everywhere, never four bytes apart
    while (paired.size() < (1 << 16)) paired += "ab";
    struct Case {
        const char* pattern;
        const std::string& text;
    };
    for (const Case c : {Case{R"(\w{1,300}@)", prose}, Case{R"(\w{1,300}@)", addressed},
                         Case{R"(\w{2,64}@\w{2,64}\.\w{2,10})", addressed}, Case{R"(x.{40}y!)", crowded},
                         Case{R"(x[ab]*y|z[ab]*w)", crowded}, Case{R"(ab.{2}ba)", paired}, Case{R"(ab.*c)", paired},
                         Case{R"(x!$)", crowded}}) {
        SCOPED_TRACE(c.pattern);
        const PatternSearch search = built(c.pattern);
        PatternSearch::Trace trace;
        const bool found = search.search(c.text, &trace);  // builds the engines it needs once
        t_allocations = 0;
        t_counting_allocations = true;
        const bool again = search.search(c.text, &trace);
        t_counting_allocations = false;
        EXPECT_EQ(found, again);
        EXPECT_EQ(t_allocations, 0u);
    }
}

// A named class ends at the first ":]" after its "[:", also where several
// stand one after another, in one bracket or in several.
TEST(PatternSearch, NamedClassesOneAfterAnotherAreReadAsRe2ReadsThem) {
    for (const char* pattern : {"[[:alpha:]][[:digit:]]!", "[[:digit:][:alpha:]]{2}!", "[[:alpha:]]-[:x:]]!"}) {
        for (const std::string& text : {padded("a1!"), padded("1a!"), padded("a-x!"), padded("a-:]!"), padded("a1")}) {
            SCOPED_TRACE(std::string(pattern) + " in " + text);
            const PatternSearch search = built(pattern);
            EXPECT_EQ(search.search(text), plain_search(pattern, text, false));
        }
    }
}

// Among letters of either case, a word is scanned for by its rarest letter
// in prose (here `p`, not the last letter `d`, which stands six times as
// often and would crowd), so a search of a short text meets few places.
TEST(PatternSearch, FoldedWordsAreScannedForByTheirRarestLetter) {
    std::string prose;
    while (prose.size() < 1024) prose += "The quick brown fox jumps over the lazy dog, and then it rests in the shade. ";
    const PatternSearch search = built("(?i)password");
    PatternSearch::Trace trace;
    EXPECT_FALSE(search.search(prose, &trace));
    EXPECT_EQ(trace.path, Path::Pieces);
    EXPECT_EQ(trace.candidates, static_cast<std::size_t>(std::count(prose.begin(), prose.end(), 'p')));
    EXPECT_TRUE(search.search(prose + "PassWord", &trace));
}

// Short values go straight to one plain search, whatever the path; a
// literal run excepted, which memchr finds at once.
TEST(PatternSearch, ShortValuesTakeThePlainSearch) {
    const PatternSearch search = built("^[a-zA-Z0-9]+$", true);
    PatternSearch::Trace trace;
    EXPECT_FALSE(search.search("ab_cd", &trace));
    EXPECT_EQ(trace.path, Path::AnchoredAtStart);
    EXPECT_EQ(trace.left, Why::ShortText);
    EXPECT_TRUE(search.search(std::string(PatternSearch::kShortText, 'x'), &trace));
    EXPECT_EQ(trace.left, Why::ShortText);
    EXPECT_TRUE(search.search(std::string(PatternSearch::kShortText + 1, 'x'), &trace));
    EXPECT_EQ(trace.path, Path::AnchoredAtStart);
    EXPECT_EQ(trace.left, Why::None);
    EXPECT_TRUE(built("abc").search("xxabc", &trace));
    EXPECT_EQ(trace.path, Path::Literal);
    EXPECT_EQ(trace.left, Why::None);
}

// In a short text, the first place the first look found is tried before
// the scan is set up: where it holds a match, that settles the search; where
// it does not, the scan goes on from the next place, and no place is tried
// twice.
TEST(PatternSearch, AShortTextsFirstPlaceIsTriedFirst) {
    std::string prose;
    while (prose.size() < 1000) prose += "The quick brown fox jumps over the lazy dog, and then it rests in the shade. ";
    const PatternSearch search = built("\\w{1,300}@");
    struct Case {
        std::string text;
        bool found;
        std::size_t places;  // places the scan met: each '@' up to the match
    };
    const Case cases[] = {
        {prose + " ada.lovelace@example.org", true, 1},
        {prose + " @ and then ada@example.org", true, 2},
        {"@" + prose + " ada@example.org", true, 2},  // the first place has no word before it
        {prose + " @ @ @", false, 3},
        {prose, false, 0},
    };
    for (const Case& c : cases) {
        PatternSearch::Trace trace;
        EXPECT_EQ(search.search(c.text, &trace), c.found) << c.text;
        EXPECT_EQ(trace.path, Path::Pieces);
        EXPECT_EQ(trace.left, Why::None);
        EXPECT_EQ(trace.candidates, c.places) << c.text;
        EXPECT_EQ(trace.plain_bytes, 0u);
        expect_within_budget(search, trace);
    }
}

// The strategy is chosen once, when the pattern is built, and named with
// its reason; every search starts on it.
TEST(PatternSearch, TheStrategyIsChosenOnceAndNamed) {
    std::string nine;
    for (int k = 0; k < 9; ++k) nine += (k ? "|" : "") + std::string("x[ab]{3}y") + char('0' + k);
    struct Case {
        std::string pattern;
        bool anchored;
        Path path;
        Why why;
    };
    const Case cases[] = {
        {"needle", false, Path::Literal, Why::OneRun},
        {"^[a-z]{3}", true, Path::AnchoredAtStart, Why::AnchoredAtStart},
        {R"(x.{40}y!$)", false, Path::AnchoredAtEnd, Why::AnchoredAtEnd},
        {R"(a[ab]{20}c|zz)", false, Path::Pieces, Why::BoundedPieces},
        {R"(^ | $)", false, Path::Pieces, Why::BoundedPieces},
        {R"(a[ab]{20}c[ab]*d)", false, Path::Plain, Why::Unbounded},
        {R"([A-Z]{2,})", false, Path::Plain, Why::NoPiece},
        {nine, false, Path::Plain, Why::TooManyBranches},
        {R"(a\C!)", false, Path::Plain, Why::Unread},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const PatternSearch search = built(c.pattern, c.anchored);
        EXPECT_EQ(search.path(), c.path);
        EXPECT_EQ(search.why(), c.why);
        PatternSearch::Trace trace;
        search.search(std::string(200, '-'), &trace);
        EXPECT_EQ(trace.path, c.path);
        EXPECT_EQ(trace.taken, c.why);
    }
}

// A branch anchored at one end has its places looked for only near that
// end: a space at the start or the end of a megabyte of prose costs two
// places, not one at every word.
TEST(PatternSearch, BranchesAnchoredAtAnEndMeetFewPlaces) {
    std::string prose;
    while (prose.size() < (1 << 20)) prose += "The quick brown fox jumps over the lazy dog, and rests. ";
    prose.resize(1 << 20);
    prose.back() = '.';
    struct Case {
        const char* pattern;
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {"^ | $", prose, false},
        {"^ | $", " " + prose, true},
        {"^ | $", prose + " ", true},
        {"(?:a$)|zz", std::string(1 << 20, 'a') + "!", false},
        {"(?:a$)|zz", std::string(1 << 20, 'a'), true},
        {"\\Aab|cd\\z", "x" + std::string(1 << 20, 'a') + "ab", false},
        {"(?m)^ | $", prose + "\n rest", true},  // (?m): every line's start, not the text's alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const PatternSearch search = built(c.pattern);
        PatternSearch::Trace trace;
        EXPECT_EQ(search.search(c.text, &trace), c.matches);
        EXPECT_EQ(c.matches, plain_search(c.pattern, c.text, false));
        if (std::string_view(c.pattern).substr(0, 4) != "(?m)") {
            EXPECT_LE(trace.candidates, 2u);
        }
    }
}

// What one plain search costs a byte at its fastest sets what the scan may
// spend: RE2 skips ahead with memchr to a literal first character, so a
// pattern beginning with one allows its scan a fraction of what the
// automaton's pace allows another.
TEST(PatternSearch, ThePlainSearchsPaceSetsTheAllowance) {
    // Texts short of a sample, so that nothing is granted: what the
    // allowance grows by from one to the other is the plain search's pace.
    const std::string dashes(4000, '-'), fewer(2000, '-');
    auto allowed = [&](const char* pattern) {
        PatternSearch::Trace more, less;
        EXPECT_FALSE(built(pattern).search(dashes, &more));
        EXPECT_FALSE(built(pattern).search(fewer, &less));
        EXPECT_EQ(more.path, Path::Pieces);
        return static_cast<double>(more.ticks_allowed - less.ticks_allowed);
    };
    const double skipped = allowed(R"(x.{40}y!)"), folded = allowed(R"((?i)x.{40}y!)"),
                 either = allowed(R"(x.{40}y!|x.{40}z!)"), paced = allowed(R"([xz].{40}y!)"),
                 differing = allowed(R"(x.{40}y!|z.{40}y!)");
    EXPECT_LT(skipped * 50, paced);
    EXPECT_LT(either * 50, paced);
    EXPECT_LT(folded * 3, paced);
    EXPECT_LT(skipped * 10, folded);
    EXPECT_EQ(differing, paced);  // branches that begin differently: RE2 cannot skip ahead
}

// The work a scan does before or instead of one plain search is one sum,
// within what that search would have cost to read as far, on ordinary
// patterns over prose and on patterns built against each part of the
// shortcut (places, checks of neighbours, a branch's other pieces, engine
// calls, presence scans). Texts shorter than a sample of the plain search
// are decided without timing, so there the scan is granted nothing.
TEST(PatternSearch, OneBudgetBoundsEveryPartOfTheWork) {
    std::string prose;
    while (prose.size() < (1 << 16)) prose += "The quick brown fox jumps over the lazy dog, and rests. ";
    std::string ten_k = "[^!a]";
    for (int k = 0; k < 10; ++k) ten_k += "[a!]{1000}";
    ten_k += "!";
    std::string presence, vetted, head, tail, ends;
    for (int k = 0; k < 8; ++k) {
        const std::string d(1, static_cast<char>('0' + k));
        presence += (k ? "|" : "") + ("abc" + d + ".*abd" + d);
        vetted += (k ? "|" : "") + ("abe" + d + ".{0,3}abz" + d + ".{0,3}abt" + d);
        head += "abt" + d;
        tail += "abc" + d;
        ends += "abe" + d + "abz" + d + "--";
    }
    struct Case {
        std::string pattern;
        std::string text;
    };
    std::vector<Case> cases = {
        {"^ | $", prose},
        {"(?:a$)|zz", std::string(1 << 16, 'a') + "!"},
        {ten_k, repeated(std::string(9999, '!') + "z", 1 << 16)},
        {R"([^!a][a!]{1000}!|q[\w\x{100}]{1000})", repeated(std::string(999, '!') + "z", 1 << 16)},
        {presence, repeated("ab", 1 << 16) + tail},
        {vetted, head + repeated("ab", 1 << 16) + ends},
        {R"(x.{40}y!)", repeated(std::string(14, '-') + "y!", 1 << 16)},
        {"(?i)password", prose},
        {R"(\w{2,64}@\w{2,64}\.\w{2,10})", prose + " ada.lovelace@example.org"},
    };
    for (const Case& c : cases) {
        for (const std::size_t size : {std::size_t{256}, std::size_t{1024}, std::size_t{4000}, c.text.size()}) {
            const std::string text = c.text.substr(c.text.size() - std::min(size, c.text.size()));
            SCOPED_TRACE(c.pattern.substr(0, 40) + " on " + std::to_string(text.size()) + " bytes");
            const PatternSearch search = built(c.pattern);
            PatternSearch::Trace trace;
            EXPECT_EQ(search.search(text, &trace), plain_search(c.pattern, text, false));
            expect_within_budget(search, trace);
            if (trace.ticks_granted > 0) {
                EXPECT_GT(trace.samples, 0u);
            }
            if (text.size() < 4096) {
                EXPECT_EQ(trace.ticks_granted, 0u);
            }
            EXPECT_LE(trace.plain_bytes, text.size());
        }
    }
}

// Every look for a piece is weighed before it is taken, the first of each
// branch too: eight branches whose pieces are sets of many ranges (looked for
// a byte at a time) over a text that lacks them all spend at most one such
// look past what the plain search would have cost, not eight.
TEST(PatternSearch, EveryLookIsWeighedBeforeItIsTaken) {
    const char* const sets[] = {"[bdfhjlnprt]", "[acegikmoqs]", "[BDFHJLNPRT]", "[ACEGIKMOQS]",
                                "[0246813579]", "[!#%&(*,.]",   "[;=?@^`{}]",   "[\"$')+-/:]"};
    std::string pattern;
    for (int k = 0; k < 8; ++k) pattern += std::string(k ? "|" : "") + sets[k] + sets[(k + 1) % 8] + "{2}";
    const PatternSearch search = built(pattern);
    for (const std::size_t size : {std::size_t{1000}, std::size_t{4000}}) {
        for (const std::string& text : {std::string(size, 'z'), std::string(size - 3, 'z') + "bac"}) {
            SCOPED_TRACE(std::to_string(text.size()) + " bytes");
            PatternSearch::Trace trace;
            EXPECT_EQ(search.search(text, &trace), plain_search(pattern, text, false));
            EXPECT_EQ(trace.path, Path::Pieces);
            // One look over the text a byte at a time (a table: 40 ticks a
            // byte) and its call.
            const std::uint64_t one_look = 64 * text.size() + 1024;
            EXPECT_LE(trace.ticks_spent, trace.ticks_allowed + one_look)
                << "spent " << trace.ticks_spent << " of " << trace.ticks_allowed;
        }
    }
}

// A lane whose piece stands often counts the text ahead for a rarer one with
// half of what is left to spend at most: the scan still goes through what
// was counted, where a count that spent it all handed the text to one plain
// search that read it again (about 1.2 times that search alone).
TEST(PatternSearch, ACountLeavesTheScanWhatItCounted) {
    const std::string pattern = "(?i)password";
    const PatternSearch search = built(pattern);
    const std::string text = repeated("The quick brown fox jumps over the lazy dog, and rests. ", 16384);
    PatternSearch::Trace trace;
    EXPECT_FALSE(search.search(text, &trace));
    EXPECT_EQ(trace.path, Path::Pieces);
    EXPECT_EQ(trace.left, Why::None);
    EXPECT_EQ(trace.samples, 0u);
    EXPECT_EQ(trace.plain_bytes, 0u);
    EXPECT_LE(trace.ticks_spent, trace.ticks_allowed);
    EXPECT_TRUE(search.search(text + "PassWord", &trace));
}

// A text that lacks the piece every branch needs is refused without the
// engine, whatever the number of branches: all their pieces are looked for
// in one pass. Where the pieces stand everywhere, the pass gives up within
// its share of what the plain search costs.
TEST(PatternSearch, PresenceIsOnePassForEveryBranch) {
    for (const int branches : {8, 9, 40, 200}) {
        std::string pattern;
        for (int k = 0; k < branches; ++k)
            pattern += (k ? "|" : "") + std::string("a{1000}a{1000}b.*c") + std::to_string(k) + "!";
        SCOPED_TRACE(std::to_string(branches) + " branches");
        const PatternSearch search = built(pattern);
        PatternSearch::Trace trace;
        const std::string lacking = repeated(std::string(2000, 'a') + "b\n", 12000);
        EXPECT_FALSE(search.search(lacking, &trace));
        EXPECT_EQ(trace.engine_bytes, 0u);
        const std::string holding = std::string(2000, 'a') + "b--c" + std::to_string(branches - 1) + "!";
        EXPECT_TRUE(search.search(holding, &trace));
        EXPECT_EQ(search.search(lacking + "c7!", &trace), plain_search(pattern, lacking + "c7!", false));
    }
    std::string pieces_everywhere;
    for (int k = 0; k < 8; ++k)
        pieces_everywhere += (k ? "|" : "") + ("abc" + std::to_string(k) + ".*abd" + std::to_string(k));
    const PatternSearch search = built(pieces_everywhere);
    for (const std::size_t size : {std::size_t{1024}, std::size_t{1} << 18}) {
        const std::string text = repeated("ab", size) + "abc3";
        PatternSearch::Trace trace;
        EXPECT_FALSE(search.search(text, &trace));
        EXPECT_EQ(trace.engine_bytes, text.size());
        // An eighth of what the plain search would cost, or, looking for
        // one byte with memchr as the plain search skips ahead, no more than
        // it; past one stretch's look and one place.
        EXPECT_LE(trace.ticks_spent, trace.ticks_allowed + 4096 * 6 + 640 + 8 * 256);
    }
}

}  // namespace
}  // namespace qelt
