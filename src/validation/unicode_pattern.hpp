// Regular expressions with Unicode-aware classes on a linear-time engine.
//
// Patterns run on RE2, never on a backtracking engine, so no pattern or
// value can make a match take more than linear time in the text. RE2 reads
// `\d \w \s` (and their negations) as ASCII; we give them, inside and outside
// character classes, their Unicode meaning:
//   \d  decimal digits (general category Nd)
//   \w  alphabetic characters, marks, decimal digits, connector punctuation
//       and the two join controls
//   \s  characters with the White_Space property
// `\b` stays ASCII (RE2 has no Unicode word boundary).
//
// A Unicode class costs RE2 over a thousand instructions, once per repetition
// (`\w{1,300}` is 300 copies), so most patterns do not run over the text
// itself. When nothing else in a pattern tells one non-ASCII character from
// another (no `\p`, no non-ASCII or `\x` character above U+007F, no `\C`, no
// octal escape), every non-ASCII character of the text is replaced, before
// the search, by a stand-in: the first character that lies in the same
// classes among `\d \w \s`. The two characters that case-fold onto ASCII
// letters (KELVIN SIGN, LONG S) stand for themselves. The classes then need
// only ASCII and a few stand-ins, and the pattern costs what its ASCII form
// costs. Other patterns run with the full classes.
//
// Bounds on what a pattern may cost, past which it is refused as too costly
// (see Refusal): its text is at most 32 KiB, and the automaton RE2 would
// compile from it is estimated, before RE2 sees it, at no more than 300,000
// instructions, counting each piece as often as repetition copies it (a
// Unicode class run with the full classes counts 1,500; over stand-ins, 32).
// Building the largest such automaton takes RE2 under 50 MB for a moment
// and under half a second.
// RE2 then builds it within a budget of 32 MiB, which covers the compiled
// program and the cache of automaton states that the search fills as it
// goes. The search (pattern_search.hpp) stays linear in the text whatever
// the text holds.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace qelt {

class UnicodePattern {
public:
    // Why a pattern was not built.
    enum class Refusal {
        // Not an expression RE2 reads, or one using a construct it lacks
        // (look-around, back-references).
        Invalid,
        // A valid expression past the bounds above, or with a repetition
        // count over 1000 (RE2's own bound, also on nested repetitions).
        TooCostly,
    };

    // The compiled pattern, or why it was refused.
    static std::variant<UnicodePattern, Refusal> build(std::string_view pattern);

    // The compiled pattern, or nullopt when it was refused.
    static std::optional<UnicodePattern> compile(std::string_view pattern);

    // The pattern built to run with the full classes even where stand-ins
    // would serve, so that tests can hold the two ways against each other.
    static std::optional<UnicodePattern> compile_with_full_classes(std::string_view pattern);

    // True when the pattern matches anywhere in `text` (a search; only
    // anchors written in the pattern bind it). `^` and `$` bind to the ends
    // of the whole text.
    bool search(std::string_view text) const;

    // Whether the search runs over stand-ins (see above).
    bool uses_stand_ins() const;

private:
    struct Compiled;
    explicit UnicodePattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
    static std::variant<UnicodePattern, Refusal> build(std::string_view pattern, bool stand_ins_allowed);
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace qelt
