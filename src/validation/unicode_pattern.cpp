#include "validation/unicode_pattern.hpp"

#include <re2/re2.h>
#include <unicode/ucptrie.h>
#include <unicode/umutablecptrie.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "validation/pattern_search.hpp"

namespace qelt {

struct UnicodePattern::Compiled {
    Compiled(PatternSearch search, bool stand_ins) : search(std::move(search)), stand_ins(stand_ins) {}
    PatternSearch search;
    bool stand_ins;
};

namespace {

// See the header for what each bound is for. Building an automaton of
// kMaxInstructions takes RE2 under 50 MB for a moment and under half a second;
// kRe2MaxMem then leaves its automaton room to run.
constexpr std::size_t kMaxPatternBytes = 32 * 1024;
constexpr std::uint64_t kMaxInstructions = 300'000;
constexpr std::int64_t kRe2MaxMem = 32 << 20;

// ---- Class texts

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

// A class as RE2 should read it: `alone` and `negated` outside brackets,
// `members` and `complement` spliced inside a bracket expression.
//
// Inside brackets the spliced text begins and ends with one of RE2's own
// ASCII classes (a subset of what the text stands for), because a class can
// neither end nor start a range: `[\w-z]` stays \w, '-' and 'z', and `[+-\w]`
// stays an invalid range, as RE2 reads them with its own classes. Surrogates
// are left out of complements: UTF-8 text cannot hold them.
struct ClassText {
    std::string alone;
    std::string negated;
    std::string members;
    std::string complement;
};

ClassText bracketed(std::string members, std::string complement) {
    ClassText t;
    t.alone = "[" + members + "]";
    t.negated = "[^" + members + "]";
    t.members = std::move(members);
    t.complement = std::move(complement);
    return t;
}

icu::UnicodeSet make_set(const char16_t* text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString(text), status);
    return U_SUCCESS(status) ? set : icu::UnicodeSet();  // the sets used here are fixed and valid
}

icu::UnicodeSet complement_of(const icu::UnicodeSet& set) {
    icu::UnicodeSet out(set);
    out.complement();
    out.remove(0xD800, 0xDFFF);
    return out;
}

// The three classes by their Unicode definitions.
const icu::UnicodeSet& word_set() {
    static const icu::UnicodeSet set = make_set(u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]");
    return set;
}
const icu::UnicodeSet& digit_set() {
    static const icu::UnicodeSet set = make_set(u"[\\p{Nd}]");
    return set;
}
const icu::UnicodeSet& space_set() {
    static const icu::UnicodeSet set = make_set(u"[\\p{White_Space}]");
    return set;
}

struct Classes {
    ClassText word, digit, space;
};

// A class by RE2's property classes `re2_classes` (`covered` as ICU writes
// them), plus the code points of `set` they leave out; its complement as
// ranges. Inside brackets both begin and end with an ASCII class of RE2's:
// `ascii` for the class, `other_ascii` (one lying within the complement) for
// the complement.
ClassText full_class(const icu::UnicodeSet& set, const char16_t* covered, std::string_view re2_classes,
                     std::string_view ascii, std::string_view other_ascii) {
    icu::UnicodeSet rest(set);
    rest.removeAll(make_set(covered));
    std::string members(ascii);
    members += re2_classes;
    append_ranges(rest, members);
    members += ascii;
    std::string complement(other_ascii);
    append_ranges(complement_of(set), complement);
    complement += other_ascii;
    return bracketed(std::move(members), std::move(complement));
}

// The full classes: RE2's own property classes, plus the few code points
// they leave out of the definitions (by ICU's tables as by RE2's).
const Classes& full_classes() {
    static const Classes classes = [] {
        Classes c;
        // Letters, letter numbers, marks, digits and connectors by RE2's
        // tables; the join controls and the few Alphabetic symbols (circled
        // letters) added as ranges.
        c.word = full_class(word_set(), u"[\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}]", "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}",
                            "\\w", "\\s");
        c.digit = ClassText{"\\p{Nd}", "\\P{Nd}", "\\p{Nd}", "\\P{Nd}"};
        // The separators by RE2's tables, plus tab to carriage return and
        // next line.
        c.space = full_class(space_set(), u"[\\p{Z}]", "\\p{Z}", "\\s", "\\w");
        return c;
    }();
    return classes;
}

// ---- Stand-ins

// A character's key: which of the three classes it lies in, one bit each;
// past those, one key of its own for each character that case-folds onto
// an ASCII letter (KELVIN SIGN, LATIN SMALL LETTER LONG S), which stands for
// itself so that a case-insensitive pattern still tells it apart.
constexpr std::uint8_t kClassKeys = 8;
constexpr std::uint8_t kMaxKeys = 16;
constexpr std::uint8_t kIllFormed = 0xFF;

struct StandIns {
    struct Utf8 {
        char bytes[4];
        std::size_t size;
    };
    UCPTrie* keys = nullptr;            // the key of every non-ASCII character
    std::array<Utf8, kMaxKeys> utf8{};  // each key's stand-in
    Classes classes;                    // the three classes over ASCII and the stand-ins
};

const StandIns& stand_ins() {
    static const StandIns s = [] {
        StandIns s;
        const icu::UnicodeSet* sets[3] = {&word_set(), &digit_set(), &space_set()};
        icu::UnicodeSet with_stand_ins[3];  // word, digit, space: their ASCII and their stand-ins
        for (int i = 0; i < 3; ++i) with_stand_ins[i] = icu::UnicodeSet(*sets[i]).retainAll(icu::UnicodeSet(0, 0x7F));
        icu::UnicodeSet folding(0x41, 0x5A);
        folding.add(0x61, 0x7A).closeOver(USET_CASE_INSENSITIVE).removeAllStrings().remove(0, 0x7F);

        UErrorCode status = U_ZERO_ERROR;
        UMutableCPTrie* keys = umutablecptrie_open(0, kIllFormed, &status);
        auto give = [&](const icu::UnicodeSet& chars, std::uint8_t key) {
            for (int32_t r = 0; r < chars.getRangeCount(); ++r)
                umutablecptrie_setRange(keys, chars.getRangeStart(r), chars.getRangeEnd(r), key, &status);
            const UChar32 stand_in = chars.charAt(0);
            std::string bytes;
            icu::UnicodeString(stand_in).toUTF8String(bytes);
            std::copy(bytes.begin(), bytes.end(), s.utf8[key].bytes);
            s.utf8[key].size = bytes.size();
            for (int i = 0; i < 3; ++i)
                if (sets[i]->contains(stand_in)) with_stand_ins[i].add(stand_in);
        };
        for (std::uint8_t key = 0; key < kClassKeys; ++key) {
            icu::UnicodeSet chars(0x80, 0x10FFFF);
            chars.remove(0xD800, 0xDFFF).removeAll(folding);
            for (int i = 0; i < 3; ++i) {
                if (key & (1 << i))
                    chars.retainAll(*sets[i]);
                else
                    chars.removeAll(*sets[i]);
            }
            if (!chars.isEmpty()) give(chars, key);
        }
        std::uint8_t key = kClassKeys;
        for (int32_t r = 0; r < folding.getRangeCount(); ++r)
            for (UChar32 c = folding.getRangeStart(r); c <= folding.getRangeEnd(r) && key < kMaxKeys; ++c)
                give(icu::UnicodeSet(c, c), key++);
        s.keys = umutablecptrie_buildImmutable(keys, UCPTRIE_TYPE_FAST, UCPTRIE_VALUE_BITS_8, &status);
        umutablecptrie_close(keys);
        if (U_FAILURE(status) || key == kMaxKeys) {  // cannot happen; patterns then run with the full classes
            ucptrie_close(s.keys);
            s.keys = nullptr;
        }

        auto text_of = [](const icu::UnicodeSet& set, const char* bookend) {
            std::string out = bookend;
            append_ranges(set, out);
            return out + bookend;
        };
        s.classes.word = bracketed(text_of(with_stand_ins[0], "\\w"), text_of(complement_of(with_stand_ins[0]), "\\s"));
        s.classes.digit =
            bracketed(text_of(with_stand_ins[1], "\\d"), text_of(complement_of(with_stand_ins[1]), "\\s"));
        s.classes.space =
            bracketed(text_of(with_stand_ins[2], "\\s"), text_of(complement_of(with_stand_ins[2]), "\\w"));
        return s;
    }();
    return s;
}

// How many bytes `text` begins with that are ASCII, read a word at a time.
std::size_t ascii_prefix(std::string_view text) {
    std::size_t i = 0;
    for (std::uint64_t word; text.size() - i >= 8; i += 8) {
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080u) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
}

// `text` with every non-ASCII character replaced by its stand-in, from byte
// `from` on (everything before it is ASCII). ASCII and ill-formed bytes are
// kept as they are; the stand-ins are whole characters that begin with a
// lead byte, so no ill-formed run reads differently beside them. A stand-in
// is the first character of its key, so it is never longer than the
// characters it stands for, and the text never grows.
struct Replaced {
    std::unique_ptr<char[]> bytes;  // left uninitialised past `size`
    std::size_t size;
    std::string_view text() const { return std::string_view(bytes.get(), size); }
};

Replaced with_stand_ins(std::string_view text, std::size_t from) {
    const StandIns& s = stand_ins();
    Replaced out{std::unique_ptr<char[]>(new char[text.size() + 4]), 0};  // room to store any stand-in as four bytes
    char* o = out.bytes.get();
    std::memcpy(o, text.data(), from);
    o += from;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + from;
    const auto* const end = reinterpret_cast<const std::uint8_t*>(text.data()) + text.size();
    while (p != end) {
        const auto* const start = p;
        if (*p < 0x80) {
            p += ascii_prefix(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
            std::memcpy(o, start, static_cast<std::size_t>(p - start));
            o += p - start;
            continue;
        }
        std::uint8_t key;
        UCPTRIE_FAST_U8_NEXT(s.keys, UCPTRIE_8, p, end, key);
        if (key == kIllFormed) {
            std::memcpy(o, start, static_cast<std::size_t>(p - start));
            o += p - start;
        } else {
            std::memcpy(o, s.utf8[key].bytes, 4);
            o += s.utf8[key].size;
        }
    }
    out.size = static_cast<std::size_t>(o - out.bytes.get());
    return out;
}

// ---- Reading the pattern

// Estimated instructions of the compiled automaton, running over stand-ins
// and with the full classes. Saturates, so no pattern overflows it.
struct Cost {
    std::uint64_t stand_in = 0;
    std::uint64_t full = 0;

    static std::uint64_t capped(std::uint64_t n) { return n < (std::uint64_t{1} << 40) ? n : std::uint64_t{1} << 40; }
    bool operator==(const Cost&) const = default;
    Cost& operator+=(const Cost& o) {
        stand_in = capped(stand_in + o.stand_in);
        full = capped(full + o.full);
        return *this;
    }
    // `copies` of `last`, which this cost already holds once.
    void repeat_last(const Cost& last, std::uint64_t copies) {
        stand_in = capped(stand_in - last.stand_in + last.stand_in * copies + copies);
        full = capped(full - last.full + last.full * copies + copies);
    }
};

// What each piece costs: about what RE2 compiles it to, rounded up. A
// Unicode class compiles to up to some 1,400 instructions in full; over
// stand-ins it is a handful of ranges.
constexpr Cost kEmptyWidth{1, 1};
constexpr Cost kAsciiChar{4, 4};  // case folding may add a range or two
constexpr Cost kOtherChar{4, 4};
constexpr Cost kAnyChar{12, 12};
constexpr Cost kPerlClass{32, 1500};
constexpr Cost kPropertyClass{1500, 1500};
constexpr Cost kInBracketsAscii{4, 4};
constexpr Cost kInBracketsOther{16, 16};
constexpr Cost kInBracketsNamed{8, 8};
constexpr Cost kNegation{16, 16};

struct PatternFacts {
    Cost cost;
    bool stand_ins_serve = true;     // nothing but the three classes tells non-ASCII characters apart
    bool anchored_at_start = false;  // every match starts at the start of the text
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// An escape at `p[i]` (a backslash and what follows): its cost, whether
// stand-ins still serve, and where it ends. \Q is read by the caller.
struct Escape {
    Cost cost;
    bool stand_ins_serve = true;
    std::size_t end;
};

Escape read_escape(std::string_view p, std::size_t i) {
    const std::size_t n = p.size();
    const char d = p[i + 1];
    Escape e{kAsciiChar, true, i + 2};
    if (std::string_view("dDwWsS").find(d) != std::string_view::npos) {
        e.cost = kPerlClass;
    } else if (d == 'p' || d == 'P') {  // \pL or \p{Name}
        e.cost = kPropertyClass;
        e.stand_ins_serve = false;
        if (e.end < n && p[e.end] == '{') {
            const std::size_t close = p.find('}', e.end);
            e.end = close == std::string_view::npos ? n : close + 1;
        } else if (e.end < n) {
            ++e.end;
        }
    } else if (d == 'x') {  // \xHH or \x{H...}: stand-ins serve for ASCII ones
        const bool braced = e.end < n && p[e.end] == '{';
        std::size_t j = e.end + (braced ? 1 : 0);
        std::uint32_t value = 0;
        std::size_t digits = 0;
        for (; j < n && hex_value(p[j]) >= 0 && digits < (braced ? 8 : 2); ++j, ++digits)
            value = value * 16 + static_cast<std::uint32_t>(hex_value(p[j]));
        const bool closed = !braced || (j < n && p[j] == '}');
        e.stand_ins_serve = digits > 0 && (braced || digits == 2) && closed && value < 0x80;
        e.end = braced && closed ? j + 1 : j;
    } else if (d >= '0' && d <= '9') {  // octal
        e.stand_ins_serve = false;
        while (e.end < n && e.end < i + 4 && p[e.end] >= '0' && p[e.end] <= '7') ++e.end;
    } else if (d == 'C') {  // any byte
        e.stand_ins_serve = false;
    } else if (d == 'b' || d == 'B' || d == 'A' || d == 'z') {
        e.cost = kEmptyWidth;
    } else if (static_cast<unsigned char>(d) >= 0x80) {
        e.stand_ins_serve = false;
        e.cost = kOtherChar;
        while (e.end < n && is_continuation(p[e.end])) ++e.end;
    }
    return e;
}

// A repetition at `p[i]`: how many copies it makes (0 when there is none,
// and a '{' that is no repetition is a literal), and where it ends.
std::pair<std::uint64_t, std::size_t> read_repetition(std::string_view p, std::size_t i) {
    const std::size_t n = p.size();
    if (i >= n) return {0, i};
    if (p[i] == '*' || p[i] == '+' || p[i] == '?') return {1, i + 1};
    if (p[i] != '{') return {0, i};
    auto number = [&](std::size_t& j) {
        std::uint64_t v = 0;
        const std::size_t start = j;
        for (; j < n && p[j] >= '0' && p[j] <= '9'; ++j) v = std::min<std::uint64_t>(v * 10 + (p[j] - '0'), 100000);
        return j > start ? std::optional<std::uint64_t>(v) : std::nullopt;
    };
    std::size_t j = i + 1;
    const auto lo = number(j);
    if (!lo || j >= n) return {0, i};
    if (p[j] == '}') return {*lo, j + 1};
    if (p[j] != ',') return {0, i};
    ++j;
    const auto hi = number(j);
    if (j >= n || p[j] != '}') return {0, i};
    return {hi ? *hi : *lo + 1, j + 1};
}

// One pass over the pattern as RE2's parser splits it: escapes, quoted text
// (\Q...\E), bracket expressions, groups, alternatives and repetitions.
PatternFacts read_facts(std::string_view p) {
    PatternFacts facts;
    struct Group {
        Cost cost;
        Cost last;  // the piece a repetition would apply to
    };
    std::vector<Group> groups(1);
    bool top_level_alternation = false;
    const std::size_t n = p.size();
    std::size_t i = 0;
    auto piece = [&](const Cost& cost) {
        groups.back().cost += cost;
        groups.back().last = cost;
        // Repetitions of the piece (a lazy '?' after one is read as another
        // repetition, which costs as much as it adds).
        for (auto [copies, end] = read_repetition(p, i); end != i; std::tie(copies, end) = read_repetition(p, i)) {
            groups.back().cost.repeat_last(groups.back().last, copies);
            groups.back().last = Cost{};
            i = end;
        }
    };
    while (i < n) {
        const char c = p[i];
        if (c == '\\' && i + 1 < n) {
            if (p[i + 1] == 'Q') {  // quoted text is literal up to \E (or the end)
                const std::size_t end = p.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? n : end;
                std::size_t chars = 0;
                for (std::size_t j = i + 2; j < stop; ++j) {
                    if (is_continuation(p[j])) continue;
                    if (static_cast<unsigned char>(p[j]) >= 0x80) facts.stand_ins_serve = false;
                    ++chars;
                }
                for (; chars > 1; --chars) groups.back().cost += kAsciiChar;
                i = end == std::string_view::npos ? n : end + 2;
                if (chars == 1) piece(kAsciiChar);  // a repetition after \E applies to the last character
                continue;
            }
            const Escape e = read_escape(p, i);
            facts.stand_ins_serve = facts.stand_ins_serve && e.stand_ins_serve;
            i = e.end;
            piece(e.cost);
            continue;
        }
        if (c == '[') {
            Cost cost = kInBracketsAscii;
            ++i;
            if (i < n && p[i] == '^') {
                cost += kNegation;
                ++i;
            }
            for (bool first = true; i < n && (p[i] != ']' || first); first = false) {
                if (p[i] == '\\' && i + 1 < n) {
                    const Escape e = read_escape(p, i);
                    facts.stand_ins_serve = facts.stand_ins_serve && e.stand_ins_serve;
                    cost += e.cost == kEmptyWidth ? kInBracketsAscii : e.cost;
                    i = e.end;
                } else if (p[i] == '[' && i + 1 < n && p[i + 1] == ':' &&
                           p.find(":]", i + 2) != std::string_view::npos) {
                    cost += kInBracketsNamed;
                    i = p.find(":]", i + 2) + 2;
                } else if (static_cast<unsigned char>(p[i]) >= 0x80) {
                    facts.stand_ins_serve = false;
                    cost += kInBracketsOther;
                    for (++i; i < n && is_continuation(p[i]);) ++i;
                } else {
                    cost += kInBracketsAscii;
                    ++i;
                }
            }
            if (i < n) ++i;  // the closing ']'
            piece(cost);
            continue;
        }
        ++i;
        if (static_cast<unsigned char>(c) >= 0x80) {
            facts.stand_ins_serve = false;
            while (i < n && is_continuation(p[i])) ++i;
            piece(kOtherChar);
        } else if (c == '(') {
            groups.push_back(Group{});
        } else if (c == ')' && groups.size() > 1) {
            Cost cost = groups.back().cost;
            cost += kEmptyWidth;
            groups.pop_back();
            piece(cost);
        } else if (c == '|') {
            groups.back().cost += kEmptyWidth;
            groups.back().last = Cost{};
            top_level_alternation = top_level_alternation || groups.size() == 1;
        } else if (c == '.') {
            piece(kAnyChar);
        } else if (c == '^' || c == '$') {
            piece(kEmptyWidth);
        } else {
            piece(kAsciiChar);
        }
    }
    for (const Group& g : groups) facts.cost += g.cost;  // groups left open do not parse; count them anyway
    const std::size_t after = p.starts_with("^") ? 1 : p.starts_with("\\A") ? 2 : 0;
    facts.anchored_at_start = after > 0 && !top_level_alternation &&
                              (after == n || std::string_view("*+?{").find(p[after]) == std::string_view::npos);
    return facts;
}

// The pattern with `\d \D \w \W \s \S` written out as `classes` reads them.
std::string rewritten(std::string_view p, const Classes& classes) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    std::size_t i = 0;
    const std::size_t n = p.size();
    while (i < n) {
        const char c = p[i];
        if (c == '\\' && i + 1 < n) {
            const char d = p[i + 1];
            const ClassText* t = d == 'd' || d == 'D'   ? &classes.digit
                                 : d == 'w' || d == 'W' ? &classes.word
                                 : d == 's' || d == 'S' ? &classes.space
                                                        : nullptr;
            if (t) {
                const bool negated = d == 'D' || d == 'W' || d == 'S';
                out += in_class ? (negated ? t->complement : t->members) : (negated ? t->negated : t->alone);
                i += 2;
                continue;
            }
            if (d == 'Q') {
                const std::size_t end = p.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? n : end + 2;
                out.append(p.substr(i, stop - i));
                i = stop;
                continue;
            }
            out += c;
            out += d;
            i += 2;
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            ++i;
            if (i < n && p[i] == '^') out += p[i++];
            if (i < n && p[i] == ']') out += p[i++];
            continue;
        }
        if (in_class && c == '[' && i + 1 < n && p[i + 1] == ':') {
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

// Whether a repetition RE2 refused, such as "{2,1}", has its bounds the wrong
// way round: a fault, where "{1001}" is a count past RE2's bound.
bool inverted_repetition(std::string_view op) {
    const std::size_t open = op.find('{');
    const std::size_t comma = op.find(',', open);
    const std::size_t close = op.find('}', open);
    if (open == std::string_view::npos || comma == std::string_view::npos || close == std::string_view::npos ||
        comma + 1 == close)
        return false;
    auto number = [&](std::size_t from, std::size_t to) {
        std::uint64_t n = 0;
        for (std::size_t i = from; i < to && n < 100000; ++i) n = n * 10 + static_cast<std::uint64_t>(op[i] - '0');
        return n;
    };
    return number(comma + 1, close) < number(open + 1, comma);
}

RE2::Options engine_options(std::int64_t max_mem) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_never_capture(true);
    options.set_max_mem(max_mem);
    return options;
}

}  // namespace

std::variant<UnicodePattern, UnicodePattern::Refusal> UnicodePattern::build(std::string_view pattern,
                                                                            bool stand_ins_allowed) {
    if (pattern.size() > kMaxPatternBytes) return Refusal::TooCostly;
    const PatternFacts facts = read_facts(pattern);
    const bool use_stand_ins = stand_ins_allowed && facts.stand_ins_serve && stand_ins().keys;
    if ((use_stand_ins ? facts.cost.stand_in : facts.cost.full) > kMaxInstructions) return Refusal::TooCostly;
    const std::string text = rewritten(pattern, use_stand_ins ? stand_ins().classes : full_classes());

    auto built = PatternSearch::build(text, facts.anchored_at_start, kRe2MaxMem);
    if (const auto* failure = std::get_if<PatternSearch::Failure>(&built)) {
        if (*failure == PatternSearch::Failure::TooLarge) return Refusal::TooCostly;
        // RE2 tells a repetition count over its bound from a fault. (Its
        // budget is too small to compile anything: it only parses.)
        const RE2 probe(text, engine_options(1 << 10));
        return probe.error_code() == RE2::ErrorRepeatSize && !inverted_repetition(probe.error_arg())
                   ? Refusal::TooCostly
                   : Refusal::Invalid;
    }
    auto compiled = std::make_shared<Compiled>(std::get<PatternSearch>(std::move(built)), use_stand_ins);
    return UnicodePattern(std::move(compiled));
}

std::variant<UnicodePattern, UnicodePattern::Refusal> UnicodePattern::build(std::string_view pattern) {
    return build(pattern, true);
}

std::optional<UnicodePattern> UnicodePattern::compile(std::string_view pattern) {
    auto built = build(pattern);
    if (auto* p = std::get_if<UnicodePattern>(&built)) return std::move(*p);
    return std::nullopt;
}

std::optional<UnicodePattern> UnicodePattern::compile_with_full_classes(std::string_view pattern) {
    auto built = build(pattern, false);
    if (auto* p = std::get_if<UnicodePattern>(&built)) return std::move(*p);
    return std::nullopt;
}

bool UnicodePattern::search(std::string_view text) const {
    if (compiled_->stand_ins) {
        const std::size_t first = ascii_prefix(text);
        if (first < text.size()) return compiled_->search.search(with_stand_ins(text, first).text());
    }
    return compiled_->search.search(text);
}

bool UnicodePattern::uses_stand_ins() const { return compiled_->stand_ins; }

}  // namespace qelt
