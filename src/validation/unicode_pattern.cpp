#include "validation/unicode_pattern.hpp"

#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uchar.h>
#include <unicode/ucptrie.h>
#include <unicode/umutablecptrie.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "validation/case_folding.hpp"
#include "validation/pattern_search.hpp"
#include "validation/pattern_syntax.hpp"
#include "validation/re2_options.hpp"

namespace qelt {

namespace {
struct StandIns;
}  // namespace

struct UnicodePattern::Compiled {
    Compiled(PatternSearch search, std::shared_ptr<const StandIns> stand_ins)
        : search(std::move(search)), stand_ins(std::move(stand_ins)) {}
    PatternSearch search;
    // The pattern's stand-ins, or null when the search runs over the text itself.
    std::shared_ptr<const StandIns> stand_ins;
};

namespace {

// See the header for what each bound is for. Building an automaton of
// kMaxInstructions takes RE2 under 50 MB for a moment and about a fifth of a
// second (with repetitions kept apart, see kOptionalCopiesMerged); kRe2MaxMem
// then leaves its automaton room to run.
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

// ---- Case folding

// RE2 folds case by simple case folding: under (?i) a character matches
// every character with the same simple fold. These are the sets of two or
// more such characters.
const std::vector<std::vector<UChar32>>& fold_orbits() {
    static const std::vector<std::vector<UChar32>> orbits = [] {
        std::vector<std::pair<UChar32, UChar32>> folds;  // (fold, character), for characters that fold elsewhere
        for (UChar32 c = 0; c <= 0x10FFFF; ++c)
            if (const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT); f != c) folds.emplace_back(f, c);
        std::sort(folds.begin(), folds.end());
        std::vector<std::vector<UChar32>> out;
        for (std::size_t i = 0; i < folds.size(); ++i) {
            if (i == 0 || folds[i].first != folds[i - 1].first) out.push_back({folds[i].first});
            out.back().push_back(folds[i].second);
        }
        return out;
    }();
    return orbits;
}

// Every character that folds together with others, beside the orbit (in
// fold_orbits) it is in, by code point.
const std::vector<std::pair<UChar32, std::size_t>>& orbit_index() {
    static const std::vector<std::pair<UChar32, std::size_t>> index = [] {
        std::vector<std::pair<UChar32, std::size_t>> out;
        const auto& orbits = fold_orbits();
        for (std::size_t o = 0; o < orbits.size(); ++o)
            for (const UChar32 c : orbits[o]) out.emplace_back(c, o);
        std::sort(out.begin(), out.end());
        return out;
    }();
    return index;
}

// `set` with every character that folds together with one of its members.
icu::UnicodeSet case_closed(const icu::UnicodeSet& set) {
    icu::UnicodeSet out(set);
    for (const auto& orbit : fold_orbits())
        if (std::any_of(orbit.begin(), orbit.end(), [&](UChar32 c) { return set.contains(c); }))
            for (UChar32 c : orbit) out.add(c);
    return out;
}

// The characters beyond ASCII that fold together with an ASCII letter
// (KELVIN SIGN, LATIN SMALL LETTER LONG S). Each stands for itself, so a
// case-insensitive ASCII piece still tells it apart.
const icu::UnicodeSet& folding_onto_ascii() {
    static const icu::UnicodeSet set = [] {
        icu::UnicodeSet out(0x41, 0x5A);
        out.add(0x61, 0x7A).closeOver(USET_CASE_INSENSITIVE).removeAllStrings().remove(0, 0x7F);
        return out;
    }();
    return set;
}

// ---- Property classes

// The code points of RE2's `\p{name}`, read from ICU's tables, or nullopt
// when RE2 does not know the name (the pattern is then left for RE2 to
// refuse) or ICU cannot read it. The two libraries' tables agree for every
// name RE2 knows (a test holds them to each other), but for "C", which in
// RE2 leaves out unassigned code points.
std::optional<icu::UnicodeSet> property_set(std::string_view name) {
    // A budget too small to compile anything: it only parses.
    const RE2 probe("\\p{" + std::string(name) + "}", pattern_engine_options(1 << 10));
    if (probe.error_code() != RE2::NoError && probe.error_code() != RE2::ErrorPatternTooLarge) return std::nullopt;

    const std::string text(name);
    icu::UnicodeSet set;
    UErrorCode status = U_ZERO_ERROR;
    if (text == "Any") {
        set.add(0, 0x10FFFF);
    } else if (text == "C") {
        set.applyIntPropertyValue(UCHAR_GENERAL_CATEGORY_MASK,
                                  U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK | U_GC_CS_MASK, status);
    } else if (const int32_t mask = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, text.c_str());
               mask != UCHAR_INVALID_CODE) {
        set.applyIntPropertyValue(UCHAR_GENERAL_CATEGORY_MASK, mask, status);
    } else if (const int32_t script = u_getPropertyValueEnum(UCHAR_SCRIPT, text.c_str());
               script != UCHAR_INVALID_CODE) {
        set.applyIntPropertyValue(UCHAR_SCRIPT, script, status);
    } else {
        return std::nullopt;
    }
    if (U_FAILURE(status)) return std::nullopt;
    return set;
}

// ---- Stand-ins

// A class a pattern names, or characters beyond ASCII it writes, where they
// stand (see read_facts).
struct ClassUse {
    std::size_t begin, end;  // its text in the pattern
    char perl;               // 'd', 'w' or 's' for \d \w \s and their negations; 0 otherwise
    std::string_view name;   // a property class's name
    bool negated;            // \D \W \S, \P{..}, \p{^..}
    bool folded;             // case-insensitive where it stands
    std::size_t bracket;     // the bracket expression that holds it (counted from 0), or npos
    bool bracket_negated;    // that bracket expression begins with '^'
    // Characters the pattern writes, literally or escaped: one (lo == hi),
    // or a range in brackets. lo < 0 for a class.
    UChar32 lo = -1, hi = -1;

    bool in_brackets() const { return bracket != std::string_view::npos; }
    bool names_characters() const { return lo >= 0; }
};

// Each non-ASCII character of the text is replaced by its key's stand-in.
// The keys are the groups of characters that no class of the pattern tells
// apart; a stand-in is the first character of its group.
constexpr std::size_t kMaxKeys = 254;
constexpr std::uint8_t kIllFormed = 0xFF;
// Past this many classes (each class as written, and again case-closed
// where it folds), the pattern runs with the full classes.
constexpr std::size_t kMaxGenerators = 64;
constexpr std::uint64_t kLeastClassCost = 32;  // see class_cost

struct StandIns {
    struct Utf8 {
        char bytes[4];
        std::size_t size;
    };
    StandIns() = default;
    StandIns(const StandIns&) = delete;
    StandIns& operator=(const StandIns&) = delete;
    ~StandIns() {
        if (keys) ucptrie_close(keys);
    }
    UCPTrie* keys = nullptr;  // the key of every non-ASCII character
    std::vector<Utf8> utf8;   // each key's stand-in
};

// The stand-ins of a pattern and what its classes read as over them.
struct StandInPlan {
    std::shared_ptr<const StandIns> stand_ins;
    std::vector<std::string> texts;  // one for each class use, in order
    std::uint64_t class_cost = 0;    // estimated instructions of the costliest class
};

// What a class over ASCII and stand-ins costs RE2, at most (measured): a
// couple of instructions per ASCII range, four per other character (twice
// that under (?i), for the case partners RE2 adds), 24 per range of other
// characters. Never less than the 32 a Perl class over stand-ins was always
// counted.
std::uint64_t class_cost(const icu::UnicodeSet& set, bool folded) {
    std::uint64_t cost = 4;
    for (int32_t r = 0; r < set.getRangeCount(); ++r) {
        const UChar32 lo = set.getRangeStart(r);
        cost += lo < 0x80 ? 2 : lo < set.getRangeEnd(r) ? 24 : folded ? 8 : 4;
    }
    return std::max(cost, kLeastClassCost);
}

// The stand-ins for the classes `uses` of pattern `p` names, and each use
// written over them; nullopt when a class is not one whose code points we
// know, or the classes split the characters into too many groups.
//
// A character written outside brackets keeps its text: its groups hold it
// alone, or under (?i) its case partners, each standing for one of them, so
// the only stand-ins it matches are those of its own groups. (Written as a
// class it would make a pattern of many such characters several times
// slower to build.)
std::optional<StandInPlan> plan_stand_ins(std::string_view p, const std::vector<ClassUse>& uses) {
    // The distinct classes as they read where they stand: case-closed where
    // they fold (RE2 closes them so), as written elsewhere. Characters the
    // pattern writes are classes too, so a character is a group of its own,
    // with its case partners where it folds.
    struct Generator {
        char perl;
        std::string_view name;
        UChar32 lo, hi;
        bool folded;
        icu::UnicodeSet set;
    };
    std::vector<Generator> generators;
    std::vector<std::size_t> generator_of;  // for each use
    for (const ClassUse& use : uses) {
        auto found = std::find_if(generators.begin(), generators.end(), [&](const Generator& g) {
            return g.perl == use.perl && g.name == use.name && g.lo == use.lo && g.hi == use.hi &&
                   g.folded == use.folded;
        });
        if (found == generators.end()) {
            if (generators.size() == kMaxGenerators) return std::nullopt;
            icu::UnicodeSet set;
            if (use.names_characters()) {
                set.add(use.lo, use.hi);
            } else if (use.perl) {
                set = use.perl == 'd' ? digit_set() : use.perl == 'w' ? word_set() : space_set();
            } else if (auto property = property_set(use.name)) {
                set = std::move(*property);
            } else {
                return std::nullopt;
            }
            if (use.folded) set = case_closed(set);
            generators.push_back(Generator{use.perl, use.name, use.lo, use.hi, use.folded, std::move(set)});
            found = generators.end() - 1;
        }
        generator_of.push_back(static_cast<std::size_t>(found - generators.begin()));
    }

    // The characters that get stand-ins: not ASCII, not surrogates (UTF-8
    // cannot hold them: their bytes stay as they are), not those that stand
    // for themselves. Between two neighbouring boundaries no class changes.
    const icu::UnicodeSet& own = folding_onto_ascii();
    std::vector<UChar32> bounds = {0x80, 0xD800, 0xE000, 0x110000};
    for (int32_t r = 0; r < own.getRangeCount(); ++r) {
        bounds.push_back(own.getRangeStart(r));
        bounds.push_back(own.getRangeEnd(r) + 1);
    }
    for (const Generator& g : generators) {
        for (int32_t r = 0; r < g.set.getRangeCount(); ++r) {
            bounds.push_back(std::max<UChar32>(g.set.getRangeStart(r), 0x80));
            bounds.push_back(std::max<UChar32>(g.set.getRangeEnd(r) + 1, 0x80));
        }
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

    // Each stretch's signature: which classes hold it, one bit each.
    const std::size_t stretches = bounds.size() - 1;
    std::vector<std::uint64_t> signature(stretches, 0);
    for (std::size_t g = 0; g < generators.size(); ++g) {
        const icu::UnicodeSet& set = generators[g].set;
        int32_t r = 0;
        for (std::size_t k = 0; k < stretches; ++k) {
            while (r < set.getRangeCount() && set.getRangeEnd(r) < bounds[k]) ++r;
            if (r < set.getRangeCount() && set.getRangeStart(r) <= bounds[k]) signature[k] |= std::uint64_t{1} << g;
        }
    }

    auto stand_ins = std::make_shared<StandIns>();
    std::vector<std::uint64_t> key_signature;
    std::vector<UChar32> key_char;
    UErrorCode status = U_ZERO_ERROR;
    UMutableCPTrie* trie = umutablecptrie_open(kIllFormed, kIllFormed, &status);
    auto new_key = [&](UChar32 c, std::uint64_t sig) {
        key_signature.push_back(sig);
        key_char.push_back(c);
        return static_cast<std::uint8_t>(key_char.size() - 1);
    };
    {
        std::vector<std::pair<std::uint64_t, std::uint8_t>> keys;  // signature -> key, few enough to search
        for (std::size_t k = 0; k < stretches && U_SUCCESS(status); ++k) {
            const UChar32 lo = bounds[k], hi = bounds[k + 1] - 1;
            if (lo == 0xD800 || own.contains(lo)) continue;
            auto found = std::find_if(keys.begin(), keys.end(), [&](const auto& e) { return e.first == signature[k]; });
            if (found == keys.end()) {
                if (key_char.size() + own.size() >= kMaxKeys) {
                    umutablecptrie_close(trie);
                    return std::nullopt;
                }
                keys.emplace_back(signature[k], new_key(lo, signature[k]));
                found = keys.end() - 1;
            }
            umutablecptrie_setRange(trie, lo, hi, found->second, &status);
        }
    }
    for (int32_t r = 0; r < own.getRangeCount(); ++r) {
        for (UChar32 c = own.getRangeStart(r); c <= own.getRangeEnd(r); ++c) {
            std::uint64_t sig = 0;
            for (std::size_t g = 0; g < generators.size(); ++g)
                if (generators[g].set.contains(c)) sig |= std::uint64_t{1} << g;
            umutablecptrie_set(trie, c, new_key(c, sig), &status);
        }
    }
    stand_ins->keys = umutablecptrie_buildImmutable(trie, UCPTRIE_TYPE_FAST, UCPTRIE_VALUE_BITS_8, &status);
    umutablecptrie_close(trie);
    if (U_FAILURE(status)) return std::nullopt;
    for (const UChar32 c : key_char) {
        StandIns::Utf8 u{};
        std::string bytes;
        icu::UnicodeString(c).toUTF8String(bytes);
        std::copy(bytes.begin(), bytes.end(), u.bytes);
        u.size = bytes.size();
        stand_ins->utf8.push_back(u);
    }

    // Each distinct use as the full classes read it, before a negation
    // outside brackets; and over ASCII, surrogates and stand-ins.
    struct Variant {
        std::size_t generator;
        bool complement;  // a negated class inside brackets is spliced in as its complement
        icu::UnicodeSet read_as, over;
    };
    std::vector<Variant> variants;
    std::vector<std::size_t> variant_of;  // for each use
    const icu::UnicodeSet ascii(0, 0x7F);
    for (std::size_t u = 0; u < uses.size(); ++u) {
        const ClassUse& use = uses[u];
        const std::size_t g = generator_of[u];
        // Elsewhere the negation stays RE2's, so that under (?i) RE2 closes
        // the class before negating it, as it does its own.
        const bool complement = use.negated && use.in_brackets();
        auto found = std::find_if(variants.begin(), variants.end(),
                                  [&](const Variant& v) { return v.generator == g && v.complement == complement; });
        if (found == variants.end()) {
            Variant v{g, complement, generators[g].set, {}};
            if (complement) v.read_as.complement();
            if (use.perl)
                v.read_as.remove(0xD800, 0xDFFF);  // as the full classes write them (RE2 keeps them in ranges)
            v.over = v.read_as;
            v.over.retainAll(ascii);
            icu::UnicodeSet surrogates(v.read_as);
            surrogates.retain(0xD800, 0xDFFF);
            v.over.addAll(surrogates);
            for (std::size_t key = 0; key < key_char.size(); ++key)
                if (((key_signature[key] >> g) & 1) != complement) v.over.add(key_char[key]);
            variants.push_back(std::move(v));
            found = variants.end() - 1;
        }
        variant_of.push_back(static_cast<std::size_t>(found - variants.begin()));
    }

    // RE2 writes a class that holds every non-ASCII character as any
    // sequence shaped like UTF-8, some ill-formed ones too (E0 80 80, F4 90
    // 80 80), which the text keeps as they are. So where a bracket expression
    // or a class alone holds them all with the full classes, it holds them
    // all over stand-ins too. Under (?i) ASCII letters in brackets add the
    // characters that stand for themselves, unknown here: a bracket that
    // then may or may not hold them all runs with the full classes.
    const icu::UnicodeSet non_ascii(0x80, 0x10FFFF);
    icu::UnicodeSet but_own(non_ascii);
    but_own.removeAll(own);
    //
    // A bracket expression or a class alone is one class to RE2, costing
    // what its members cost, or where it is negated, what the members it
    // leaves cost. (Each ASCII piece of a bracket expression, counted apart,
    // adds at most one range to either.) Distinct ones are costed once.
    StandInPlan plan;
    std::vector<bool> holds_all(uses.size(), false);                // for the first use of each bracket, or a use alone
    std::vector<std::pair<std::vector<std::size_t>, bool>> costed;  // variants and negation of classes costed
    for (std::size_t u = 0, next; u < uses.size(); u = next) {
        next = u + 1;
        if (uses[u].in_brackets())
            while (next < uses.size() && uses[next].bracket == uses[u].bracket) ++next;
        else if (uses[u].names_characters())
            continue;  // kept as written
        std::pair<std::vector<std::size_t>, bool> unit{
            {}, uses[u].in_brackets() ? uses[u].bracket_negated : uses[u].negated};
        for (std::size_t v = u; v < next; ++v) unit.first.push_back(variant_of[v]);
        std::sort(unit.first.begin(), unit.first.end());
        unit.first.erase(std::unique(unit.first.begin(), unit.first.end()), unit.first.end());
        const bool first_seen = std::find(costed.begin(), costed.end(), unit) == costed.end();

        icu::UnicodeSet held = variants[unit.first[0]].read_as;
        for (std::size_t v : unit.first) held.addAll(variants[v].read_as);
        holds_all[u] = held.containsAll(non_ascii);
        if (!holds_all[u] && uses[u].in_brackets() && uses[u].folded && held.containsAll(but_own)) return std::nullopt;
        if (first_seen) {
            icu::UnicodeSet members = holds_all[u] ? non_ascii : icu::UnicodeSet();
            for (std::size_t v : unit.first) members.addAll(variants[v].over);
            if (unit.second) members.complement();
            plan.class_cost = std::max(plan.class_cost, class_cost(members, uses[u].folded));
            costed.push_back(std::move(unit));
        }
    }

    plan.stand_ins = std::move(stand_ins);
    std::vector<std::string> written(variants.size());  // each variant's text inside brackets
    for (std::size_t u = 0; u < uses.size(); ++u) {
        const ClassUse& use = uses[u];
        if (use.names_characters() && !use.in_brackets()) {
            plan.texts.emplace_back(p.substr(use.begin, use.end - use.begin));
            continue;
        }
        const Variant& v = variants[variant_of[u]];
        // Inside brackets the text begins and ends with a class RE2 reads
        // as a class (a subset of what it stands for, or for properties and
        // characters the empty \P{Any}), because a class can neither end nor
        // start a range.
        const char* bookend = !use.perl      ? "\\P{Any}"
                              : v.complement ? (use.perl == 's' ? "\\w" : "\\s")
                                             : (use.perl == 'd'   ? "\\d"
                                                : use.perl == 'w' ? "\\w"
                                                                  : "\\s");
        auto write = [&](const icu::UnicodeSet& over) {
            std::string text = bookend;
            append_ranges(over, text);
            return text + bookend;
        };
        std::string text;
        if (holds_all[u]) {
            text = write(icu::UnicodeSet(v.over).addAll(non_ascii));
        } else {
            if (written[variant_of[u]].empty()) written[variant_of[u]] = write(v.over);
            text = written[variant_of[u]];
        }
        if (!use.in_brackets()) text = (use.negated ? "[^" : "[") + text + "]";
        plan.texts.push_back(std::move(text));
    }
    return plan;
}

// Where the first byte whose high bit is set lies in a word read from
// memory, given the word's high bits.
std::size_t first_high_byte(std::uint64_t high) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::size_t>(std::countr_zero(high) / 8);
    else
        return static_cast<std::size_t>(std::countl_zero(high) / 8);
}

// How many bytes `text` begins with that are ASCII, read a word at a time.
std::size_t ascii_prefix(std::string_view text) {
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    auto high = [&](std::size_t at) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        return word & kHigh;
    };
    std::size_t i = 0;
    // The first 32 bytes a word at a time: between characters beyond ASCII
    // most runs are short, and a test of four words that a run's end cuts
    // short cost more than the words it spared. A longer run is likely
    // long, and goes four words at a time.
    for (int words = 0; words < 4 && text.size() - i >= 8; ++words, i += 8)
        if (const std::uint64_t h = high(i)) return i + first_high_byte(h);
    for (std::uint64_t w[4]; text.size() - i >= sizeof w; i += sizeof w) {
        std::memcpy(w, text.data() + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3]) & kHigh) break;
    }
    for (; text.size() - i >= 8; i += 8)
        if (const std::uint64_t h = high(i)) return i + first_high_byte(h);
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
}

// `text` with every non-ASCII character replaced by its stand-in, from byte
// `from` on (everything before it is ASCII). ASCII and ill-formed bytes are
// kept as they are; the stand-ins are whole characters that begin with a
// lead byte, so no ill-formed run reads differently beside them. A stand-in
// is the first character of its key, so it is never longer than the
// characters it stands for, and the text never grows.
//
// Once `enough` bytes are written, the rest is left out: a search anchored at
// the start that reads no further, and whose matches all end before that
// point, reads the shortened text as it would the whole (no `$` or `\b` it
// tests lies past the point), and neither it nor we pay for the rest.
struct Replaced {
    std::unique_ptr<char[]> bytes;  // left uninitialised past `size`
    std::size_t size;
    std::string_view text() const { return std::string_view(bytes.get(), size); }
};

Replaced with_stand_ins(const StandIns& s, std::string_view text, std::size_t from, std::uint64_t enough) {
    const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), enough));
    // Room to store the last stand-in as four bytes.
    Replaced out{std::unique_ptr<char[]>(new char[limit + 4]), 0};
    char* const begin = out.bytes.get();
    char* o = begin;
    from = std::min(from, limit);
    std::memcpy(o, text.data(), from);
    o += from;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + from;
    const auto* const end = reinterpret_cast<const std::uint8_t*>(text.data()) + text.size();
    while (p != end && static_cast<std::size_t>(o - begin) < limit) {
        const auto* const start = p;
        // A lone ASCII byte, as between the characters of other scripts, is
        // copied as it is; longer runs a word at a time.
        if (*p < 0x80 && (p + 1 == end || p[1] >= 0x80)) {
            *o++ = static_cast<char>(*p++);
            continue;
        }
        if (*p < 0x80) {
            const std::size_t left = limit - static_cast<std::size_t>(o - begin);
            p += ascii_prefix(
                std::string_view(reinterpret_cast<const char*>(p), std::min(left, static_cast<std::size_t>(end - p))));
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
    out.size = static_cast<std::size_t>(o - begin);
    return out;
}

// ---- Reading the pattern

// Estimated instructions of the compiled automaton, running over stand-ins
// and with the full classes. Over stand-ins a class costs what the
// pattern's stand-ins make of it, known only once they are chosen, so the
// classes are counted apart, once per copy. Saturates, so no pattern
// overflows it.
struct Cost {
    std::uint64_t stand_in = 0;  // over stand-ins, without the classes
    std::uint64_t classes = 0;   // copies of classes over stand-ins
    std::uint64_t full = 0;

    static std::uint64_t capped(std::uint64_t n) { return n < (std::uint64_t{1} << 40) ? n : std::uint64_t{1} << 40; }
    bool operator==(const Cost&) const = default;
    Cost& operator+=(const Cost& o) {
        stand_in = capped(stand_in + o.stand_in);
        classes = capped(classes + o.classes);
        full = capped(full + o.full);
        return *this;
    }
    // `copies` of `last`, which this cost already holds once.
    void repeat_last(const Cost& last, std::uint64_t copies) {
        stand_in = capped(stand_in - last.stand_in + last.stand_in * copies + copies);
        classes = capped(classes - last.classes + last.classes * copies);
        full = capped(full - last.full + last.full * copies + copies);
    }
    // Over stand-ins, each class costing at most `per_class`.
    std::uint64_t over_stand_ins(std::uint64_t per_class) const { return capped(stand_in + classes * per_class); }
};

// What each piece costs: about what RE2 compiles it to, rounded up. A
// Unicode class compiles to up to some 1,400 instructions in full; over
// stand-ins it is a handful of ranges (class_cost).
constexpr Cost kEmptyWidth{1, 0, 1};
constexpr Cost kAsciiChar{4, 0, 4};  // case folding may add a range or two
constexpr Cost kOtherChar{4, 0, 4};
constexpr Cost kAnyChar{12, 0, 12};
constexpr Cost kPerlClass{0, 1, 1500};
constexpr Cost kPropertyClass{0, 1, 1500};
constexpr Cost kInBracketsAscii{4, 0, 4};
constexpr Cost kInBracketsOther{16, 0, 16};
constexpr Cost kInBracketsNamed{8, 0, 8};
constexpr Cost kNegation{16, 0, 16};

struct PatternFacts {
    Cost cost;
    bool stand_ins_serve = true;     // nothing but the classes and characters it names tells others apart
    bool anchored_at_start = false;  // every match starts at the start of the text
    std::vector<ClassUse> classes;   // in the order they stand
    // The counted repetitions (`{2}`, `{2,}`, `{2,5}`), where they stand.
    std::vector<std::pair<std::size_t, std::size_t>> counts;
    // Where an empty group is written for RE2 after a repetition (see
    // read_facts).
    std::vector<std::size_t> breaks;
};

// An escape at `p[i]` (a backslash and what follows): its cost, whether
// stand-ins still serve, where it ends, and the class or the character
// beyond ASCII it names, if any. \Q is read by the caller.
struct Escape {
    Cost cost;
    bool stand_ins_serve = true;
    std::size_t end;
    char perl = 0;  // 'd', 'w' or 's'
    bool property = false;
    std::string_view name = {};  // a property's name
    bool negated = false;
    UChar32 character = -1;  // a character beyond ASCII
};

Escape read_escape(std::string_view p, std::size_t i) {
    const std::size_t n = p.size();
    const char d = p[i + 1];
    Escape e{kAsciiChar, true, i + 2};
    if (std::string_view("dDwWsS").find(d) != std::string_view::npos) {
        e.cost = kPerlClass;
        e.perl = static_cast<char>(d | 0x20);
        e.negated = d != e.perl;
    } else if (d == 'p' || d == 'P') {  // \pL, \p{Name} or \p{^Name}
        e.cost = kPropertyClass;
        e.property = true;
        e.negated = d == 'P';
        if (e.end < n && p[e.end] == '{') {
            const std::size_t close = p.find('}', e.end);
            if (close != std::string_view::npos) {
                e.name = p.substr(e.end + 1, close - e.end - 1);
                if (e.name.starts_with('^')) {
                    e.name.remove_prefix(1);
                    e.negated = !e.negated;
                }
            }
            e.end = close == std::string_view::npos ? n : close + 1;
        } else if (e.end < n) {
            e.name = p.substr(e.end, 1);
            for (++e.end; e.end < n && is_utf8_continuation(p[e.end]);) ++e.end;
        }
        // A name RE2 may not read as ours is left to RE2, with the full classes.
        e.stand_ins_serve = !e.name.empty() && static_cast<unsigned char>(e.name[0]) < 0x80;
    } else if (d == 'x' || (d >= '0' && d <= '9')) {  // hex or octal
        const PatternChar c = read_pattern_char(p, i);
        e.end = c.end;
        e.stand_ins_serve = c.c >= 0;  // RE2 refuses the others
        if (c.c >= 0x80) {
            e.cost = kOtherChar;
            e.character = c.c;
        }
    } else if (d == 'C') {  // any byte
        e.stand_ins_serve = false;
    } else if (d == 'b' || d == 'B' || d == 'A' || d == 'z') {
        e.cost = kEmptyWidth;
    } else if (static_cast<unsigned char>(d) >= 0x80) {
        e.stand_ins_serve = false;
        e.cost = kOtherChar;
        while (e.end < n && is_utf8_continuation(p[e.end])) ++e.end;
    }
    return e;
}

// A count of a repetition at `p[j]`, read as RE2 reads it, moving `j` past
// it: decimal digits without a leading zero, at most nine of them (RE2 stops
// once the value reaches 100,000,000 before another digit). Anything else is
// no count, and the braces around it are literal text.
std::optional<std::uint64_t> read_count(std::string_view p, std::size_t& j) {
    const std::size_t n = p.size();
    if (j >= n || p[j] < '0' || p[j] > '9') return std::nullopt;
    if (p[j] == '0' && j + 1 < n && p[j + 1] >= '0' && p[j + 1] <= '9') return std::nullopt;
    std::uint64_t v = 0;
    for (; j < n && p[j] >= '0' && p[j] <= '9'; ++j) {
        if (v >= 100'000'000) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(p[j] - '0');
    }
    return v;
}

// A repetition at `p[i]`: how many copies it makes (0 when there is none,
// and a '{' that is no repetition is a literal), and where it ends. RE2
// refuses a count over 1000 itself, so past that it counts 1001.
std::pair<std::uint64_t, std::size_t> read_repetition(std::string_view p, std::size_t i) {
    const std::size_t n = p.size();
    if (i >= n) return {0, i};
    if (p[i] == '*' || p[i] == '+' || p[i] == '?') return {1, i + 1};
    if (p[i] != '{') return {0, i};
    std::size_t j = i + 1;
    const auto lo = read_count(p, j);
    if (!lo || j >= n) return {0, i};
    std::uint64_t copies = *lo;
    if (p[j] == ',') {
        ++j;
        if (j < n && p[j] == '}') {
            copies = *lo + 1;
        } else if (const auto hi = read_count(p, j)) {
            copies = *hi;
        } else {
            return {0, i};
        }
    }
    if (j >= n || p[j] != '}') return {0, i};
    return {std::min<std::uint64_t>(copies, 1001), j + 1};
}

// The flags of a group opening at `p[i]` ("(?i-s)", "(?i:", "(?)" or "(?:"):
// where its flags end (at the ')' or ':'), or npos when it is no flag group.
// RE2 reads flags from "imsU", with at most one '-', which must be followed
// by a flag.
std::size_t flags_end(std::string_view p, std::size_t i) {
    if (!p.substr(i).starts_with("(?")) return std::string_view::npos;
    bool negated = false, flag_after_negation = false;
    for (std::size_t j = i + 2; j < p.size(); ++j) {
        if (p[j] == ')' || p[j] == ':') return negated && !flag_after_negation ? std::string_view::npos : j;
        if (p[j] == '-') {
            if (negated) return std::string_view::npos;
            negated = true;
        } else if (std::string_view("imsU").find(p[j]) != std::string_view::npos) {
            flag_after_negation = negated;
        } else {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// Whether the flags of `p[i..end)` turn case folding on (or off, when it was on).
bool folds_after(std::string_view p, std::size_t i, std::size_t end, bool fold) {
    bool clear = false;
    for (std::size_t j = i + 2; j < end; ++j) {
        if (p[j] == '-') clear = true;
        if (p[j] == 'i') fold = !clear;
    }
    return fold;
}

constexpr std::string_view kEmptyQuotes = "\\Q\\E";

// Where the flag groups and empty quotes from `p[i]` on end: a repetition
// after them applies to the piece before them.
std::size_t past_flags_and_empty_quotes(std::string_view p, std::size_t i) {
    for (;;) {
        if (p.substr(i).starts_with(kEmptyQuotes)) {
            i += kEmptyQuotes.size();
        } else if (const std::size_t flags = flags_end(p, i); flags != std::string_view::npos && p[flags] == ')') {
            i = flags + 1;
        } else {
            return i;
        }
    }
}

// How many copies the repetition at `p[i]` leaves optional, up to a bound:
// 1 for `?`, 3 for `{2,5}`; 0 for one that leaves none or has no bound.
std::uint64_t bounded_optional_copies(std::string_view p, std::size_t i) {
    if (p[i] == '?') return 1;
    if (p[i] != '{') return 0;
    std::size_t j = i + 1;
    const auto lo = read_count(p, j);
    if (!lo || j >= p.size() || p[j] != ',') return 0;
    ++j;
    const auto hi = read_count(p, j);
    return hi && *hi > *lo ? *hi - *lo : 0;
}

// RE2 merges neighbouring repetitions of one character into one
// (`a{0,1000}` written 59 times is `a{0,59000}` to it), and builds the
// optional copies of a repetition at a cost that grows as their square: 59
// such take it seconds. Past this many optional copies an empty group, which
// it does not merge across, is written after a repetition, so that none it
// builds has more than about twice as many. (Merged repetitions make a
// narrower automaton, so patterns with fewer are handed to it as written.)
constexpr std::uint64_t kOptionalCopiesMerged = 1000;

// What RE2's build of an alternation costs beyond its branches where they
// end in optional copies (`x0a{0,1000}|x1a{0,1000}|...`): the skips past
// those copies all lead to where the alternation ends, and RE2 builds them
// at a cost that grows as the square of their number (50 such branches take
// it seconds). Counted as instructions that cost as much to build.
Cost converging(std::uint64_t optional_copies) {
    const std::uint64_t n = std::min<std::uint64_t>(optional_copies, std::uint64_t{1} << 20);
    return Cost{n * n / 256, 0, n * n / 256};
}

// One pass over the pattern as RE2's parser splits it: escapes, quoted text
// (\Q...\E), bracket expressions, groups with the flags they set,
// alternatives and repetitions.
PatternFacts read_facts(std::string_view p) {
    PatternFacts facts;
    struct Group {
        Cost cost;
        Cost last;  // the piece a repetition would apply to
        bool fold;  // case-insensitive from here on, until the group ends
        // Optional copies the branch read so far ends with, and those the
        // branches before it ended with (see converging).
        std::uint64_t trailing = 0, ended = 0;
        bool alternated = false;
    };
    std::vector<Group> groups(1, Group{{}, {}, false});
    bool top_level_alternation = false;
    const std::size_t n = p.size();
    std::size_t i = 0;
    std::uint64_t optional_copies = 0;  // since the last empty group written (see kOptionalCopiesMerged)
    // `ending`: for a group, the optional copies its branches end with.
    auto piece = [&](const Cost& cost, std::uint64_t ending = 0) {
        groups.back().cost += cost;
        groups.back().last = cost;
        // Repetitions of the piece, also past flag groups and empty quotes,
        // which RE2 reads as repeating the piece before them (`a(?i){2}` is
        // `aa`), the piece repeated so far included (`a{2}(?i){3}` is six
        // copies). A lazy '?' after one is read as another repetition, which
        // costs as much as it adds.
        std::uint64_t optional = 0;
        for (std::size_t at = past_flags_and_empty_quotes(p, i);; at = past_flags_and_empty_quotes(p, i)) {
            const auto [copies, end] = read_repetition(p, at);
            if (end == at) break;
            while (i < at) {  // the flags passed on the way hold for what follows
                if (p.substr(i).starts_with(kEmptyQuotes)) {
                    i += kEmptyQuotes.size();
                    continue;
                }
                const std::size_t flags = flags_end(p, i);
                groups.back().fold = folds_after(p, i, flags, groups.back().fold);
                i = flags + 1;
            }
            if (p[at] == '{') facts.counts.emplace_back(at, end);
            optional += bounded_optional_copies(p, at);
            Group& g = groups.back();
            g.cost.repeat_last(g.last, copies);
            g.last = Cost{Cost::capped(g.last.stand_in * copies + copies), Cost::capped(g.last.classes * copies),
                          Cost::capped(g.last.full * copies + copies)};
            i = end;
        }
        Group& g = groups.back();
        g.trailing = optional > 0 ? g.trailing + optional + ending : ending;
        // After a repetition that adds optional copies; not before another,
        // which would then apply to the group, nor where a branch ends,
        // where nothing follows to be merged.
        optional_copies += optional;
        if (optional == 0 || optional_copies < kOptionalCopiesMerged) return;
        const std::size_t next = past_flags_and_empty_quotes(p, i);
        if (next < n && p[next] != '|' && read_repetition(p, next).second == next) {
            facts.breaks.push_back(i);
            optional_copies = 0;
        }
    };
    std::size_t brackets = 0;
    NamedClassEnds name_end(p);
    // Characters beyond ASCII that `p[begin..end)` writes: lo to hi.
    auto characters = [&](std::size_t begin, std::size_t end, UChar32 lo, UChar32 hi, std::size_t bracket,
                          bool bracket_negated) {
        facts.classes.push_back(
            ClassUse{begin, end, 0, {}, false, groups.back().fold, bracket, bracket_negated, lo, hi});
    };
    auto escape = [&](std::size_t bracket, bool bracket_negated) {
        const Escape e = read_escape(p, i);
        facts.stand_ins_serve = facts.stand_ins_serve && e.stand_ins_serve;
        if (e.perl || e.property)
            facts.classes.push_back(
                ClassUse{i, e.end, e.perl, e.name, e.negated, groups.back().fold, bracket, bracket_negated});
        else if (e.character >= 0)
            characters(i, e.end, e.character, e.character, bracket, bracket_negated);
        i = e.end;
        return e;
    };
    while (i < n) {
        const char c = p[i];
        if (c == '\\' && i + 1 < n) {
            if (p[i + 1] == 'Q') {  // quoted text is literal up to \E (or the end)
                const std::size_t end = p.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? n : end;
                std::optional<Cost> last;
                for (std::size_t j = i + 2; j < stop;) {
                    if (last) groups.back().cost += *last;
                    last = kAsciiChar;
                    if (static_cast<unsigned char>(p[j]) < 0x80) {  // a backslash too stands for itself
                        ++j;
                        continue;
                    }
                    const std::size_t at = j;
                    const PatternChar q = read_pattern_char(p, j);
                    j = q.end;
                    if (q.c < 0) {
                        facts.stand_ins_serve = false;  // ill-formed UTF-8, which RE2 refuses
                    } else {
                        characters(at, j, q.c, q.c, std::string_view::npos, false);
                        last = kOtherChar;
                    }
                }
                i = end == std::string_view::npos ? n : end + 2;
                if (last) piece(*last);  // a repetition after \E applies to the last character
                continue;
            }
            piece(escape(std::string_view::npos, false).cost);
            continue;
        }
        if (c == '[') {
            Cost cost = kInBracketsAscii;
            ++i;
            const bool negated = i < n && p[i] == '^';
            if (negated) {
                cost += kNegation;
                ++i;
            }
            // Over stand-ins the classes in brackets make one class with
            // them, counted once (see plan_stand_ins).
            bool classes = false;
            // A character beyond ASCII, or a range with one at either end,
            // is a class of its own to the stand-ins.
            auto endpoint_cost = [&](std::size_t at) {
                return p[at] == '\\'                               ? kAsciiChar
                       : static_cast<unsigned char>(p[at]) >= 0x80 ? kInBracketsOther
                                                                   : kInBracketsAscii;
            };
            for (bool first = true; i < n && (p[i] != ']' || first); first = false) {
                if (p[i] == '\\' && i + 1 < n &&
                    std::string_view("dDwWsSpP").find(p[i + 1]) != std::string_view::npos) {
                    const Escape e = escape(brackets, negated);
                    classes = true;
                    cost += Cost{e.cost.stand_in, 0, e.cost.full};
                    continue;
                }
                if (p[i] == '[' && i + 1 < n && p[i + 1] == ':' && name_end.from(i + 2) != std::string_view::npos) {
                    cost += kInBracketsNamed;
                    i = name_end.from(i + 2) + 2;
                    continue;
                }
                // One character, or a range when a '-' follows that does not
                // close the brackets.
                const std::size_t begin = i;
                const PatternChar lo = read_pattern_char(p, i);
                cost += endpoint_cost(i);
                i = lo.end;
                PatternChar hi = lo;
                if (lo.c >= 0 && i + 1 < n && p[i] == '-' && p[i + 1] != ']') {
                    cost += kInBracketsAscii;
                    cost += endpoint_cost(i + 1);
                    hi = read_pattern_char(p, i + 1);
                    i = hi.end;
                }
                if (lo.c < 0 || hi.c < lo.c) {
                    facts.stand_ins_serve = false;  // RE2 refuses the pattern: keep its text as it is
                } else if (hi.c >= 0x80) {
                    characters(begin, i, lo.c, hi.c, brackets, negated);
                    classes = true;
                }
            }
            if (i < n) ++i;  // the closing ']'
            if (classes) cost += Cost{0, 1, 0};
            ++brackets;
            piece(cost);
            continue;
        }
        if (c == '(') {
            const std::size_t flags = flags_end(p, i);
            const bool fold =
                flags == std::string_view::npos ? groups.back().fold : folds_after(p, i, flags, groups.back().fold);
            if (flags != std::string_view::npos && p[flags] == ')') {  // flags for the rest of this group
                groups.back().fold = fold;
                i = flags + 1;
                continue;
            }
            groups.push_back(Group{{}, {}, fold});
            i = flags == std::string_view::npos ? i + 1 : flags + 1;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            const std::size_t begin = i;
            const PatternChar literal = read_pattern_char(p, i);
            i = literal.end;
            if (literal.c < 0)
                facts.stand_ins_serve = false;  // ill-formed UTF-8, which RE2 refuses
            else
                characters(begin, i, literal.c, literal.c, std::string_view::npos, false);
            piece(kOtherChar);
            continue;
        }
        ++i;
        if (c == ')' && groups.size() > 1) {
            Cost cost = groups.back().cost;
            cost += kEmptyWidth;
            const std::uint64_t ending = groups.back().ended + groups.back().trailing;
            if (groups.back().alternated) cost += converging(ending);
            groups.pop_back();
            piece(cost, ending);
        } else if (c == '|') {
            Group& g = groups.back();
            g.cost += kEmptyWidth;
            g.last = Cost{};
            g.ended += g.trailing;
            g.trailing = 0;
            g.alternated = true;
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
    if (groups.front().alternated) facts.cost += converging(groups.front().ended + groups.front().trailing);

    // Anchored when the pattern begins with `^` or `\A` that nothing
    // repeats: a repetition after it, or after flag groups and empty quotes
    // that follow it, applies to the anchor itself (`^*`, `^(?)*`, `^(?i)*`,
    // `^\Q\E+`), which may then match nowhere.
    std::size_t after = p.starts_with("^") ? 1 : p.starts_with("\\A") ? 2 : 0;
    if (after > 0) after = past_flags_and_empty_quotes(p, after);
    facts.anchored_at_start = after > 0 && !top_level_alternation && read_repetition(p, after).second == after;
    return facts;
}

// The pattern as RE2 is handed it: each class use written as `texts` holds
// it, and an empty group at each of `breaks`.
std::string rewritten(std::string_view p, const std::vector<ClassUse>& uses, const std::vector<std::string>& texts,
                      const std::vector<std::size_t>& breaks) {
    std::string out;
    std::size_t at = 0;
    auto breaks_up_to = [&, b = breaks.begin()](std::size_t end) mutable {
        for (; b != breaks.end() && *b <= end; ++b) {
            out.append(p.substr(at, *b - at));
            out += "(?:)";
            at = *b;
        }
    };
    for (std::size_t u = 0; u < uses.size(); ++u) {
        breaks_up_to(uses[u].begin);
        out.append(p.substr(at, uses[u].begin - at));
        out += texts[u];
        at = uses[u].end;
    }
    breaks_up_to(p.size());
    out.append(p.substr(at));
    return out;
}

// The class uses as the full classes write them: \d \w \s in full, property
// classes and characters as RE2 reads them itself.
std::vector<std::string> full_texts(std::string_view p, const std::vector<ClassUse>& uses) {
    const Classes& full = full_classes();
    std::vector<std::string> texts;
    for (const ClassUse& use : uses) {
        if (!use.perl) {
            texts.emplace_back(p.substr(use.begin, use.end - use.begin));
            continue;
        }
        const ClassText& t = use.perl == 'd' ? full.digit : use.perl == 'w' ? full.word : full.space;
        texts.push_back(use.in_brackets() ? (use.negated ? t.complement : t.members)
                                          : (use.negated ? t.negated : t.alone));
    }
    return texts;
}

// Whether RE2's parser reads `text`. Nothing is compiled: a set only
// parses what it is handed until it is compiled itself.
bool parses(std::string_view text) {
    RE2::Set set(pattern_engine_options(1 << 10), RE2::UNANCHORED);
    return set.Add(re2::StringPiece(text.data(), text.size()), nullptr) >= 0;
}

// What keeps RE2 from reading a pattern: nothing, only counts past its bound
// of 1000 (also on nested repetitions), or another fault, such as a group
// left open, a construct it lacks or a class it does not know. RE2 reports
// the first fault it meets, so a count past the bound would hide a fault
// after it: the counts are also tried at 1, which leaves every other fault
// where it was (a count the wrong way round, "{2,1}", stays one).
//
// Reading a property class costs RE2 its ranges, thousands under (?i), so a
// pattern of many would cost more to read than it is refused for. The
// parser is asked about each distinct one alone, and the pattern is read
// with those it knows written as \d, which stands where they stand.
enum class Fault { None, Counts, Other };

// `known_unread`: RE2 is known to have refused the pattern already.
Fault engine_fault(std::string_view p, const PatternFacts& facts, bool known_unread) {
    struct Splice {
        std::size_t begin, end;
        std::string text;
    };
    std::vector<Splice> classes;
    std::vector<std::pair<std::string_view, bool>> known;  // a class as written, and whether RE2 reads it
    for (const ClassUse& use : facts.classes) {
        if (use.perl || use.names_characters()) continue;  // cheap for RE2 as written
        const std::string_view text = p.substr(use.begin, use.end - use.begin);
        auto found = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.first == text; });
        if (found == known.end()) found = known.insert(known.end(), {text, parses(text)});
        if (!found->second) break;  // RE2 stops there, or at a fault before it
        classes.push_back({use.begin, use.end, "\\d"});
    }
    auto spliced = [&](const std::vector<Splice>& splices) {
        std::string out;
        std::size_t at = 0;
        for (const Splice& s : splices) {
            out.append(p.substr(at, s.begin - at));
            out += s.text;
            at = s.end;
        }
        out.append(p.substr(at));
        return out;
    };
    if (!known_unread && parses(spliced(classes))) return Fault::None;

    std::vector<Splice> splices;
    for (const auto& [begin, end] : facts.counts) {
        std::size_t j = begin + 1;
        const std::uint64_t lo = read_count(p, j).value_or(0);
        std::string text = lo == 0 ? "{0" : "{1";
        if (p[j] == ',') {
            ++j;
            if (const auto hi = read_count(p, j))
                text += *hi < lo ? ",0" : ",1";
            else
                text += ',';
        }
        splices.push_back({begin, end, text + "}"});
    }
    splices.insert(splices.end(), classes.begin(), classes.end());
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    return parses(spliced(splices)) ? Fault::Counts : Fault::Other;
}

}  // namespace

std::variant<UnicodePattern, UnicodePattern::Refusal> UnicodePattern::build(std::string_view pattern,
                                                                            bool stand_ins_allowed) {
    if (pattern.size() > kMaxPatternBytes) return Refusal::TooLong;
    const PatternFacts facts = read_facts(pattern);
    // Stand-ins are chosen only for a pattern that names a class and could
    // fit over them: without a class they would save nothing, and replacing
    // costs a pass over the text.
    std::optional<StandInPlan> plan;
    const bool names_class = std::any_of(facts.classes.begin(), facts.classes.end(),
                                         [](const ClassUse& use) { return !use.names_characters(); });
    if (stand_ins_allowed && facts.stand_ins_serve && names_class &&
        facts.cost.over_stand_ins(kLeastClassCost) <= kMaxInstructions)
        plan = plan_stand_ins(pattern, facts.classes);
    // A pattern RE2 cannot read is no expression, whatever it would cost,
    // and one it refuses only for its counts is refused for those, as where
    // RE2 is handed it.
    if ((plan ? facts.cost.over_stand_ins(plan->class_cost) : facts.cost.full) > kMaxInstructions) {
        switch (engine_fault(pattern, facts, false)) {
            case Fault::None:
                return Refusal::TooCostly;
            case Fault::Counts:
                return Refusal::TooManyCopies;
            case Fault::Other:
                return Refusal::Invalid;
        }
    }
    const std::string text =
        rewritten(pattern, facts.classes, plan ? plan->texts : full_texts(pattern, facts.classes), facts.breaks);

    auto built = PatternSearch::build(text, facts.anchored_at_start, kRe2MaxMem);
    if (const auto* failure = std::get_if<PatternSearch::Failure>(&built)) {
        if (*failure == PatternSearch::Failure::TooLarge) return Refusal::OverMemoryBudget;
        return engine_fault(pattern, facts, true) == Fault::Counts ? Refusal::TooManyCopies : Refusal::Invalid;
    }
    auto compiled =
        std::make_shared<Compiled>(std::get<PatternSearch>(std::move(built)), plan ? plan->stand_ins : nullptr);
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
        const std::uint64_t reach = compiled_->search.reach().value_or(UINT64_MAX);
        if (first < text.size() && first < reach)
            return compiled_->search.search(with_stand_ins(*compiled_->stand_ins, text, first, reach).text());
    }
    return compiled_->search.search(text);
}

bool UnicodePattern::uses_stand_ins() const { return compiled_->stand_ins != nullptr; }

std::string UnicodePattern::refusal_reason(Refusal refusal) {
    switch (refusal) {
        case Refusal::TooLong:
            return "longer than " + std::to_string(kMaxPatternBytes) + " bytes";
        case Refusal::TooCostly:
            return "estimated at over " + std::to_string(kMaxInstructions) + " automaton instructions";
        case Refusal::TooManyCopies:
            return "repeats a piece over 1000 times";
        case Refusal::OverMemoryBudget:
            return "its automaton needs over " + std::to_string(kRe2MaxMem >> 20) + " MiB";
        case Refusal::Invalid:
            break;
    }
    return "not a valid expression";
}

std::vector<std::pair<char32_t, char32_t>> case_folded(char32_t lo, char32_t hi) {
    if (lo == hi) {  // one character, as patterns mostly write them: its orbit, found by its code point
        const auto& index = orbit_index();
        const auto c = static_cast<UChar32>(lo);
        const auto found = std::lower_bound(index.begin(), index.end(), std::pair<UChar32, std::size_t>(c, 0));
        if (found == index.end() || found->first != c) return {{lo, lo}};
        std::vector<std::pair<char32_t, char32_t>> members;
        for (const UChar32 m : fold_orbits()[found->second])
            members.emplace_back(static_cast<char32_t>(m), static_cast<char32_t>(m));
        return members;
    }
    const icu::UnicodeSet set = case_closed(icu::UnicodeSet(static_cast<UChar32>(lo), static_cast<UChar32>(hi)));
    std::vector<std::pair<char32_t, char32_t>> ranges;
    for (int32_t r = 0; r < set.getRangeCount(); ++r)
        ranges.emplace_back(static_cast<char32_t>(set.getRangeStart(r)), static_cast<char32_t>(set.getRangeEnd(r)));
    return ranges;
}

}  // namespace qelt
